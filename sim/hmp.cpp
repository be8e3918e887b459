/*
 * Carries messages between the simulator and an MQTT broker, converting topics and JSON payloads
 * on the way. Incoming messages are parsed on the library's network thread in OnMessage, queued in
 * inbox_, and handed to the callback one at a time by Worker. mu_ guards the queue, the topic
 * list, the connection result and the stop flag, while cv_ wakes both Connect and Worker.
 * Subscribe may come before Connect, because OnConnect sends the remembered topics once the broker
 * has accepted the connection.
 */
#include "hmp.h"

#include <mosquitto.h>

#include <ctime>
#include <iostream>
#include <sstream>

namespace sim {

// The key "ad" occurs twice in a device topic, so its meaning depends on whether "sv" has been
// read yet. In "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0" the first gives ad = "1" and
// the second gives sad = "7_0". Segments without a colon and unknown keys are skipped.
TopicParts ParseTopic(const std::string& topic) {
    TopicParts p;
    std::stringstream ss(topic);
    std::string seg;
    while (std::getline(ss, seg, '/')) {
        const auto colon = seg.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = seg.substr(0, colon), value = seg.substr(colon + 1);
        if (key == "mt") p.mt = value;
        else if (key == "rt") p.rt = value;
        else if (key == "rn") p.rn = value;
        else if (key == "sv") p.sv = value;
        else if (key == "ad") (p.sv.empty() ? p.ad : p.sad) = value;
    }
    p.ok = !p.mt.empty() && !p.rt.empty();
    return p;
}

std::string ZwTopic(const std::string& mt, const std::string& service, const std::string& address) {
    return "pt:j1/mt:" + mt + "/rt:dev/rn:zw/ad:1/sv:" + service + "/ad:" + address;
}

// Overwrites two digits of the random hex: position 12 holds the version, and position 16 the
// variant, which must be 8, 9, a or b. A random 'd' there is 13, and 13 & 3 = 1 picks '9'.
std::string NewUuid() {
    std::string h = RandomHex(16);
    h[12] = '4';
    h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {

std::string CtimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char base[32], zone[8];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);
    char out[64];
    // strftime gives the zone without a colon, so "+0200" is split into "+02" and "00" and written
    // as "+02:00".
    std::snprintf(out, sizeof out, "%s.%03d%.3s:%s", base, ms, zone, zone + 3);
    return out;
}

}  // namespace

Json Envelope(const std::string& type, const std::string& serv, const std::string& val_t, Json val, const std::string& corid) {
    Json m;
    m["type"] = type;
    m["serv"] = serv;
    m["val_t"] = val_t;
    m["val"] = std::move(val);
    m["tags"] = nullptr;
    m["props"] = nullptr;
    m["ver"] = "1";
    m["corid"] = corid;
    m["src"] = "lokmar-sim";
    m["ctime"] = CtimeNow();
    m["uid"] = NewUuid();
    return m;
}

MqttLink::MqttLink(const std::string& host, int port, const std::string& client_id,
                   std::function<void(const HubMessageIn&)> on_message)
    : host_(host), port_(port), on_message_(std::move(on_message)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(client_id.c_str(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, &MqttLink::OnConnect);
    mosquitto_message_callback_set(mosq_, &MqttLink::OnMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 10, true);
    worker_ = std::thread([this] { Worker(); });
}

MqttLink::~MqttLink() {
    // The loop thread ends by itself once it sees the disconnect; cancelling it instead could leave
    // one of the library's locks held when the handle is destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    {
        std::lock_guard l(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
}

std::string MqttLink::Connect(std::chrono::milliseconds timeout) {
    // connect_async lets the loop thread retry by itself when the broker is not up yet.
    int rc = mosquitto_connect_async(mosq_, host_.c_str(), port_, 30);
    // MOSQ_ERR_ERRNO is a socket error such as a refused connection, which the loop thread can
    // retry. Other errors would not go away by waiting.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) return mosquitto_strerror(rc);
    mosquitto_loop_start(mosq_);
    std::unique_lock l(mu_);
    // A CONNACK that refuses the connection sets a nonzero connack_, so the wait goes on until a
    // later attempt succeeds or the time is up.
    if (!cv_.wait_for(l, timeout, [&] { return connack_ == 0; }))
        return "no connection to the broker at " + host_ + ":" + std::to_string(port_);
    return "";
}

void MqttLink::Subscribe(const std::string& topic) {
    {
        std::lock_guard l(mu_);
        // Remembered before the direct request below, which fails while there is no connection;
        // OnConnect then subscribes from this list.
        topics_.push_back(topic);
    }
    mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
}

void MqttLink::Publish(const std::string& topic, const Json& message) {
    const std::string payload = message.dump();
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

void MqttLink::OnConnect(mosquitto* m, void* self, int rc) {
    auto* link = static_cast<MqttLink*>(self);
    std::vector<std::string> topics;
    {
        std::lock_guard l(link->mu_);
        link->connack_ = rc;
        // Copied so that the library is called without mu_ held.
        topics = link->topics_;
    }
    // Clean sessions forget subscriptions: renew them on every connection.
    if (rc == 0)
        for (const auto& t : topics) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
    link->cv_.notify_all();
}

void MqttLink::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* link = static_cast<MqttLink*>(self);
    HubMessageIn in;
    in.topic = m->topic;
    in.parts = ParseTopic(in.topic);
    // The payload has no terminating null, so its length is passed. Parsing with exceptions off
    // gives a discarded value, which becomes null below.
    in.msg = Json::parse(std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)), nullptr,
                         false);
    if (in.msg.is_discarded()) in.msg = nullptr;
    {
        std::lock_guard l(link->mu_);
        link->inbox_.push_back(std::move(in));
    }
    link->cv_.notify_all();
}

void MqttLink::Worker() {
    for (;;) {
        HubMessageIn in;
        {
            std::unique_lock l(mu_);
            cv_.wait(l, [&] { return stop_ || !inbox_.empty(); });
            // Checks the queue and not stop_, so messages already queued are still handled before
            // the thread ends.
            if (inbox_.empty()) return;
            in = std::move(inbox_.front());
            inbox_.pop_front();
        }
        try {
            on_message_(in);
        } catch (const std::exception& e) {
            out::Line(Side::Fail, std::string("hub: message on ") + in.topic + " could not be handled: " + e.what());
        }
    }
}

}  // namespace sim
