#include "router/from_hub_router.h"

#include "base/file_util.h"
#include "base/log.h"
#include "router/manifest.h"

namespace lokmar {
namespace {

const char* const kAppName = "qorva-lokmar";
const char* const kChannelName = "ch1";

bus::Json ButtonActionResponse(const std::string& op) {
    bus::Json j = bus::Json::object();
    j["op"] = op;
    j["op_status"] = "ok";
    j["next"] = "config";
    j["error_code"] = "";
    j["error_text"] = "";
    return j;
}

}  // namespace

FromHubRouter::FromHubRouter(bus::BusClient& bus, Lifecycle& lifecycle, Configs& configs)
    : mqt_(bus), appLifecycle_(lifecycle), configs_(configs) {
    // Listening before subscribing: a command the broker kept for us (retained) arrives as soon as
    // a subscription takes effect, and must find the router ready. Handled where the bus client
    // dispatches: each command is a short read or write of the configuration and a reply handed
    // over. Every message comes here, to be logged on arrival; those for other services end there.
    mqt_.RegisterHandler(kChannelName, [this](const bus::InboundMessage& in) { routeHubMessage(in); });
    registered_ = true;
}

FromHubRouter::~FromHubRouter() { Stop(); }

void FromHubRouter::Start() {
    mqt_.Subscribe(std::string("pt:j1/+/rt:dev/rn:") + kAppName + "/ad:1/#");
    mqt_.Subscribe(std::string("pt:j1/+/rt:ad/rn:") + kAppName + "/ad:1");
}

void FromHubRouter::Stop() {
    if (!std::exchange(registered_, false)) return;
    mqt_.UnregisterHandler(kChannelName);
}

void FromHubRouter::Reply(const bus::HubMessage& request, const std::string& type, const bus::Json& value) {
    const auto msg = bus::HubMessage::New(type, kAppName, "object", value, std::nullopt, std::nullopt, &request);
    if (!request.response_to.empty() && mqt_.PublishToTopic(request.response_to, msg).empty()) return;
    bus::HubAddress fallback;
    fallback.msg_type = "evt";
    fallback.resource_type = "ad";
    fallback.resource_name = kAppName;
    fallback.resource_address = "1";
    if (const auto err = mqt_.Publish(fallback, msg); !err.empty()) logx::Error(err);
}

void FromHubRouter::routeHubMessage(const bus::InboundMessage& in) {
    logx::Debug("New hub msg");
    const bus::HubMessage& req = *in.message;
    if (req.service != kAppName) return;
    if (req.type == "cmd.app.get_manifest") {
        GetManifest(req);
    } else if (req.type == "cmd.app.get_state") {
        Reply(req, "evt.app.manifest_report", AppStatesJson(appLifecycle_.GetAllStates()));
    } else if (req.type == "cmd.config.get_extended_report") {
        Reply(req, "evt.config.extended_report", configs_.ToJson(true));
    } else if (req.type == "cmd.config.extended_set") {
        ExtendedSet(req);
    } else if (req.type == "cmd.log.set_level") {
        SetLogLevel(req);
    } else if (req.type == "cmd.system.reconnect") {
        appLifecycle_.PublishEvent("CONFIGURED", "from-hub-router");
        Reply(req, "evt.app.config_action_report", ButtonActionResponse("cmd.system.reconnect"));
    } else if (req.type == "cmd.app.factory_reset") {
        appLifecycle_.SetConfigState("NOT_CONFIGURED");
        appLifecycle_.SetAppState("NOT_CONFIGURED");
        appLifecycle_.SetAuthState("NOT_AUTHENTICATED");
        Reply(req, "evt.app.config_action_report", ButtonActionResponse("cmd.app.factory_reset"));
    }
}

void FromHubRouter::GetManifest(const bus::HubMessage& req) {
    if (!req.value.is_string()) {
        logx::Error("Incorrect request format ");
        return;
    }
    // Read afresh for every request, so edits to the file show at once.
    Manifest manifest;
    if (auto err = manifest.LoadFromFile(JoinPath(configs_.GetDefaultDir(), "app-manifest.json")); !err.empty()) {
        logx::Error("Failed to load manifest file .Error :", err);
        return;
    }
    if (req.value.get<std::string>() == "manifest_state") {
        manifest.AppState = appLifecycle_.GetAllStates();
        manifest.ConfigState = configs_.ToJson(true);
    }
    Reply(req, "evt.app.manifest_report", manifest.ToJson());
}

void FromHubRouter::ExtendedSet(const bus::HubMessage& req) {
    const auto received = nlohmann::json::parse(req.raw_value, nullptr, false);
    Configs checked;  // the whole object must be a valid record before anything is taken
    if (req.value_type != "object" || received.is_discarded() || !received.is_object() ||
        !checked.FromJson(received).empty()) {
        logx::Error("Can't parse configuration object");
        return;
    }
    // Take the received fields; a masked secret is our own mask coming back, not a new value.
    nlohmann::json update = nlohmann::json::object();
    for (const auto& [key, value] : received.items()) {
        if ((key == "mqtt_server_password" || key == "security_key") && value.is_string() &&
            value.get<std::string>() == kSecretMask)
            continue;
        update[key] = value;
    }
    // The same values decoded above: this cannot fail, but a failure must not pass unseen.
    if (const auto err = configs_.FromJson(update); !err.empty()) logx::Error(err);
    SaveConfigs();
    logx::Debug("App reconfigured . New parameters : ", configs_.LogString(false));
    bus::Json reply = bus::Json::object();
    reply["op_status"] = "ok";
    reply["app_state"] = AppStatesJson(appLifecycle_.GetAllStates());
    Reply(req, "evt.app.config_report", reply);
}

void FromHubRouter::SaveConfigs() {
    // The change is live either way; only a restart would lose it.
    if (auto err = configs_.SaveToFile(); !err.empty()) logx::Error("Can't save config file. Error: ", err);
}

void FromHubRouter::SetLogLevel(const bus::HubMessage& req) {
    if (!req.value.is_string()) return;
    const std::string text = req.value.get<std::string>();
    logx::Level level;
    if (!logx::ParseLevel(text, level)) return;
    logx::SetLevel(level);
    configs_.LogLevel = text;
    SaveConfigs();
    logx::Info("Log level updated to = ", logx::LevelName(level));
}

}  // namespace lokmar
