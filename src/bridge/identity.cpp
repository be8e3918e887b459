#include "bridge/identity.h"

#include <cctype>

#include "base/log.h"
#include "util/header_value.h"
#include "util/json_read.h"

namespace lokmar::bridge {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Error ParseCloudBridgeDiagnostics(const std::string& raw, CloudBridgeDiagnostics& out) {
    const auto doc = nlohmann::json::parse(raw, nullptr, false);
    if (doc.is_discarded()) return "diagnostics: not valid JSON";
    if (doc.is_null()) return "";
    if (!doc.is_object()) return "diagnostics: not an object";
    // Keys are matched without regard to case: read through their lower-case forms. A null keeps
    // what another spelling of the key gave.
    nlohmann::json lowered = nlohmann::json::object();
    for (const auto& [key, value] : doc.items())
        if (!value.is_null()) lowered[Lower(key)] = value;
    CloudBridgeDiagnostics d;
    std::string err;
    const json::Members<nlohmann::json> m(lowered, "diagnostics", &err);
    m.Text("appstate", d.AppState);
    m.Text("connectionstate", d.ConnectionState);
    m.Text("env", d.Env);
    m.Text("siteid", d.SiteId);
    m.Text("sitetype", d.SiteType);
    m.Text("hubid", d.HubId);
    m.Integer("backendversion", d.BackendVersion);
    if (!err.empty()) return err;
    // Both go into the key request and the handshake's headers: ids that could never be sent
    // would fail every dial once stored.
    for (const auto& [key, value] : {std::pair{"hubid", &d.HubId}, std::pair{"siteid", &d.SiteId}})
        if (Error why = CheckHeaderValue(*value); !why.empty()) return std::string("diagnostics.") + key + ": " + why;
    out = d;
    return "";
}

store::SystemRecord ReadSystemRecord(store::DocumentStore& db) {
    store::SystemRecord rec;
    if (const auto status = store::ReadSystem(db, &rec); !status.ok()) logx::Error(status.error);
    return rec;
}

void UpdateSystemRecord(store::DocumentStore& db, const std::function<void(store::SystemRecord&)>& change) {
    const Error err = store::UpdateSystem(db, [&](store::SystemRecord& rec) {
        change(rec);
        return true;
    });
    if (!err.empty()) logx::Error(err);
}

Result<CloudBridgeDiagnostics> Identity::LoadHubInfo() {
    logx::Info("Loading HubInfo");
    std::string last_error;
    for (int attempt = 1; attempt <= timings_.hub_info_attempts && !stopping_(); ++attempt) {
        bus::HubMessage req = bus::HubMessage::New("cmd.clbridge.get_diagnostics", "clbridge", "string", "full");
        req.source = "qorva-lokmar";
        req.response_to = "pt:j1/mt:rsp/rt:app/rn:lokmar/ad:response";
        auto reply = mqt_.SendRequest("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1", req, timings_.hub_info_timeout);
        if (!reply) {
            last_error = reply.error();
            // A stop ends the load without a word: start-up goes no further.
            if (stopping_()) break;
            logx::Error("Can't get device info . Retrying... ");
            // A stop ends the loop at its next check.
            (void)sleep_(timings_.hub_info_pause);
            continue;
        }
        CloudBridgeDiagnostics diag;
        if (Error err = ParseCloudBridgeDiagnostics(reply->raw_value, diag); !err.empty()) {
            logx::Error("CB response is in wrong format .");
            return Result<CloudBridgeDiagnostics>::Fail(std::move(err));
        }
        // A record that could not be written is logged; the identity read is still good for this run.
        UpdateSystemRecord(db_, [&](store::SystemRecord& rec) {
            rec.HubID = diag.HubId;
            rec.SiteID = diag.SiteId;
        });
        return diag;
    }
    if (!stopping_()) logx::Error("Can't get device info . Err:", last_error);
    return Result<CloudBridgeDiagnostics>::Fail(last_error);
}

void Identity::getMAC(const bus::HubMessage& msg) {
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
    UpdateSystemRecord(db_, [&](store::SystemRecord& rec) { rec.Mac = mac; });
    macReported_(mac);
}

}  // namespace lokmar::bridge
