#pragma once
// Answers the app-control commands that the hub's user interface and app manager send to every
// application: manifest, states, configuration, log level, reconnect and factory reset.
#include <memory>
#include <thread>

#include "app/configs.h"
#include "app/lifecycle.h"
#include "bus/bus_client.h"

namespace lokmar {

class FromHubRouter {
public:
    // Registers the router's channel "ch1" on the bus client.
    FromHubRouter(bus::BusClient& bus, Lifecycle& lifecycle, Configs& configs);
    ~FromHubRouter();
    FromHubRouter(const FromHubRouter&) = delete;
    FromHubRouter& operator=(const FromHubRouter&) = delete;

    // Subscribes to the application's topics and starts the reading task.
    void Start();
    void Stop();

private:
    void routeHubMessage(const bus::InboundMessage& in);
    void Reply(const bus::HubMessage& request, const std::string& type, const bus::Json& value);
    void GetManifest(const bus::HubMessage& req);
    void ExtendedSet(const bus::HubMessage& req);
    void SetLogLevel(const bus::HubMessage& req);
    void SaveConfigs();

    std::shared_ptr<bus::MessageChannel> inboundMsgCh_;
    bus::BusClient& mqt_;
    const std::string instanceId_;  // never set
    Lifecycle& appLifecycle_;
    Configs& configs_;
    std::thread task_;
};

}  // namespace lokmar
