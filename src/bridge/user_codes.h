#pragma once
// User code commands: put a PIN code into a lock's user slot, read a slot, clear it; and the lock's
// reports that answer them (configuration, users and access reports). The PIN travels only in the
// command to the lock: it is never logged and never stored. Runs on the bridge's executor.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/pending_answers.h"
#include "bus/bus_client.h"
#include "bus/hub_address.h"
#include "bus/hub_message.h"
#include "store/pending_store.h"
#include "util/executor.h"
#include "util/timings.h"

namespace lokmar::bridge {

class UserCodes {
public:
    // `executor` runs the read-back that follows a clear; `timings` says when.
    UserCodes(store::PendingStore& pending, bus::BusClient& bus, PendingAnswers& answers, Executor& executor,
              const Timings& timings)
        : pending_(pending), mqt_(bus), answers_(answers), executor_(executor), timings_(timings) {}
    UserCodes(const UserCodes&) = delete;
    UserCodes& operator=(const UserCodes&) = delete;

    void CmdUsercodeSet(const cloud::Command& cmd);
    // `task` is "get" for the cloud's own read, which is recorded, and "clear" for the read-back of
    // a clear, which is not.
    void CmdUsercodeGet(const cloud::Command& cmd, const std::string& task);
    // Shared: the read-back after a clear holds on to the command.
    void CmdUsercodeClear(const std::shared_ptr<const cloud::Command>& cmd);
    void EvtUsercodeConfigReport(const bus::HubMessage& msg, const bus::HubAddress& address);
    void EvtUserCodeUsersReport(const bus::HubMessage& msg);
    void EvtUserCodeAccessReport(const bus::HubMessage& msg);

private:
    void PublishUserCodeCommand(const std::string& type, const std::string& address, const nlohmann::ordered_json& val);

    store::PendingStore& pending_;
    bus::BusClient& mqt_;
    PendingAnswers& answers_;
    Executor& executor_;
    const Timings timings_;
};

}  // namespace lokmar::bridge
