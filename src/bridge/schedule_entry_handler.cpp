#include "bridge/schedule_entry_handler.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>

#include "base/log.h"
#include "bridge/lock_address.h"
#include "cloud/cloud_message.h"
#include "util/uuid.h"

namespace lokmar::bridge {
namespace {

using Json = nlohmann::ordered_json;

const char kSendFailed[] = "Failed to send HMP message in ScheduleEntryHandler _sendHubCommand. Command: ";

// A schedule command as the lock has always received it: "src" named, an empty "props" object, and
// "ver", "corid" and "ctime" empty.
bus::HubMessage ScheduleCommand(std::string type, std::string value_type, Json value, std::string uid) {
    bus::HubMessage m = bus::HubMessage::New(std::move(type), "schedule_entry", std::move(value_type), std::move(value),
                                             bus::Props{});
    m.version.clear();
    m.ctime.clear();
    m.source = "qorva-lokmar";
    m.uid = std::move(uid);
    return m;
}

Json SlotValue(std::int64_t user_slot) {
    Json val = Json::object();
    val["slot"] = 1;
    val["user_id"] = user_slot;
    return val;
}

// A present start or end: Unix seconds, 0 when they do not parse. A missing one: the zero time.
LockDateTime ReadDateTime(const cloud::Command& cmd, const char* key) {
    const auto raw = cmd.Param(key);
    if (!raw) return LockDateTime{};
    bool ok = false;
    std::int64_t seconds = cmd.ParamInt(key, &ok);
    if (!ok) {
        logx::Error("Failed to parse \"", key, "\" of the schedule request: \"", *raw, "\" is not a decimal integer");
        seconds = 0;
    }
    return LocalLockDateTime(seconds);
}

}  // namespace

LockDateTime LocalLockDateTime(std::int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        logx::Error("Can't convert ", unix_seconds, " to a local time");
        return LockDateTime{};
    }
    return LockDateTime{static_cast<std::int64_t>(local.tm_year) + 1900 - 2000, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min};
}

ScheduleEntryHandler::ScheduleEntryHandler(std::function<void(const std::string&)> send, bus::BusClient& mqt, Executor& executor,
                                           const Timings& timings)
    : send_(std::move(send)), Mqt(mqt), executor_(executor), timings_(timings) {}

ScheduleEntryHandler::~ScheduleEntryHandler() = default;

std::size_t ScheduleEntryHandler::PendingCount() {
    std::lock_guard l(map_mu_);
    return PendingRequests.size();
}

std::string ScheduleEntryHandler::_generateUUID() {
    // Throws when the secure random source fails; the dispatcher then drops the command.
    return NewUuid(UuidBits::AsDrawn);
}

bus::HubMessage ScheduleEntryHandler::_createMqttSetMessage(std::int64_t user_slot, const LockDateTime& start,
                                                            const LockDateTime& end) {
    Json val = SlotValue(user_slot);
    val["year_start"] = start.year;
    val["month_start"] = start.month;
    val["day_start"] = start.day;
    val["hour_start"] = start.hour;
    val["minute_start"] = start.minute;
    val["year_end"] = end.year;
    val["month_end"] = end.month;
    val["day_end"] = end.day;
    val["hour_end"] = end.hour;
    val["minute_end"] = end.minute;
    return ScheduleCommand("cmd.schedule_entry.set", "int_map", std::move(val), _generateUUID());
}

bus::HubMessage ScheduleEntryHandler::_createMqttGetMessage(std::int64_t user_slot) {
    return ScheduleCommand("cmd.schedule_entry.get_report", "object", SlotValue(user_slot), _generateUUID());
}

std::string ScheduleEntryHandler::_getMessageText(std::int64_t user_slot, const std::string& uid) {
    // The command as it is first written, keys in that order, before the envelope takes it.
    Json doc = Json::object();
    doc["serv"] = "schedule_entry";
    doc["type"] = "cmd.schedule_entry.get_report";
    doc["val_t"] = "object";
    doc["val"] = SlotValue(user_slot);
    doc["props"] = nullptr;
    doc["tags"] = nullptr;
    doc["src"] = "qorva-lokmar";
    doc["ver"] = "1";
    doc["uid"] = uid;
    return doc.dump();
}

