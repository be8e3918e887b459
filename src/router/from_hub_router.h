#pragma once
// Answers the app-control commands that the hub's user interface and app manager send to every
// application: manifest, states, configuration, log level, reconnect and factory reset.
#include <memory>

#include "base/configs.h"
#include "base/lifecycle.h"
#include "bus/bus_client.h"

namespace lokmar {

class FromHubRouter {
public:
    // Handles the application's commands, on the bus client's dispatch thread, from here on.
    FromHubRouter(bus::BusClient& bus, Lifecycle& lifecycle, Configs& configs);
    ~FromHubRouter();
    FromHubRouter(const FromHubRouter&) = delete;
    FromHubRouter& operator=(const FromHubRouter&) = delete;

    // Subscribes to the application's topics.
    void Start();
    // Once it returns, no command is being handled.
    void Stop();

private:
    void routeHubMessage(const bus::InboundMessage& in);
    void Reply(const bus::HubMessage& request, const std::string& type, const bus::Json& value);
    void GetManifest(const bus::HubMessage& req);
    void ExtendedSet(const bus::HubMessage& req);
    void SetLogLevel(const bus::HubMessage& req);
    void SaveConfigs();

    bus::BusClient& mqt_;
    const std::string instanceId_;  // never set
    Lifecycle& appLifecycle_;
    Configs& configs_;
    bool registered_ = false;
};

}  // namespace lokmar
