#pragma once
// The hub's message protocol as the simulated hub writes and reads it, and its MQTT link.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "out.h"

struct mosquitto;
struct mosquitto_message;

namespace sim {

// A topic's parts by key ("mt", "rt", "rn", "ad", "sv", and "sad" for the service address).
struct TopicParts {
    bool ok = false;
    std::string mt, rt, rn, ad, sv, sad;
};
TopicParts ParseTopic(const std::string& topic);

// A device service topic of the Z-Wave adapter: "pt:j1/mt:<mt>/rt:dev/rn:zw/ad:1/sv:<sv>/ad:<address>".
std::string ZwTopic(const std::string& mt, const std::string& service, const std::string& address);

// A message envelope in the hub's key order; `corid` names the message answered.
Json Envelope(const std::string& type, const std::string& serv, const std::string& val_t, Json val,
              const std::string& corid = "");
// A random version-4 UUID.
std::string NewUuid();

struct HubMessageIn {
    std::string topic;
    TopicParts parts;
    Json msg;  // the parsed payload; null when it was not JSON
};

// One MQTT connection, messages handed one at a time to a worker thread of its own, so that
// handlers may take their time without stalling the network loop.
class MqttLink {
public:
    MqttLink(const std::string& host, int port, const std::string& client_id,
             std::function<void(const HubMessageIn&)> on_message);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Waits up to `timeout` for the broker's CONNACK; returns an error text, empty on success.
    std::string Connect(std::chrono::milliseconds timeout);
    void Subscribe(const std::string& topic);
    void Publish(const std::string& topic, const Json& message);

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
    void Worker();

    std::string host_;
    int port_;
    mosquitto* mosq_ = nullptr;
    std::function<void(const HubMessageIn&)> on_message_;
    std::vector<std::string> topics_;

    std::mutex mu_;
    std::condition_variable cv_;
    int connack_ = -1;
    bool stop_ = false;
    std::deque<HubMessageIn> inbox_;
    std::thread worker_;
};

}  // namespace sim
