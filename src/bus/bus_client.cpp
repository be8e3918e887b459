#include "bus/bus_client.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/service_notify.h"
#include "util/json_limits.h"
#include "util/json_write.h"
#include "util/url.h"
#include "util/uuid.h"

namespace lokmar::bus {
namespace {

constexpr int kKeepAliveSec = 30;
// How long one pass of the network loop may wait on the socket; publishes wake it earlier.
constexpr int kLoopWaitMs = 100;

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ErrorText(int rc, int err) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
    return mosquitto_strerror(rc);
}

long Seconds(std::chrono::milliseconds d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

}  // namespace

BusClient::BusClient(BusSettings settings, const Timings& timings) : settings_(std::move(settings)), timings_(timings) {
    InitLibrary();
    // tcp://host:port (also mqtt://, or no scheme at all); the hub's broker is local and plain.
    const bool has_scheme = settings_.uri.find("://") != std::string::npos;
    Url url;
    const std::string why = ParseUrl(has_scheme ? settings_.uri : "tcp://" + settings_.uri, {{"tcp", "1883"}, {"mqtt", "1883"}}, url);
    host_ = url.host;
    if (why.empty())
        port_ = std::stoi(url.port);
    else if (why == "malformed URL port")
        uri_error_ = "invalid broker port: " + url.port;
    else if (why == "URL without a host")
        uri_error_ = "no broker host in URI \"" + settings_.uri + "\"";
    else
        uri_error_ = "unusable broker URI: " + why;

    mosq_ = mosquitto_new(settings_.client_id.empty() ? nullptr : settings_.client_id.c_str(), settings_.clean_session, this);
    if (mosq_ == nullptr) throw std::runtime_error("cannot create the MQTT client");
    // Our own threads call into the library, so it must lock its internals.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!settings_.username.empty())
        mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                  settings_.password.empty() ? nullptr : settings_.password.c_str());
    mosquitto_connect_callback_set(mosq_, &BusClient::OnConnect);
    mosquitto_message_callback_set(mosq_, &BusClient::OnMessage);
    mosquitto_subscribe_callback_set(mosq_, &BusClient::OnSubscribe);

    network_thread_ = std::thread([this] { NetworkLoop(); });
    dispatch_thread_ = std::thread([this] { DispatchLoop(); });
}

BusClient::~BusClient() {
    Stop();
    mosquitto_destroy(mosq_);
}

void BusClient::Interrupt() {
    {
        std::lock_guard l(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
}

void BusClient::Stop() {
    Interrupt();
    if (network_thread_.joinable()) network_thread_.join();
    {
        std::lock_guard l(inbound_mu_);
        inbound_closed_ = true;
    }
    inbound_cv_.notify_all();
    if (dispatch_thread_.joinable()) dispatch_thread_.join();
}

bool BusClient::IsConnected() const {
    std::lock_guard l(mu_);
    return connected_;
}

bool BusClient::Stopping() const {
    std::lock_guard l(mu_);
    return stopping_;
}

bool BusClient::SleepUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return !cv_.wait_for(l, d, [&] { return stopping_; });
}

Error BusClient::Connect() {
    logx::Info("<MqttAd> Connecting to MQTT broker ");
    std::string err;
    for (int n = 1; n <= timings_.connect_attempts; ++n) {
        std::unique_lock l(mu_);
        if (stopping_) return "stopped";
        attempt_requested_ = true;
        const auto done = attempts_done_;
        cv_.notify_all();
        cv_.wait(l, [&] { return stopping_ || attempts_done_ != done; });
        if (attempts_done_ == done) return "stopped";
        err = attempt_error_;
        l.unlock();
        if (err.empty()) return "";
        logx::Info("<MqttAd> Connection failed , retrying after ", n * n, " sec.... ");
        if (!SleepUnlessStopped(timings_.connect_retry_unit * (n * n))) return "stopped";
    }
    // Never stay deaf: keep trying in the background on the reconnection back-off.
    {
        std::lock_guard l(mu_);
        mode_ = Mode::Auto;
    }
    cv_.notify_all();
    return err;
}

void BusClient::NetworkLoop() {
    std::chrono::milliseconds backoff{0};
    for (;;) {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stopping_ || attempt_requested_ || mode_ == Mode::Auto; });
        if (stopping_) break;
        const bool requested = attempt_requested_;
        l.unlock();
        if (!requested && backoff.count() > 0) {
            if (!SleepUnlessStopped(backoff)) break;
        }
        const std::string err = AttemptConnect();
        if (!err.empty() && err != "stopped") {
            // Why, and where: the retry lines say neither.
            logx::Warn("<MqttAd> Can't connect to the broker at ", settings_.uri, ": ", err);
            svc::Service().SetStatus(svc::ServiceNotifier::Part::Broker,
                                     "broker at " + settings_.uri + " not reachable (" + err + "), retrying");
        } else if (err.empty()) {
            svc::Service().SetStatus(svc::ServiceNotifier::Part::Broker, "Connected to the broker at " + settings_.uri);
        }
        l.lock();
        if (stopping_) {
            if (requested) attempt_requested_ = false;
            break;
        }
        if (requested) {
            attempt_requested_ = false;
            attempt_error_ = err;
            ++attempts_done_;
        }
        if (err.empty()) mode_ = Mode::Auto;
        l.unlock();
        cv_.notify_all();
        if (!err.empty()) {
            if (!requested) {
                backoff = backoff.count() == 0 ? timings_.reconnect_min : std::min(backoff * 2, timings_.reconnect_max);
                logx::Debug("<MqttAd> Reconnection failed , retrying after ", Seconds(backoff), " sec. Error : ", err);
            }
            continue;
        }
        const std::string lost = RunWhileConnected();
        if (lost.empty()) break;  // stopping
        logx::Error("<MqttAd> Connection lost with MQTT broker . Error : ", lost);
        // First reconnection attempt at once, then the back-off.
        backoff = std::chrono::milliseconds{0};
    }
    // Leave the broker cleanly: send DISCONNECT and let the loop write it out.
    if (IsConnected()) {
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 10 && mosquitto_loop(mosq_, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
        std::lock_guard l(mu_);
        connected_ = false;
    }
}