void ScheduleEntryHandler::_sendHubCommand(const bus::HubAddress& address, const bus::HubMessage& msg) {
    if (const auto err = Mqt.Publish(address, msg); !err.empty()) logx::Error(kSendFailed, msg.Serialize(), " Error: ", err);
}

void ScheduleEntryHandler::setSchedule(const cloud::Command& cmd) {
    const std::string& task = cmd.task;
    const std::string& resp_to = cmd.resp_to;
    const auto address = cmd.Param("address");
    if (LockAddressRefused(address)) {
        logx::Error("Request does not contain both device address and channel. Example '7_0'");
        return;
    }
    if (const std::string refused = PendingFieldsRefused(task, resp_to, address); !refused.empty()) {
        logx::Error(refused);
        return;
    }
    const std::int64_t slot = cmd.ParamInt("slot");
    const LockDateTime start = ReadDateTime(cmd, "from");
    const LockDateTime end = ReadDateTime(cmd, "to");
    const bus::HubAddress target = LockService("schedule_entry", address.value_or(""));

    _sendHubCommand(target, _createMqttSetMessage(slot, start, end));

    // The lock needs a moment before it can report the entry it was just given. A stop meanwhile
    // drops the read-back.
    executor_.PostAfter(timings_.schedule_report_wait,
                        [this, task, resp_to, target, slot] { _readBack(task, resp_to, target, slot); });
}

void ScheduleEntryHandler::_readBack(const std::string& task, const std::string& resp_to,
                                     const bus::HubAddress& target, std::int64_t slot) {
    // The get_report logged and the one sent are two messages, each with a uid of its own.
    logx::Info(_getMessageText(slot, _generateUUID()));
    _sendHubCommand(target, _createMqttGetMessage(slot));

    // Answered at once, as the cloud has always been answered: the request needs no time-out,
    // since nothing runs between its entry and its answer.
    const ScheduleID key{slot, 1};
    {
        std::lock_guard l(map_mu_);
        PendingRequests[key] = ScheduleObject{resp_to, task};
    }
    _respondToRequest(key, 200, "ok");
}

void ScheduleEntryHandler::_respondToRequest(const ScheduleID& key, int code, const std::string& reason) {
    ScheduleObject entry;
    {
        // Whoever removes the entry is the only one to answer it.
        std::lock_guard l(map_mu_);
        const auto it = PendingRequests.find(key);
        if (it == PendingRequests.end()) return;
        entry = std::move(it->second);
        PendingRequests.erase(it);
    }
    cloud::SocketResponseMessage res{entry.RespTo, entry.Task, std::to_string(code), reason};
    logx::Info("{", res.Corid, " {", res.Task, " ", res.Code, " ", res.Reason, "}}");
    std::string answer;
    try {
        answer = res.Serialize();
    } catch (const std::exception& e) {
        logx::Error("Can't serialise the schedule answer: ", e.what());
        return;
    }
    logx::Info(answer);
    // Handed over whatever the connection's state: a send without a connection reports itself.
    send_(answer);
}

void ScheduleEntryHandler::handleResponse(const bus::HubMessage& msg) {
    ScheduleID key;
    bool decoded = false;
    if (msg.value_type == "object") {
        const bus::Value doc = bus::Value::parse(msg.raw_value, nullptr, false);
        if (doc.is_null()) {
            decoded = true;  // a null value decodes as nothing at all
        } else if (doc.is_object()) {
            decoded = true;
            auto read = [&](const char* name, std::int64_t& out) {
                const auto it = doc.find(name);
                if (it == doc.end() || it->is_null()) return;
                if (!it->is_number_integer()) {
                    decoded = false;
                    return;
                }
                if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                    decoded = false;
                    return;
                }
                out = it->get<std::int64_t>();
            };
            read("slot", key.Slot);
            read("user_id", key.UserID);
        }
    }
    if (!decoded) {
        logx::Error("Failed to parse JSON into EvtScheduleGetResponse in ScheduleEntryHandler handleResponse");
        return;
    }
    _respondToRequest(key, 200, "ok");
}

}  // namespace lokmar::bridge
