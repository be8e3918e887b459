#pragma once
// The hub's identity: hub id and site id from the hub's cloud bridge, and the MAC address from the
// system report, kept in the store's system record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "bus/bus_client.h"
#include "bus/hub_message.h"
#include "store/document_store.h"
#include "store/records.h"
#include "util/result.h"
#include "util/timings.h"

namespace lokmar::bridge {

// What the hub's cloud bridge reports about this hub.
struct CloudBridgeDiagnostics {
    std::string AppState;
    std::string ConnectionState;
    std::string Env;
    std::int64_t BackendVersion = 0;
    std::string SiteId;
    std::string SiteType;
    std::string HubId;
};
// Keys are matched without regard to case; a value of the wrong type fails.
[[nodiscard]] Error ParseCloudBridgeDiagnostics(const std::string& raw, CloudBridgeDiagnostics& out);

// The stored system record; a record that can't be read is logged and read as empty.
store::SystemRecord ReadSystemRecord(store::DocumentStore& db);
// Changes the stored system record under the store's lock; a failure is logged.
void UpdateSystemRecord(store::DocumentStore& db, const std::function<void(store::SystemRecord&)>& change);

class Identity {
public:
    // `stopping` tells whether the bridge is stopping; `sleep` waits unless it stops meanwhile
    // (false then). `macReported` learns every MAC a system report brings, once it is stored.
    Identity(store::DocumentStore& db, bus::BusClient& bus, const Timings& timings, std::function<bool()> stopping,
             std::function<bool(std::chrono::milliseconds)> sleep, std::function<void(const std::string& mac)> macReported)
        : db_(db),
          mqt_(bus),
          timings_(timings),
          stopping_(std::move(stopping)),
          sleep_(std::move(sleep)),
          macReported_(std::move(macReported)) {}
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    // Asks the hub's cloud bridge, with retries, and stores the hub id and site id. Blocks the
    // calling thread; logs why it failed.
    Result<CloudBridgeDiagnostics> LoadHubInfo();
    // One "evt.systemos.system_report": the second network interface's hardware address.
    void getMAC(const bus::HubMessage& msg);

private:
    store::DocumentStore& db_;
    bus::BusClient& mqt_;
    const Timings timings_;
    const std::function<bool()> stopping_;
    const std::function<bool(std::chrono::milliseconds)> sleep_;
    const std::function<void(const std::string&)> macReported_;
};

}  // namespace lokmar::bridge
