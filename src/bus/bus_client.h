#pragma once
// The hub bus client: one MQTT connection to the hub's broker, driven by a network thread of its
// own; inbound messages are handed one at a time, in arrival order, to registered channels.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "bus/hub_address.h"
#include "bus/hub_message.h"
#include "util/bounded_queue.h"
#include "util/result.h"
#include "util/timings.h"

struct mosquitto;
struct mosquitto_message;

namespace lokmar::bus {

struct ChannelFilter {
    std::string topic;    // a topic pattern
    std::string service;  // "*" matches any
    std::string type;     // "*" matches any
};

struct InboundMessage {
    std::string topic;
    HubAddress address;
    std::shared_ptr<const HubMessage> message;  // shared by every channel that got it: read-only
};

using MessageChannel = BoundedQueue<InboundMessage>;

struct BusSettings {
    std::string uri;  // tcp://host:port
    std::string client_id;
    std::string username;
    std::string password;
    bool clean_session = true;
    int subscribe_qos = 1;
    int publish_qos = 1;
};

class BusClient {
public:
    // What may wait for the dispatch: any local process can publish faster than the handlers go,
    // and what arrives beyond this is dropped.
    static constexpr std::size_t kMaxQueuedMessages = 1000;
    static constexpr std::size_t kMaxQueuedBytes = 16u << 20;

    explicit BusClient(BusSettings settings, const Timings& timings = Timings::Production());
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // Up to the configured number of attempts with growing pauses. On final failure the client goes
    // on reconnecting in the background. Returns an error text, empty on success.
    [[nodiscard]] Error Connect();
    bool IsConnected() const;

    // Returns an error text, empty on success; a failure is logged here already. A topic asked for
    // while not connected is subscribed on the next connection. Once stopping: "stopped", unlogged.
    Error Subscribe(const std::string& topic);

    void RegisterChannel(const std::string& name, std::shared_ptr<MessageChannel> channel,
                         std::optional<ChannelFilter> filter = std::nullopt);
    void UnregisterChannel(const std::string& name);
    // A handler run on the client's dispatch thread for each message the filter lets through, in
    // arrival order, without a queue or a thread of its owner's: it must return quickly. Once
    // UnregisterHandler has returned, it runs no more (unless called from the handler itself).
    void RegisterHandler(const std::string& name, std::function<void(const InboundMessage&)> handler,
                         std::optional<ChannelFilter> filter = std::nullopt);
    void UnregisterHandler(const std::string& name);

    // The one consumer that takes every message without a channel or a thread of the client's in
    // between: `post` hands work to the consumer's own thread without waiting, and `handle` runs
    // there, in arrival order. At most kMaxQueuedMessages / kMaxQueuedBytes wait for it; beyond
    // that messages are dropped for it, counted and warned about as for the channels.
    void SetConsumer(std::function<void(std::function<void()>)> post, std::function<void(const InboundMessage&)> handle);
    // No more messages for the consumer; those already handed to its thread are still handled.
    void ClearConsumer();

    // Hands the message to the network thread; returns an error only when the message cannot be
    // encoded or the topic cannot carry it (empty, or holding a wildcard).
    [[nodiscard]] Error Publish(const HubAddress& address, const HubMessage& message);
    [[nodiscard]] Error PublishToTopic(const std::string& topic, const HubMessage& message);

    // Publishes `request` and waits for the message whose corid is its uid. The answer must come on
    // a topic this client is subscribed to. A stop ends the wait at once with the error "stopped".
    Result<HubMessage> SendRequest(const std::string& topic, const HubMessage& request, std::chrono::milliseconds timeout);

    // Disconnects and ends the client's threads; a Connect in progress returns.
    void Stop();
    // Starts stopping without waiting for it (safe from any thread); Stop() finishes the job.
    void Interrupt();
    // Sleeps unless the client is stopping; false when it is.
    bool SleepUnlessStopped(std::chrono::milliseconds d);
    // True once a stop has begun: whatever waited on the bus has been woken.
    bool Stopping() const;

private:
    enum class Mode { Idle, Auto };

    void NetworkLoop();
    [[nodiscard]] Error AttemptConnect();
    [[nodiscard]] Error RunWhileConnected();
    struct Consumer {
        std::function<void(std::function<void()>)> post;
        std::function<void(const InboundMessage&)> handle;
        std::mutex mu;
        std::size_t count = 0, bytes = 0;  // handed over and not yet handled
        std::size_t dropped = 0;           // since it last had nothing waiting
    };

    void DispatchLoop();
    void Dispatch(const InboundMessage& in);
    static void OfferToConsumer(const std::shared_ptr<Consumer>& consumer, const InboundMessage& in, std::size_t size);
    void ResubscribeLocked();

    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);

    const BusSettings settings_;
    const Timings timings_;
    std::string host_;
    int port_ = 1883;
    std::string uri_error_;
    mosquitto* mosq_ = nullptr;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool connected_ = false;
    Mode mode_ = Mode::Idle;
    bool attempt_requested_ = false;
    std::uint64_t attempts_done_ = 0;
    std::string attempt_error_;
    int connack_rc_ = -1;
    std::map<std::string, int> remembered_;  // topic -> QoS, renewed on every connection
    std::set<int> resubscribe_mids_;
    std::map<int, int> suback_;  // mid -> first granted QoS, for the subscriber waiting on it
    std::set<int> abandoned_mids_;

    std::mutex subscribe_mu_;

    std::mutex registry_mu_;
    struct Registered {
        std::shared_ptr<MessageChannel> channel;  // or a handler
        std::optional<ChannelFilter> filter;
        std::shared_ptr<std::function<void(const InboundMessage&)>> handler;
    };
    std::mutex handlers_mu_;  // held while handlers run, so that unregistering can wait for them
    std::map<std::string, Registered> registry_;
    static bool Wants(const Registered& reg, const std::string& topic, const HubMessage& message);
    std::mutex consumer_mu_;
    std::shared_ptr<Consumer> consumer_;  // under consumer_mu_

    std::mutex inbound_mu_;
    std::condition_variable inbound_cv_;
    std::deque<std::pair<InboundMessage, std::size_t>> inbound_;  // with the payload's size
    std::size_t inbound_count_ = 0;
    std::size_t inbound_bytes_ = 0;
    std::size_t inbound_dropped_ = 0;  // since the queue was last empty
    bool inbound_closed_ = false;

    std::thread network_thread_;
    std::thread dispatch_thread_;
};

}  // namespace lokmar::bus
