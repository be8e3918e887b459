#pragma once
// The hub's locks as the hub core knows them: device-list requests for the cloud, their answers,
// and the daily poll that makes every lock report its state.
#include <string>

#include "bridge/pending_answers.h"
#include "bus/bus_client.h"
#include "bus/hub_api_client.h"
#include "bus/hub_message.h"
#include "store/pending_store.h"
#include "util/executor.h"
#include "util/result.h"

namespace lokmar::bridge {

// Where device-list requests go.
inline constexpr const char* kHubCoreTopic = "pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1";

// The hub core's device-list request; its answer carries `corid` back.
bus::HubMessage DeviceListRequest(const std::string& corid);

class Devices {
public:
    // `executor` runs the poll's time-out.
    Devices(store::PendingStore& pending, bus::BusClient& bus, PendingAnswers& answers, bus::HubApiClient& apiClient,
            Executor& executor)
        : pending_(pending), mqt_(bus), answers_(answers), apiClient_(apiClient), pollTimeout_(executor) {}
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // On the executor.
    void CmdHubGetAllDevices(const cloud::Command& cmd);
    // Answers the lock reads and device lists waiting for this response's corid, or goes on with
    // the poll whose device list it is.
    void EvtPd7Response(const bus::InboundMessage& in);

    // Asks the hub core for its device list; its answer (or its time-out) then asks every lock of
    // the model for its state. Nothing waits meanwhile.
    void PollLocks();

private:
    // The poll's second half, with the device list or why there is none.
    void PollFrom(const Result<bus::Value>& list);

    store::PendingStore& pending_;
    bus::BusClient& mqt_;
    PendingAnswers& answers_;
    bus::HubApiClient& apiClient_;
    std::string pollCorid_;        // the device-list request of the poll under way, if any
    Executor::Timer pollTimeout_;  // its answer's deadline
};

}  // namespace lokmar::bridge
