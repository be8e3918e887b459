// Locking, unlocking and reading a door lock: the cloud's lock commands and the locks' reports.
#include "app/log.h"
#include "bridge/lokmar_handler.h"
#include "cloud/cloud_message.h"

namespace lokmar::bridge {

namespace {

const char* const kAddressRefused = "String does not containt both device address and channel. Example '7_0'";

// Go-style boolean texts, as the locks' firmware writes them.
std::optional<bool> ParseBoolText(const std::string& s) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return false;
    return std::nullopt;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

bool IsLockAddress(std::string_view address) {
    // The address becomes the last segment of a topic: nothing in it may add a level or a wildcard.
    return address.find('_') != std::string_view::npos && address.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

bus::HubAddress DoorLockService(const std::string& lock_address) {
    bus::HubAddress a;
    a.msg_type = "cmd";
    a.resource_type = "dev";
    a.resource_name = "zw";
    a.resource_address = "1";
    a.service_name = "door_lock";
    a.service_address = lock_address;
    return a;
}

void LokmarHandler::CmdLockSet(const std::string& text) {
    store::CmdLockSetEntry entry;
    entry.corid = cloud::ReadString(text, {"resp_to"});
    entry.timeout = cloud::ReadInt(text, {"timeout"});
    const auto address = cloud::ReadRaw(text, {"message", "parameters", "address"});
    if (address && !IsLockAddress(*address)) {
        logx::Info(kAddressRefused);
        return;
    }
    entry.address = address.value_or("");
    entry.lockState = cloud::ReadBool(text, {"message", "parameters", "lockState"});
    entry.timestamp = cloud::NowUnix();
    const std::string err = store::UpdateRequests(db_, [&](store::AllRequests& all) {
        store::Append(all.CmdLockSet, entry);
        return true;
    });
    if (!err.empty()) logx::Error(err);

    mqt_.Publish(DoorLockService(entry.address), bus::HubMessage::New("cmd.lock.set", "door_lock", "bool", entry.lockState));
    logx::Info(">CmdLockSet - Address: ", entry.address, ", lockState: ", Bool(entry.lockState));
}

void LokmarHandler::CmdLockGet(const std::string& text) {
    if (const auto address = cloud::ReadRaw(text, {"message", "parameters", "address"})) logx::Info(*address);
    store::CmdLockGetEntry entry;
    entry.corid = cloud::ReadString(text, {"resp_to"});
    entry.timeout = cloud::ReadInt(text, {"timeout"});
    entry.address = cloud::ReadString(text, {"message", "parameters", "address"});
    entry.timestamp = cloud::NowUnix();
    const bus::HubMessage request = DeviceListRequest(entry.corid);
    const std::string err = store::UpdateRequests(db_, [&](store::AllRequests& all) {
        store::Append(all.CmdLockGet, entry);
        return true;
    });
    if (!err.empty()) logx::Error(err);
    mqt_.PublishToTopic(kHubCoreTopic, request);
    logx::Info(">CmdLockGet");
}

void LokmarHandler::EvtLockReport(const bus::InboundMessage& in) {
    bool secured = false;
    // An object value is kept as the lock wrote it; other value types are read from the envelope.
    std::optional<std::string> raw;
    if (!in.message->raw_value.empty()) {
        raw = cloud::ReadRaw(in.message->raw_value, {"is_secured"});
    } else {
        try {
            raw = cloud::ReadRaw(in.message->Serialize(), {"val", "is_secured"});
        } catch (const std::exception& e) {
            logx::Error(e.what());
        }
    }
    if (raw) {
        if (const auto parsed = ParseBoolText(*raw)) {
            secured = *parsed;
        } else {
            logx::Error("Can't parse is_secured \"", *raw, "\" as a boolean; taken as not secured");
        }
    }
    const std::string& address = in.address.service_address;

    const std::string err = store::UpdateRequests(db_, [&](store::AllRequests& all) {
        if (!all.CmdLockSet) return false;
        std::optional<store::CmdLockSetEntry> answered;
        for (const auto& e : *all.CmdLockSet) {
            if (e.address != address || e.lockState != secured) continue;
            logx::Info("Found cmd.lock.set request matching evt.lock.report response");
            logx::Info("corid: ", e.corid, ", timeout: ", e.timeout, ", timestamp: ", e.timestamp, ", address: ", e.address,
                       ", lockState: ", Bool(e.lockState));
            if (!answered) answered = e;
        }
        if (!answered) return false;

        cloud::CloudResponse answer;
        answer.Corid = answered->corid;
        answer.Timeout = answered->timeout;
        answer.Timestamp = cloud::NowUnix();
        answer.Task = "cmd.lock.set";
        answer.Code = 200;
        answer.Reason = "OK";
        const std::string json = answer.SerializeCompact();
        logx::Info(json);
        // An answer that did not leave keeps its requests pending, so a later report can still
        // complete them before they time out.
        if (!socket_.IsConnected || !SendAnswer(json)) return false;
        store::RemoveIf(all.CmdLockSet, [&](const store::CmdLockSetEntry& e) {
            return e.address == address && e.lockState == secured;
        });
        return true;
    });
    if (!err.empty()) logx::Error(err);
}

}  // namespace lokmar::bridge