Error BusClient::AttemptConnect() {
    if (!uri_error_.empty()) return uri_error_;
    int protocol = MQTT_PROTOCOL_V311;
    for (;;) {
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        {
            std::lock_guard l(mu_);
            connack_rc_ = -1;
        }
        errno = 0;
        int rc = mosquitto_connect_async(mosq_, host_.c_str(), port_, kKeepAliveSec);
        if (rc != MOSQ_ERR_SUCCESS) return ErrorText(rc, errno);
        const auto deadline = std::chrono::steady_clock::now() + timings_.connect_timeout;
        int connack = -1;
        std::string err;
        while (err.empty()) {
            errno = 0;
            rc = mosquitto_loop(mosq_, kLoopWaitMs, 1);
            const int saved_errno = errno;
            {
                std::lock_guard l(mu_);
                connack = connack_rc_;
                if (stopping_) err = "stopped";
            }
            if (connack == 0) return "";
            if (connack > 0) break;
            if (rc != MOSQ_ERR_SUCCESS) err = ErrorText(rc, saved_errno);
            else if (std::chrono::steady_clock::now() >= deadline) err = "connect timed out";
        }
        if (connack < 0) {
            mosquitto_disconnect(mosq_);
            return err;
        }
        // Brokers that only speak the older protocol refuse 3.1.1 with "unacceptable protocol version".
        if (connack == 1 && protocol == MQTT_PROTOCOL_V311) {
            protocol = MQTT_PROTOCOL_V31;
            continue;
        }
        return mosquitto_connack_string(connack);
    }
}

Error BusClient::RunWhileConnected() {
    for (;;) {
        {
            std::lock_guard l(mu_);
            if (stopping_) return "";
        }
        errno = 0;
        const int rc = mosquitto_loop(mosq_, kLoopWaitMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::string err = ErrorText(rc, errno);
            std::lock_guard l(mu_);
            connected_ = false;
            if (stopping_) return "";
            return err;
        }
    }
}

void BusClient::OnConnect(mosquitto*, void* self, int rc) {
    auto* c = static_cast<BusClient*>(self);
    std::lock_guard l(c->mu_);
    c->connack_rc_ = rc;
    if (rc != 0) return;
    c->connected_ = true;
    logx::Info("<MqttAd> Connection established with MQTT broker .");
    c->ResubscribeLocked();
}

// Clean sessions forget subscriptions, so every connection renews all of them, grouped by QoS.
void BusClient::ResubscribeLocked() {
    std::map<int, std::vector<std::string>> by_qos;
    for (const auto& [topic, qos] : remembered_) by_qos[qos].push_back(topic);
    for (auto& [qos, topics] : by_qos) {
        std::vector<char*> ptrs;
        for (auto& t : topics) ptrs.push_back(t.data());
        int mid = 0;
        const int rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(ptrs.size()), ptrs.data(), qos, 0, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            logx::Error("Can't subscribe. Error :", mosquitto_strerror(rc));
        else
            resubscribe_mids_.insert(mid);
    }
}

void BusClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* c = static_cast<BusClient*>(self);
    std::lock_guard l(c->mu_);
    if (c->resubscribe_mids_.erase(mid) > 0) {
        for (int i = 0; i < count; ++i) {
            if (granted[i] >= 0x80) {
                logx::Error("Can't subscribe. Error :", "subscription refused by the broker");
                break;
            }
        }
        return;
    }
    if (c->abandoned_mids_.erase(mid) > 0) return;
    c->suback_[mid] = count > 0 ? granted[0] : 0x80;
    c->cv_.notify_all();
}

Error BusClient::Subscribe(const std::string& topic) {
    if (topic.empty()) return "";
    std::lock_guard sub(subscribe_mu_);
    // Once stopping, nothing more is asked and nothing said: the caller is on its way out.
    if (Stopping()) return "stopped";
    logx::Debug("<MqttAd> Subscribing to topic:", topic);
    const int qos = settings_.subscribe_qos;
    std::unique_lock l(mu_);
    auto fail = [&](const std::string& err, bool remember) {
        if (remember) remembered_.emplace(topic, qos);
        l.unlock();
        logx::Error("<MqttAd> Can't subscribe. Error :", err);
        return err;
    };
    if (!connected_) return fail("not connected", true);
    int mid = 0;
    const int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos);
    if (rc == MOSQ_ERR_NO_CONN) return fail("not connected", true);
    if (rc != MOSQ_ERR_SUCCESS) return fail(mosquitto_strerror(rc), false);
    if (!cv_.wait_for(l, timings_.subscribe_timeout, [&] { return stopping_ || suback_.count(mid) > 0; })) {
        abandoned_mids_.insert(mid);
        // A connection lost meanwhile renews the topic on the next one.
        if (!connected_) remembered_.emplace(topic, qos);
        l.unlock();
        logx::Error("<MqttAd> Subscribe operation timed out");
        return "subscribe timed out";
    }
    if (stopping_ && suback_.count(mid) == 0) {
        abandoned_mids_.insert(mid);
        return "stopped";
    }
    const int granted = suback_[mid];
    suback_.erase(mid);
    if (granted >= 0x80) return fail("subscription refused by the broker", false);
    remembered_[topic] = qos;
    return "";
}

void BusClient::RegisterChannel(const std::string& name, std::shared_ptr<MessageChannel> channel,
                                std::optional<ChannelFilter> filter) {
    std::lock_guard l(registry_mu_);
    registry_[name] = Registered{std::move(channel), std::move(filter), nullptr};
}

void BusClient::UnregisterChannel(const std::string& name) {
    std::lock_guard l(registry_mu_);
    registry_.erase(name);
}

void BusClient::RegisterHandler(const std::string& name, std::function<void(const InboundMessage&)> handler,
                                std::optional<ChannelFilter> filter) {
    std::lock_guard l(registry_mu_);
    registry_[name] = Registered{nullptr, std::move(filter),
                                 std::make_shared<std::function<void(const InboundMessage&)>>(std::move(handler))};
}

void BusClient::UnregisterHandler(const std::string& name) {
    {
        std::lock_guard l(registry_mu_);
        registry_.erase(name);
    }
    // A handler chosen before the erase may still be running: it ends first.
    if (std::this_thread::get_id() != dispatch_thread_.get_id()) std::lock_guard wait(handlers_mu_);
}

Error BusClient::Publish(const HubAddress& address, const HubMessage& message) {
    return PublishToTopic(address.Topic(), message);
}

Error BusClient::PublishToTopic(const std::string& topic, const HubMessage& message) {
    std::string payload;
    try {
        payload = message.Serialize();
    } catch (const std::exception& e) {
        return e.what();
    }
    logx::Trace("<MqttAd> Publishing msg to topic:", topic);
    // Not waiting for the broker's acknowledgement; delivery failures are not reported. A topic or
    // payload that no broker could take is the caller's error, though.
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     settings_.publish_qos, false);
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE)
        return std::string("can't publish to \"") + topic + "\": " + mosquitto_strerror(rc);
    return "";
}

