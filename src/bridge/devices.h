#pragma once
// The hub's locks as the hub core knows them: device-list requests for the cloud, their answers,
// and the daily poll that makes every lock report its state.
#include <string>

#include "bridge/pending_answers.h"
#include "bus/bus_client.h"
#include "bus/hub_api_client.h"
#include "bus/hub_message.h"
#include "store/pending_store.h"

namespace lokmar::bridge {

// Where device-list requests go.
inline constexpr const char* kHubCoreTopic = "pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1";

// The hub core's device-list request; its answer carries `corid` back.
bus::HubMessage DeviceListRequest(const std::string& corid);

class Devices {
public:
    Devices(store::PendingStore& pending, bus::BusClient& bus, PendingAnswers& answers, bus::HubApiClient& apiClient)
        : pending_(pending), mqt_(bus), answers_(answers), apiClient_(apiClient) {}
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // On the executor.
    void CmdHubGetAllDevices(const cloud::Command& cmd);
    // Answers the lock reads and device lists waiting for this response's corid.
    void EvtPd7Response(const bus::InboundMessage& in);

    // Asks every lock the hub core lists for its state. Touches only the bus and the hub core, so it
    // may run on a thread of its own and wait there for the hub core.
    void PollLocks();

private:
    store::PendingStore& pending_;
    bus::BusClient& mqt_;
    PendingAnswers& answers_;
    bus::HubApiClient& apiClient_;
};

}  // namespace lokmar::bridge
