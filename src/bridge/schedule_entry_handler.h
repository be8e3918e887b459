#pragma once
// Schedule entries for lock user slots: the cloud's command becomes a set and a get_report to the
// lock's schedule_entry service. Requests are kept in memory, not in the store, and each is answered
// once, right after the commands went out; a lock's report finds it answered. Everything here runs
// on the bridge's executor; its wait is a timer there.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bus/bus_client.h"
#include "bus/hub_message.h"
#include "cloud/cloud_message.h"
#include "cloud/socket.h"
#include "util/executor.h"
#include "util/timings.h"

namespace lokmar::bridge {

// The key of a pending schedule request: the lock's user slot and that user's schedule slot.
struct ScheduleID {
    std::int64_t UserID = 0;  // "user_id": the slot the cloud named
    std::int64_t Slot = 0;    // "slot": always 1 here
    auto operator<=>(const ScheduleID&) const = default;
};

struct ScheduleObject {
    std::string RespTo;  // the cloud request's correlation id
    std::string Task;    // echoed in the answer
};

// Date and time fields as the lock takes them: year minus 2000, month 1-12, day, hour, minute.
struct LockDateTime {
    std::int64_t year = -1999, month = 1, day = 1, hour = 0, minute = 0;
};
// Unix seconds in the hub's local time zone.
LockDateTime LocalLockDateTime(std::int64_t unix_seconds);

class ScheduleEntryHandler {
public:
    // `send` hands an answer to the cloud session.
    ScheduleEntryHandler(std::function<void(const std::string&)> send, bus::BusClient& mqt, Executor& executor,
                         const Timings& timings);
    ~ScheduleEntryHandler();
    ScheduleEntryHandler(const ScheduleEntryHandler&) = delete;
    ScheduleEntryHandler& operator=(const ScheduleEntryHandler&) = delete;

    // One cloud command; its read-back follows on a timer.
    void setSchedule(const cloud::Command& cmd);
    // One "evt.schedule_entry.report".
    void handleResponse(const bus::HubMessage& msg);

    // 36 lower-case hex digits and hyphens (8-4-4-4-12) from 16 bytes of the secure random source,
    // taken as they come. Throws when the source fails.
    static std::string _generateUUID();

    // For tests.
    std::size_t PendingCount();

private:
    bus::HubMessage _createMqttSetMessage(std::int64_t user_slot, const LockDateTime& start, const LockDateTime& end);
    bus::HubMessage _createMqttGetMessage(std::int64_t user_slot);
    // The text a get_report with this uid is logged as.
    static std::string _getMessageText(std::int64_t user_slot, const std::string& uid);
    void _sendHubCommand(const bus::HubAddress& address, const bus::HubMessage& msg);
    void _respondToRequest(const ScheduleID& key, int code, const std::string& reason);
    void _readBack(const std::string& task, const std::string& resp_to, const bus::HubAddress& target,
                   std::int64_t slot);

    const std::function<void(const std::string&)> send_;
    bus::BusClient& Mqt;
    Executor& executor_;
    const Timings timings_;

    std::mutex map_mu_;  // for the tests' look from outside; the executor is the only writer
    std::map<ScheduleID, ScheduleObject> PendingRequests;
};

}  // namespace lokmar::bridge