namespace {

// Admits a message of `size` bytes to a queue holding `count` messages of `bytes`, or counts it as
// dropped; true in *first_drop for the first drop since the queue was last empty.
bool Admit(std::size_t& count, std::size_t& bytes, std::size_t& dropped, std::size_t size, bool* first_drop) {
    const bool full = count >= BusClient::kMaxQueuedMessages || (count > 0 && bytes + size > BusClient::kMaxQueuedBytes);
    if (full) {
        *first_drop = dropped++ == 0;
        return false;
    }
    ++count;
    bytes += size;
    return true;
}

void WarnFirstDrop(const std::string& topic) {
    logx::Warn("<MqttAd> Message from TOPIC: ", topic, " dropped: more than ", BusClient::kMaxQueuedMessages,
               " messages or ", BusClient::kMaxQueuedBytes >> 20, " MiB wait to be handled");
}

void WarnDropped(std::size_t dropped) {
    if (dropped > 0) logx::Warn("<MqttAd> ", dropped, " messages dropped while the queue was full");
}

}  // namespace

void BusClient::SetConsumer(std::function<void(std::function<void()>)> post,
                            std::function<void(const InboundMessage&)> handle) {
    auto consumer = std::make_shared<Consumer>();
    consumer->post = std::move(post);
    consumer->handle = std::move(handle);
    std::lock_guard l(consumer_mu_);
    consumer_ = std::move(consumer);
}

void BusClient::ClearConsumer() {
    // Under the lock an offer holds while it hands over: once this returns, `post` is not called.
    std::lock_guard l(consumer_mu_);
    consumer_.reset();
}

bool BusClient::Wants(const Registered& reg, const std::string& topic, const HubMessage& message) {
    if (!reg.filter) return true;
    try {
        const auto& f = *reg.filter;
        return TopicMatches(f.topic, topic) && (f.service == "*" || f.service == message.service) &&
               (f.type == "*" || f.type == message.type);
    } catch (const std::exception& e) {
        logx::Error("<MqttAd> Filter CRASHED with error :", e.what());
        return false;
    }
}

void BusClient::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    // Never block the network thread: the message is decoded once here and queued for the
    // consumer's thread and for the dispatch thread that serves the channels.
    auto* c = static_cast<BusClient*>(self);
    const std::string topic = m->topic ? m->topic : "";
    const std::string_view payload(static_cast<const char*>(m->payload),
                                   m->payload ? static_cast<std::size_t>(m->payloadlen) : 0);
    // Any local process may publish on the bus. Every consumer is behind this point, so a payload
    // too large to hold or nested too deep to decode safely is refused here, before it is copied.
    if (payload.size() > json::kMaxMessageBytes) {
        logx::Warn("<MqttAd> Message from TOPIC: ", topic, " dropped: ", payload.size(), " bytes, more than ",
                   json::kMaxMessageBytes);
        return;
    }
    if (!json::DepthWithin(payload)) {
        logx::Warn("<MqttAd> Message from TOPIC: ", topic, " dropped: nested deeper than ", json::kMaxDepth, " levels");
        return;
    }
    std::optional<InboundMessage> in;
    try {
        logx::Trace("<MqttAd> New msg from TOPIC: ", topic);
        auto address = HubAddress::Parse(topic);
        if (!address) {
            logx::Error("<MqttAd> Error processing address :", address.error());
            return;
        }
        in = InboundMessage{topic, std::move(*address),
                            std::make_shared<const HubMessage>(HubMessage::FromBytes(payload))};
    } catch (const std::exception& e) {
        logx::Error("<MqttAd> onMessage CRASHED with error :", e.what());
        return;
    }

    {
        std::lock_guard l(c->consumer_mu_);
        if (c->consumer_) OfferToConsumer(c->consumer_, *in, payload.size());
    }
    // Only a message some channel wants wakes the dispatch thread; most traffic is for the bridge.
    bool wanted = false;
    {
        std::lock_guard l(c->registry_mu_);
        for (const auto& [name, reg] : c->registry_)
            if ((wanted = Wants(reg, topic, *in->message))) break;
    }
    if (!wanted) return;

    bool first_drop = false;
    bool admitted = false;
    {
        std::lock_guard l(c->inbound_mu_);
        admitted = Admit(c->inbound_count_, c->inbound_bytes_, c->inbound_dropped_, payload.size(), &first_drop);
        if (admitted) c->inbound_.emplace_back(std::move(*in), payload.size());
    }
    // One line when dropping starts and one count once the queue has drained, not one per message.
    if (first_drop) WarnFirstDrop(topic);
    if (admitted) c->inbound_cv_.notify_one();
}

