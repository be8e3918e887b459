#pragma once
// Answers the hub's service discovery requests with this application's fixed record.
#include <memory>
#include <string>

#include "bus/bus_client.h"

namespace lokmar::bus {

// The application's record, in the key order the hub reads.
Json DiscoveryRecord();

class DiscoveryResponder {
public:
    DiscoveryResponder(BusClient& bus, std::string request_topic, std::string report_topic, Json record);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    void Start();
    void Stop();

private:
    static constexpr const char* kChannelName = "discovery-responder";

    BusClient& bus_;
    const std::string request_topic_;
    const std::string report_topic_;
    const Json record_;
    bool started_ = false;
};

}  // namespace lokmar::bus
