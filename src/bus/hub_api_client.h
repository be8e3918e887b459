#pragma once
// A small client of the hub core's inventory: loads the hub's site (things, devices, rooms, areas)
// into a cache at creation, and fetches the device list afresh on demand.
#include <optional>
#include <string>

#include "bus/bus_client.h"
#include "util/result.h"

namespace lokmar::bus {

class HubApiClient {
public:
    // Loads the site into the cache when `cache_site` is on; a failed load leaves the cache empty
    // and switches caching off.
    HubApiClient(std::string client_id, BusClient& bus, bool cache_site, const Timings& timings = Timings::Production());

    bool IsCacheEmpty() const;
    bool CachingEnabled() const { return caching_; }
    // The cached list of one component ("thing", "device", "room", "area"); null when not cached.
    Json Cached(const std::string& component) const;

    // The hub core's device list, never from the cache, in two halves so that nothing has to wait
    // for it: the request to publish on CoreTopic() (its answer carries its uid as corid, and is
    // due within DeviceListTimeout()), and the list read from that answer.
    HubMessage DevicesRequest() const;
    static Result<Value> DevicesFrom(const HubMessage& answer);
    static const char* CoreTopic();
    std::chrono::milliseconds DeviceListTimeout() const { return timings_.device_list_timeout; }

    std::string ResponseTopic() const { return response_topic_; }

    // The site request of start-up as a client of `client_id` makes it, to publish on CoreTopic();
    // its answer comes on ResponseTopicOf(client_id), and SiteFrom reads it (the "param" object).
    static HubMessage SiteRequest(const std::string& client_id);
    static std::string ResponseTopicOf(const std::string& client_id);
    static Result<Value> SiteFrom(const HubMessage& answer) { return ParamFrom(answer); }

private:
    static HubMessage PdRequest(const std::string& client_id, const Json& components);
    HubMessage PdRequest(const Json& components) const { return PdRequest(client_id_, components); }
    // The "param" object of the hub core's answer.
    static Result<Value> ParamFrom(const HubMessage& answer);
    Result<Value> Request(const Json& components, std::chrono::milliseconds timeout);
    void LoadSite();

    const std::string client_id_;
    BusClient& bus_;
    const Timings timings_;
    const std::string response_topic_;
    bool caching_;
    Json site_ = Json::object();
};

}  // namespace lokmar::bus