void BusClient::OfferToConsumer(const std::shared_ptr<Consumer>& consumer, const InboundMessage& in, std::size_t size) {
    bool first_drop = false;
    bool admitted = false;
    {
        std::lock_guard l(consumer->mu);
        admitted = Admit(consumer->count, consumer->bytes, consumer->dropped, size, &first_drop);
    }
    if (first_drop) WarnFirstDrop(in.topic);
    if (!admitted) return;
    consumer->post([consumer, in, size] {
        try {
            consumer->handle(in);
        } catch (const std::exception& e) {
            logx::Error("<MqttAd> onMessage CRASHED with error :", e.what());
        }
        std::size_t dropped = 0;
        {
            std::lock_guard l(consumer->mu);
            --consumer->count;
            consumer->bytes -= size;
            if (consumer->count == 0) dropped = std::exchange(consumer->dropped, 0);
        }
        WarnDropped(dropped);
    });
}

void BusClient::DispatchLoop() {
    for (;;) {
        std::pair<InboundMessage, std::size_t> item;
        std::size_t dropped = 0;
        {
            std::unique_lock l(inbound_mu_);
            inbound_cv_.wait(l, [&] { return inbound_closed_ || !inbound_.empty(); });
            if (inbound_closed_) return;
            item = std::move(inbound_.front());
            inbound_.pop_front();
            --inbound_count_;
            inbound_bytes_ -= item.second;
            if (inbound_.empty()) dropped = std::exchange(inbound_dropped_, 0);
        }
        WarnDropped(dropped);
        Dispatch(item.first);
    }
}

void BusClient::Dispatch(const InboundMessage& in) {
    try {
        const std::string& topic = in.topic;
        const HubMessage& message = *in.message;
        // Channels are chosen under the registry lock but offered without it: a busy channel may
        // take the whole offer time, and registering or unregistering must not wait for that.
        std::vector<std::shared_ptr<MessageChannel>> targets;
        std::vector<std::shared_ptr<std::function<void(const InboundMessage&)>>> handlers;
        std::unique_lock running(handlers_mu_);
        {
            std::lock_guard l(registry_mu_);
            for (auto& [name, reg] : registry_) {
                if (!Wants(reg, topic, message)) continue;
                if (reg.handler)
                    handlers.push_back(reg.handler);
                else
                    targets.push_back(reg.channel);
            }
        }
        for (const auto& handler : handlers) (*handler)(in);
        running.unlock();
        for (const auto& channel : targets) {
            // A channel unregistered meanwhile is closed by its owner; that is no busy reader.
            if (!channel->PushFor(in, timings_.channel_offer_timeout) && !channel->Closed())
                logx::Info("<MqttAd> Channel is not read for ", Seconds(timings_.channel_offer_timeout));
        }
    } catch (const std::exception& e) {
        logx::Error("<MqttAd> onMessage CRASHED with error :", e.what());
    }
}

Result<HubMessage> BusClient::SendRequest(const std::string& topic, const HubMessage& request,
                                          std::chrono::milliseconds timeout) {
    // Once stopping, nothing more is asked: the caller is on its way out.
    if (Stopping()) return Result<HubMessage>::Fail("stopped");
    const std::string name = NewUuid();
    // The answer is picked out on the dispatch thread: no thread of its own waits for it. It is
    // handed over under the client's lock, where a stop wakes the same wait.
    auto answer = std::make_shared<std::shared_ptr<const HubMessage>>();
    RegisterHandler(name, [this, answer, uid = request.uid](const InboundMessage& in) {
        if (in.message->correlation_id != uid) return;
        {
            std::lock_guard l(mu_);
            if (!*answer) *answer = in.message;
        }
        cv_.notify_all();
    });
    logx::Debug("<MqttAd> Response listener started");
    std::shared_ptr<const HubMessage> got;
    std::string err = PublishToTopic(topic, request);
    if (err.empty()) {
        bool stopped = false;
        {
            std::unique_lock l(mu_);
            cv_.wait_for(l, timeout, [&] { return stopping_ || *answer != nullptr; });
            got = *answer;
            stopped = stopping_;
        }
        if (!got && stopped) {
            err = "stopped";
        } else if (!got) {
            logx::Info("<MqttAd> No response from queue for ", Seconds(timeout), " seconds");
            err = "request timed out";
        }
    }
    UnregisterHandler(name);
    if (!got) return Result<HubMessage>::Fail(err);
    return *got;
}

}  // namespace lokmar::bus
