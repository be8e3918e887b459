// The hub's identity: hub id and site id from the hub's cloud bridge, the MAC address from the
// system report, and the cloud's initial information with its heartbeat period.
#include <cctype>

#include "app/log.h"
#include "bridge/lokmar_handler.h"
#include "cloud/cloud_message.h"

namespace lokmar::bridge {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string ParseCloudBridgeDiagnostics(const std::string& raw, CloudBridgeDiagnostics& out) {
    const auto doc = nlohmann::json::parse(raw, nullptr, false);
    if (doc.is_discarded()) return "diagnostics: not valid JSON";
    if (doc.is_null()) return "";
    if (!doc.is_object()) return "diagnostics: not an object";
    CloudBridgeDiagnostics d;
    std::string err;
    for (const auto& [key, value] : doc.items()) {
        const std::string k = Lower(key);
        std::string* text = k == "appstate"          ? &d.AppState
                            : k == "connectionstate" ? &d.ConnectionState
                            : k == "env"             ? &d.Env
                            : k == "siteid"          ? &d.SiteId
                            : k == "sitetype"        ? &d.SiteType
                            : k == "hubid"           ? &d.HubId
                                                     : nullptr;
        if (value.is_null()) continue;
        if (text) {
            if (!value.is_string()) return "diagnostics: \"" + key + "\" must be a text";
            *text = value.get<std::string>();
        } else if (k == "backendversion") {
            if (!value.is_number_integer() && !value.is_number_unsigned()) return "diagnostics: \"" + key + "\" must be an integer";
            d.BackendVersion = value.get<std::int64_t>();
        }
    }
    out = d;
    return "";
}

std::optional<CloudBridgeDiagnostics> LokmarHandler::LoadHubInfo(std::string* error) {
    logx::Info("Loading HubInfo");
    std::string last_error;
    for (int attempt = 1; attempt <= timings_.hub_info_attempts && !Stopping(); ++attempt) {
        bus::HubMessage req = bus::HubMessage::New("cmd.clbridge.get_diagnostics", "clbridge", "string", "full");
        req.source = "qorva-lokmar";
        req.response_to = "pt:j1/mt:rsp/rt:app/rn:lokmar/ad:response";
        auto reply = mqt_.SendRequest("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1", req, timings_.hub_info_timeout, &last_error);
        if (!reply) {
            logx::Error("Can't get device info . Retrying... ");
            SleepUnlessStopped(timings_.hub_info_pause);
            continue;
        }
        CloudBridgeDiagnostics diag;
        if (auto err = ParseCloudBridgeDiagnostics(reply->raw_value, diag); !err.empty()) {
            logx::Error("CB response is in wrong format .");
            *error = err;
            return std::nullopt;
        }
        UpdateSystemRecord([&](store::SystemRecord& rec) {
            rec.HubID = diag.HubId;
            rec.SiteID = diag.SiteId;
        });
        return diag;
    }
    logx::Error("Can't get device info . Err:", last_error);
    *error = last_error;
    return std::nullopt;
}

void LokmarHandler::getMAC(const bus::HubMessage& msg) {
    std::string mac;
    const auto value = nlohmann::json::parse(msg.raw_value, nullptr, false);
    if (!value.is_discarded() && value.is_object()) {
        const auto os = value.find("osInfo");
        if (os != value.end() && os->is_object()) {
            const auto nics = os->find("netInterfaces");
            if (nics != os->end() && nics->is_array() && nics->size() > 1 && (*nics)[1].is_object()) {
                const auto hw = (*nics)[1].find("hardwareaddr");
                if (hw != (*nics)[1].end() && hw->is_string()) mac = hw->get<std::string>();
            }
        }
    }
    UpdateSystemRecord([&](store::SystemRecord& rec) { rec.Mac = mac; });
    // Without a cloud side there is nothing to reconnect.
    if (debugmode_) return;
    // The connector re-dials with the MAC in the Hubid header; a dial under way is not waited for.
    {
        std::lock_guard l(stop_mu_);
        hubidMac_ = mac;
    }
    RequestConnect();
}

void LokmarHandler::CmdSystemInitInfo(const std::string& text) {
    if (cloud::ReadRaw(text, {"message", "parameters", "heartbeat"})) {
        const std::int64_t announced = cloud::ReadInt(text, {"message", "parameters", "heartbeat"});
        // A negative period means nothing, and one beyond an hour would leave a dead session up
        // for longer than anyone waits for a lock.
        if (HeartbeatAccepted(announced)) {
            heartbeatInterval_ = announced;
        } else {
            logx::Warn("<flh> Heartbeat of ", announced, " ms is outside 0 to ", kMaxHeartbeatMs, " ms; keeping ",
                       heartbeatInterval_.load(), " ms");
        }
    }
    // The ticker takes the period before the answer goes out.
    RestartTicker(heartbeatInterval_.load());
    cloud::CloudResponse answer;
    answer.Corid = cloud::ReadString(text, {"resp_to"});
    answer.Timeout = cloud::ReadInt(text, {"timeout"});
    answer.Timestamp = cloud::NowUnix();
    answer.Task = "cmd.system.initinfo";
    answer.Code = 200;
    answer.Reason = "OK";
    if (socket_.IsConnected && !debugmode_) socket_.SendTextAsync(answer.Serialize(), nullptr);
}

}  // namespace lokmar::bridge
