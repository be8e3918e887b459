/*
 * Asks the hub core for parts of its inventory over the bus and reads the answers. PdRequest
 * builds a request that names the client's response topic, SendRequest waits for the answer with
 * the matching corid, and ParamFrom takes the "param" object out of it. The constructor subscribes
 * to the response topic before it loads the site, since the answer arrives there. DevicesRequest
 * and DevicesFrom are the two ends of the same exchange for a caller that does its own publishing
 * and receiving.
 */
#include "bus/hub_api_client.h"

#include <atomic>

#include "base/log.h"

namespace lokmar::bus {
namespace {

const char* const kCoreTopic = "pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1";
const char* const kSiteComponents[] = {"thing", "device", "room", "area"};

// One counter serves the whole process, and being atomic it gives requests built on different
// threads different ids.
int NextRequestId() {
    static std::atomic<int> id{1};
    return id++;
}

}  // namespace

// The response topic is built from the member client_id_, because the parameter has been moved
// from by then. This relies on client_id_ being declared before response_topic_.
HubApiClient::HubApiClient(std::string client_id, BusClient& bus, bool cache_site, const Timings& timings)
    : client_id_(std::move(client_id)),
      bus_(bus),
      timings_(timings),
      response_topic_(ResponseTopicOf(client_id_)),
      caching_(cache_site) {
    bus_.Subscribe(response_topic_);
    if (caching_) LoadSite();
}

std::string HubApiClient::ResponseTopicOf(const std::string& client_id) { return "pt:j1/mt:rsp/rt:app/rn:" + client_id + "/ad:1"; }

HubMessage HubApiClient::SiteRequest(const std::string& client_id) {
    Json components = Json::array();
    for (const char* c : kSiteComponents) components.push_back(c);
    return PdRequest(client_id, components);
}

HubMessage HubApiClient::PdRequest(const std::string& client_id, const Json& components) {
    Json value = Json::object();
    value["cmd"] = "get";
    value["component"] = nullptr;
    value["id"] = nullptr;
    value["param"] = Json{{"components", components}};
    value["requestId"] = NextRequestId();
    // Empty Props, not absent ones: Serialize then writes "props" as {} instead of null.
    HubMessage req = HubMessage::New("cmd.pd7.request", "vinculum", "object", value, Props{});
    req.response_to = ResponseTopicOf(client_id);
    req.source = client_id;
    return req;
}

Result<Value> HubApiClient::ParamFrom(const HubMessage& answer) {
    // The parse reports bad text as a discarded value instead of throwing. FromBytes fills
    // raw_value only for the value type "object", so an answer of another type is unreadable here
    // too.
    Value v = Value::parse(answer.raw_value, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return Result<Value>::Fail("hub core answered with an unreadable value");
    // Only an explicit false is a failure; an answer with no "success", or one that is not a
    // boolean, is read on.
    if (v.contains("success") && v["success"].is_boolean() && !v["success"].get<bool>()) {
        return Result<Value>::Fail("hub core reported a failure: " +
                                  (v.contains("errors") ? v["errors"].dump() : std::string("no details")));
    }
    if (!v.contains("param") || !v["param"].is_object()) return Value::object();
    return v["param"];
}

Result<Value> HubApiClient::Request(const Json& components, std::chrono::milliseconds timeout) {
    auto rsp = bus_.SendRequest(kCoreTopic, PdRequest(components), timeout);
    if (!rsp) return Result<Value>::Fail(rsp.error());
    return ParamFrom(*rsp);
}

// Blocks the constructor's caller until an answer is read, the attempts run out or the client
// stops.
void HubApiClient::LoadSite() {
    Json components = Json::array();
    for (const char* c : kSiteComponents) components.push_back(c);
    std::string err;
    for (int attempt = 1; attempt <= timings_.site_load_attempts; ++attempt) {
        auto param = Request(components, timings_.site_load_timeout);
        if (param) {
            for (const char* c : kSiteComponents) {
                auto it = param->find(c);
                // A missing or mistyped component is stored as an empty list, so after a
                // successful load Cached gives null only for names outside kSiteComponents.
                site_[c] = (it != param->end() && it->is_array()) ? Json(*it) : Json::array();
            }
            return;
        }
        err = param.error();
        // The pause grows with the attempt: one unit after the first failure, two after the
        // second.
        if (!bus_.SleepUnlessStopped(timings_.site_load_pause_unit * attempt)) break;
    }
    site_ = Json::object();
    caching_ = false;
    // A stop is no failure to report: start-up ends there.
    if (!bus_.Stopping()) logx::Error("Can't load the hub's site from the hub core. Error: ", err);
}

// Also true after a successful load in which the lists were all empty; CachingEnabled tells that
// from a failed load.
bool HubApiClient::IsCacheEmpty() const {
    for (const char* c : kSiteComponents) {
        auto it = site_.find(c);
        if (it != site_.end() && !it->empty()) return false;
    }
    return true;
}

Json HubApiClient::Cached(const std::string& component) const {
    auto it = site_.find(component);
    return it == site_.end() ? Json(nullptr) : *it;
}

const char* HubApiClient::CoreTopic() { return kCoreTopic; }

HubMessage HubApiClient::DevicesRequest() const { return PdRequest(Json::array({"device"})); }

// An answer without a device list gives an empty array, just as a hub without devices does; errors
// from ParamFrom pass through unchanged.
Result<Value> HubApiClient::DevicesFrom(const HubMessage& answer) {
    auto param = ParamFrom(answer);
    if (!param) return param;
    auto it = param->find("device");
    return (it != param->end() && it->is_array()) ? *it : Value::array();
}

}  // namespace lokmar::bus
