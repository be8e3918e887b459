/*
 * Runs a bus client against a broker and checks what it publishes, how incoming messages reach its
 * channels or its consumer, what it drops, and how it connects, reconnects and stops. A typical
 * test connects, subscribes, registers a MessageChannel, publishes from a RawPeer and pops the
 * result. Between the two lies a bounded queue whose dispatch offers each message to the channels
 * in name order, so a full channel delays those after it until the offer times out or the channel
 * is closed. Drops and failed attempts are checked through the log. Connection tests swap the
 * broker for an unused port, a broker started late, or a FakeBroker that knows only the opening
 * handshake.
 */
#include "bus/bus_client.h"

#include "base/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "util/json_limits.h"

#include "test_support.h"

namespace lokmar::bus {
namespace {

using namespace lokmar::test;

// An MQTT broker disconnects a client when another one connects with the same id. The shared
// default works because the tests here run one BusClient per broker; a test with two of them must
// pass different ids.
BusSettings SettingsFor(const std::string& uri, const std::string& id = "lokmar-test") {
    BusSettings s;
    s.uri = uri;
    s.client_id = id;
    return s;
}

TEST(BusClient, PublishesTheExactEnvelopeAtQos1) {
    Broker broker;
    RawPeer peer(broker.port());
    peer.Subscribe("pt:j1/mt:evt/#");
    BusClient bus(SettingsFor(broker.uri()), FastTimings());
    ASSERT_EQ(bus.Connect(), "");

    HubMessage msg = HubMessage::New("evt.lock.report", "door_lock", "str_map", Json{{"b", "2"}, {"a", "<&>"}});
    HubAddress addr;
    addr.msg_type = "evt";
    addr.resource_type = "dev";
    addr.resource_name = "zw";
    addr.resource_address = "1";
    addr.service_name = "door_lock";
    addr.service_address = "7_0";
    ASSERT_EQ(bus.Publish(addr, msg), "");
    ASSERT_TRUE(peer.WaitFor("pt:j1/mt:evt/#", 1));
    const auto got = peer.Received("pt:j1/mt:evt/#").at(0);
    EXPECT_EQ(got.topic, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0");
    EXPECT_EQ(got.payload, msg.Serialize());
    // Comparing with Serialize() only shows that nothing changed on the way. This literal pins the
    // format itself.
    EXPECT_NE(got.payload.find(R"("val":{"a":"\u003c\u0026\u003e","b":"2"})"), std::string::npos) << got.payload;
}

TEST(BusClient, DispatchesToInterestedChannelsOnly) {
    Broker broker;
    RawPeer peer(broker.port());
    BusClient bus(SettingsFor(broker.uri()), FastTimings());
    ASSERT_EQ(bus.Connect(), "");
    ASSERT_EQ(bus.Subscribe("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/#"), "");

    auto all = std::make_shared<MessageChannel>(10);
    auto locks = std::make_shared<MessageChannel>(10);
    auto reports = std::make_shared<MessageChannel>(10);
    bus.RegisterChannel("all", all);
    // A filter has to match in topic, service and message type, and "*" accepts any value. The +
    // stands for one topic level, here the message type.
    bus.RegisterChannel("locks", locks, ChannelFilter{"pt:j1/+/rt:dev/rn:zw/ad:1/sv:door_lock/#", "door_lock", "*"});
    // The topic fits the three messages below, but none has the type evt.lock.report, so this
    // channel must stay empty.
    bus.RegisterChannel("reports", reports, ChannelFilter{"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/#", "*", "evt.lock.report"});

    // Of the three messages, u1 fits "locks" in topic and service. u2 names the right service in
    // its payload but travels on a user_code topic, and the last has the right topic but no
    // service.
    peer.Publish("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0", R"({"type":"cmd.lock.set","serv":"door_lock","val_t":"bool","val":true,"uid":"u1"})");
    peer.Publish("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:user_code/ad:7_0", R"({"type":"cmd.lock.set","serv":"door_lock","val_t":"bool","val":true,"uid":"u2"})");
    peer.Publish("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0", "not json");

    std::vector<std::string> got_all;
    // The third entry has an empty uid: a payload that is not JSON is still delivered, as a
    // message without fields, to a channel registered without a filter.
    for (int i = 0; i < 3; ++i) {
        auto m = all->PopFor(5s);
        ASSERT_TRUE(m) << "message " << i;
        got_all.push_back(m->message->uid);
    }
    EXPECT_EQ(got_all, (std::vector<std::string>{"u1", "u2", ""}));  // arrival order kept

    auto lock_msg = locks->PopFor(2s);
    ASSERT_TRUE(lock_msg);
    EXPECT_EQ(lock_msg->message->uid, "u1");
    EXPECT_EQ(lock_msg->address.service_address, "7_0");
    EXPECT_TRUE(lock_msg->message->value.get<bool>());
    EXPECT_FALSE(locks->PopFor(300ms)) << "the user_code topic and the service-less payload do not match";
    EXPECT_FALSE(reports->PopFor(100ms));
}

// "a-busy" holds one message and comes before "b-reader" in name order. The first message fills
// it; the second waits there until the offer times out, is skipped for that channel with a log
// line, and only then reaches the reader.
TEST(BusClient, BusyChannelIsSkippedAndOthersStillServed) {
    Broker broker;
    RawPeer peer(broker.port());
    LogCapture log;
    BusClient bus(SettingsFor(broker.uri()), FastTimings());
    ASSERT_EQ(bus.Connect(), "");
    ASSERT_EQ(bus.Subscribe("test/#"), "");
    auto busy = std::make_shared<MessageChannel>(1);
    auto reader = std::make_shared<MessageChannel>(5);
    bus.RegisterChannel("a-busy", busy);
    bus.RegisterChannel("b-reader", reader);

    peer.Publish("test/a:1", R"({"uid":"first"})");
    peer.Publish("test/a:1", R"({"uid":"second"})");
    peer.Publish("bad//topic", "{}");
    // This topic falls under test/# and so reaches the client, which refuses it when it takes the
    // address apart. The reader must not see it.
    peer.Publish("test/a:1/b", R"({"uid":"bad-segment"})");

    ASSERT_TRUE(log.WaitFor("<MqttAd> Channel is not read for "));
    auto first = reader->PopFor(2s), second = reader->PopFor(2s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->message->uid, "first");
    EXPECT_EQ(second->message->uid, "second");
    // Still the first message: the skipped one neither replaced it nor was kept for later.
    EXPECT_EQ(busy->Size(), 1u);
    EXPECT_TRUE(log.WaitFor("<MqttAd> Error processing address :Incorrectly formatted address"));
    EXPECT_FALSE(reader->PopFor(300ms)) << "a topic outside the grammar is dropped";
}

// A hub message padded with a string value to exactly `bytes` long.
std::string MessageOfSize(const std::string& uid, std::size_t bytes) {
    const std::string head = R"({"type":"evt.x","uid":")" + uid + R"(","val_t":"string","val":")";
    const std::string tail = "\"}";
    // bytes must be at least the length of head and tail together. The subtraction is unsigned, so
    // a smaller value would wrap round to an enormous padding.
    return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
}

// A hub message whose one prop nests `levels` arrays, inside the envelope and props objects.
std::string MessageNested(const std::string& uid, std::size_t levels) {
    // The total depth is levels + 2, so kMaxDepth - 2 levels land exactly on the limit and
    // kMaxDepth - 1 levels go one over it.
    return R"({"type":"evt.x","uid":")" + uid + R"(","props":{"p":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
}

TEST(BusClient, TooLargeOrTooDeepMessageIsDroppedWithOneWarningAndTheClientGoesOn) {
    Broker broker;
    RawPeer peer(broker.port());
    LogCapture log;
    BusClient bus(SettingsFor(broker.uri()), FastTimings());
    ASSERT_EQ(bus.Connect(), "");
    ASSERT_EQ(bus.Subscribe("test/#"), "");
    auto ch = std::make_shared<MessageChannel>(10);
    bus.RegisterChannel("all", ch);

    struct Case {
        std::string topic;
        std::string payload;
        bool delivered;
    };
    // Each limit is tried at its last allowed value and one step beyond. The topics differ so that
    // a warning can be matched to its case.
    const Case cases[] = {
        // 60 KB that would take 30,000 stack frames to write back out.
        {"test/deep:1", MessageNested("deep", 30000), false},
        {"test/depth-over:1", MessageNested("depth-over", json::kMaxDepth - 1), false},
        {"test/depth-at:1", MessageNested("depth-at", json::kMaxDepth - 2), true},
        {"test/big:1", MessageOfSize("big", json::kMaxMessageBytes + 1), false},
        {"test/size-at:1", MessageOfSize("size-at", json::kMaxMessageBytes), true},
    };
    // Confirms the builder's arithmetic before the client is judged by it: the second case is one
    // level too deep and the third sits on the limit.
    ASSERT_EQ(json::NestingDepth(cases[1].payload), json::kMaxDepth + 1);
    ASSERT_EQ(json::NestingDepth(cases[2].payload), json::kMaxDepth);
    for (const Case& c : cases) peer.Publish(c.topic, c.payload);
    peer.Publish("test/normal:1", R"({"type":"evt.x","uid":"normal"})");

    std::vector<std::string> got;
    // "normal" is published last and order is kept, so once it arrives the fate of the earlier
    // messages is settled and no extra wait is needed.
    while (got.empty() || got.back() != "normal") {
        auto m = ch->PopFor(10s);
        ASSERT_TRUE(m) << "still running and delivering after " << got.size() << " messages";
        got.push_back(m->message->uid);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"depth-at", "size-at", "normal"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        std::size_t warnings = 0;
        for (const auto& line : log.Lines())
            if (line.find("dropped") != std::string::npos && line.find(c.topic) != std::string::npos) ++warnings;
        // Exactly one warning per dropped message: none would hide the loss, and more would let a
        // sender of bad messages fill the log.
        EXPECT_EQ(warnings, c.delivered ? 0u : 1u);
    }
}

TEST(BusClient, RegistryStaysOpenWhileADispatchWaitsForABusyChannel) {
    Broker broker;
    RawPeer peer(broker.port());
    LogCapture log;
    Timings t = FastTimings();
    t.channel_offer_timeout = 120s;  // far longer than any wait below
    BusClient bus(SettingsFor(broker.uri()), t);
    ASSERT_EQ(bus.Connect(), "");
    ASSERT_EQ(bus.Subscribe("test/#"), "");
    auto seen = std::make_shared<MessageChannel>(5);
    auto busy = std::make_shared<MessageChannel>(1);
    ASSERT_TRUE(busy->TryPush(InboundMessage{}));  // full, and nobody reads it
    // Channels are offered in name order: once "a-seen" has the message, the dispatch has moved on
    // to the full "b-busy" and waits there.
    bus.RegisterChannel("a-seen", seen);
    bus.RegisterChannel("b-busy", busy);

    peer.Publish("test/a:1", R"({"uid":"first"})");
    ASSERT_TRUE(seen->PopFor(5s));
    auto other = std::make_shared<MessageChannel>(5);
    // The registry calls run on their own thread so that a blocked registry shows up as a failed
    // check and not as a test that hangs.
    auto registry_work = std::async(std::launch::async, [&] {
        bus.UnregisterChannel("a-seen");
        bus.RegisterChannel("c-other", other);
    });
    // 20 s is well below the 120 s offer timeout, so finishing in time means the calls did not
    // have to wait for the dispatch to give up.
    const bool done = registry_work.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(done) << "registry blocked behind the waiting dispatch";
    EXPECT_FALSE(log.Contains("<MqttAd> Channel is not read for ")) << "the dispatch was still waiting";

    // Closing the busy channel ends the wait; the next message reaches the new channel only.
    busy->Close();
    // The future is waited for only after Close has released the dispatch, so this returns even in
    // a run where the registry was blocked. It also makes sure "c-other" is registered before the
    // next message is published.
    registry_work.wait();
    peer.Publish("test/a:1", R"({"uid":"second"})");
    auto m = other->PopFor(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message->uid, "second");
    EXPECT_FALSE(seen->PopFor(200ms)) << "an unregistered channel gets nothing more";
}

TEST(BusClient, FloodWhileTheDispatchWaitsIsBoundedAndCountedThenTheClientGoesOn) {
    Broker broker;
    RawPeer peer(broker.port());
    LogCapture log;
    Timings t = FastTimings();
    // Keeps the dispatch waiting on "b-busy" through the whole flood, so the queue can only fill
    // until the test closes that channel.
    t.channel_offer_timeout = 120s;
    BusClient bus(SettingsFor(broker.uri()), t);
    ASSERT_EQ(bus.Connect(), "");
    ASSERT_EQ(bus.Subscribe("test/#"), "");
    auto seen = std::make_shared<MessageChannel>(5000);
    auto busy = std::make_shared<MessageChannel>(1);
    ASSERT_TRUE(busy->TryPush(InboundMessage{}));
    bus.RegisterChannel("a-seen", seen);
    bus.RegisterChannel("b-busy", busy);
    peer.Publish("test/a:1", R"({"uid":"first"})");
    ASSERT_TRUE(seen->PopFor(5s));  // the dispatch now waits on the full channel

    // A local process floods the bus meanwhile: what waits is bounded, the rest is dropped.
    const std::size_t flood = BusClient::kMaxQueuedMessages + 300;
    for (std::size_t i = 0; i < flood; ++i) peer.Publish("test/a:1", R"({"uid":"flood"})");
    ASSERT_TRUE(log.WaitFor("dropped: more than ", 20s));
    busy->Close();  // ends the wait

    // One warning when dropping starts, one count when the queue has drained; more of the flood
    // may still be on its way from the broker when the wait ends, and is delivered.
    auto logged = [&] {
        // Reads the whole log afresh on each call, so the figures are totals and must not be added
        // up between calls. The number is cut out from just before the found text: in "x 300
        // messages dropped" the match starts at 6, the search back from 4 finds the space at 1,
        // and stoul reads 300 from position 2.
        std::size_t warnings = 0, dropped = 0;
        for (const auto& line : log.Lines()) {
            if (line.find("dropped: more than ") != std::string::npos) ++warnings;
            if (auto at = line.find("messages dropped while the queue was full"); at != std::string::npos)
                dropped += std::stoul(line.substr(line.rfind(' ', at - 2) + 1));
        }
        return std::pair{warnings, dropped};
    };
    std::size_t delivered = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Each flood message ends up either popped from the channel or in the logged count, so the
    // loop ends when the two add up to the flood. The deadline turns a client that has stopped
    // delivering into a failure.
    while (delivered + logged().second < flood) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the client stopped delivering after " << delivered << " flood messages";
        if (seen->PopFor(100ms)) ++delivered;
    }
    const auto [warnings, dropped] = logged();
    EXPECT_EQ(warnings, 1u);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(delivered + dropped, flood);

    // The flood is over and accounted for: the client goes on.
    peer.Publish("test/a:1", R"({"uid":"after"})");
    // The flood is fully accounted for, so the next message in the channel has to be this one.
    const auto after = seen->PopFor(20s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->message->uid, "after");
}

TEST(BusClient, TheConsumerGetsEveryMessageInOrderOnItsOwnThreadBoundedWhileItIsBusy) {
    Broker broker;
    RawPeer peer(broker.port());
    LogCapture log;
    BusClient bus(SettingsFor(broker.uri()), FastTimings());
    ASSERT_EQ(bus.Connect(), "");
    ASSERT_EQ(bus.Subscribe("pt:j1/mt:evt/#"), "");
    // The consumer's thread, held busy until the test runs what was handed to it.
    std::mutex mu;
    // Filled from the bus client's side and emptied by the test, hence the mutex. handled needs
    // none, because it is written only while run_posted runs on the test's own thread.
    std::vector<std::function<void()>> posted;
    std::vector<std::string> handled;  // uid and service address, in order
    // The first function hands work over to the consumer's thread and the second handles one
    // message there. This test only collects the work, which is how it plays a consumer that is
    // busy.
    bus.SetConsumer(
        [&](std::function<void()> fn) {
            std::lock_guard l(mu);
            posted.push_back(std::move(fn));
        },
        [&](const InboundMessage& in) { handled.push_back(in.message->uid + "@" + in.address.service_address); });
    auto router = std::make_shared<MessageChannel>(5000);  // a channel beside it still gets everything
    bus.RegisterChannel("router", router);
    // The pending work is swapped out under the lock and run outside it, so the client can go on
    // posting while the handlers run. The result is the number of functions run, one for each
    // message.
    auto run_posted = [&] {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard l(mu);
            now.swap(posted);
        }
        for (auto& fn : now) fn();
        return now.size();
    };
    const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0";
    peer.Publish(topic, R"({"uid":"one"})");
    peer.Publish(topic, R"({"uid":"two"})");
    // Refused for its address before it is handed over, so three functions and not four are
    // expected below.
    peer.Publish("pt:j1/mt:evt/no-address", R"({"uid":"bad"})");  // refused, as for the channels
    peer.Publish(topic, R"({"uid":"three"})");
    for (const char* uid : {"one", "two", "three"}) {
        const auto in = router->PopFor(5s);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->message->uid, uid);
    }
    EXPECT_TRUE(handled.empty()) << "handled only on the consumer's thread";
    EXPECT_EQ(run_posted(), 3u);
    EXPECT_EQ(handled, (std::vector<std::string>{"one@7_0", "two@7_0", "three@7_0"}));

    // A flood while the consumer is busy: what waits for it is bounded, the rest dropped and counted.
    bus.UnregisterChannel("router");
    const std::size_t flood = BusClient::kMaxQueuedMessages + 300;
    for (std::size_t i = 0; i < flood; ++i) peer.Publish(topic, R"({"uid":"flood"})");
    ASSERT_TRUE(log.WaitFor("dropped: more than ", 20s));
    {
        std::lock_guard l(mu);
        // Exactly the bound, since nothing has been run yet: work counts against the limit from
        // the moment it is posted until it has run.
        EXPECT_EQ(posted.size(), BusClient::kMaxQueuedMessages);
    }
    std::size_t delivered = 0, dropped = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (delivered + dropped < flood) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << delivered << " delivered, " << dropped << " dropped";
        delivered += run_posted();
        // Reset on each round because the log is read again from its beginning; adding to the old
        // value would count the same lines twice.
        dropped = 0;
        for (const auto& line : log.Lines())
            if (auto at = line.find("messages dropped while the queue was full"); at != std::string::npos)
                dropped += std::stoul(line.substr(line.rfind(' ', at - 2) + 1));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(log.Count("dropped: more than "), 1u);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(delivered + dropped, flood);

    // Once cleared, the consumer gets nothing more, and the client goes on for the channels.
    bus.ClearConsumer();
    bus.RegisterChannel("router", router);
    peer.Publish(topic, R"({"uid":"after"})");
    const auto after = router->PopFor(20s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->message->uid, "after");
    // No work was posted for "after" although the router got it, so clearing the consumer does not
    // disturb the channels.
    EXPECT_EQ(run_posted(), 0u);
}

// Covers the two stages of connecting. Connect tries a fixed number of times and returns an error;
// after that the client keeps trying in the background and subscribes to what was asked for in
// between.
TEST(BusClient, StartupScheduleThenBackgroundReconnectSubscribesWhatWasAskedMeanwhile) {
    const int port = FreeLoopbackPort();
    LogCapture log;
    Timings t = FastTimings();
    t.connect_attempts = 3;
    BusClient bus(SettingsFor("tcp://127.0.0.1:" + std::to_string(port)), t);
    EXPECT_NE(bus.Connect(), "");
    // The announced waits are the squares of the attempt number: 1, 4 and 9 for three attempts.
    for (int n : {1, 4, 9})
        EXPECT_TRUE(log.Contains("<MqttAd> Connection failed , retrying after " + std::to_string(n) + " sec.... ")) << n;
    EXPECT_FALSE(bus.IsConnected());

    // The call reports an error but the topic is remembered. The message that arrives at the end
    // of the test depends on it, as Subscribe is not called again.
    EXPECT_EQ(bus.Subscribe("late/a:1"), "not connected");
    EXPECT_TRUE(log.Contains("<MqttAd> Can't subscribe. Error :not connected"));
    auto ch = std::make_shared<MessageChannel>(5);
    bus.RegisterChannel("late", ch);

    // The broker appears only now, on the port the client keeps trying.
    class LateBroker {
    public:
        // The child becomes the broker. If exec fails it leaves through _exit, which skips the
        // clean-up code the child inherited from the test process; in that case the wait for the
        // connection below fails.
        explicit LateBroker(int port) : dir_(), pid_(-1) {
            WriteText(dir_ / "m.conf", "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n");
            pid_ = fork();
            if (pid_ == 0) {
                execlp("mosquitto", "mosquitto", "-c", (dir_ / "m.conf").c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
        }
        ~LateBroker() {
            // The broker is stopped and reaped in the destructor body, before the members go. Its
            // configuration directory therefore outlives it, and no zombie process stays behind.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    private:
        TempDir dir_;
        pid_t pid_;
    } late(port);

    ASSERT_TRUE(WaitUntil([&] { return bus.IsConnected(); }, 10s));
    EXPECT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker ."));
    RawPeer peer(port);
    // The renewed subscription may still be on its way: publish until it arrives.
    ASSERT_TRUE(WaitUntil([&] {
        peer.Publish("late/a:1", R"({"uid":"x"})");
        return ch->PopFor(100ms).has_value();
    }));
}

// Two subscriptions are made, one exact and one with a wildcard, so that a client renewing only
// one of them fails. Neither is asked for again after the restart.
TEST(BusClient, RenewsSubscriptionsAfterTheBrokerRestarts) {
    Broker broker;
    LogCapture log;
    BusClient bus(SettingsFor(broker.uri()), FastTimings());
    ASSERT_EQ(bus.Connect(), "");
    ASSERT_EQ(bus.Subscribe("a/x:1"), "");
    ASSERT_EQ(bus.Subscribe("b/#"), "");
    auto ch = std::make_shared<MessageChannel>(10);
    bus.RegisterChannel("ch", ch);

    broker.Stop();
    ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker . Error : "));
    EXPECT_FALSE(bus.IsConnected());
    broker.Start();
    ASSERT_TRUE(WaitUntil([&] { return bus.IsConnected(); }, 10s));

    RawPeer peer(broker.port());
    for (const std::string topic : {"a/x:1", "b/y:2"}) {
        EXPECT_TRUE(WaitUntil([&] {
            peer.Publish(topic, R"({"type":"t"})");
            auto m = ch->PopFor(100ms);
            // The repeated publishing can leave extra messages of the first topic in the channel.
            // Comparing the topic skips them instead of taking one for the second topic's message.
            return m && m->topic == topic;
        })) << topic;
    }
}

TEST(BusClient, SynchronousRequestMatchesTheAnswerByCorrelationId) {
    Broker broker;
    RawPeer hub(broker.port());
    hub.Subscribe("pt:j1/mt:cmd/rt:app/rn:core/ad:1");
    // The far side answers on the topic named in resp_to, first with a stray message.
    hub.OnMessage([&](const RawMessage& m) {
        // Only requests are answered. The answer goes to the topic the request names in
        // response_to and is matched by carrying the request's uid as its corid.
        if (m.topic != "pt:j1/mt:cmd/rt:app/rn:core/ad:1") return;
        const auto req = HubMessage::FromBytes(m.payload);
        // Sent first on purpose: the waiting request has to pass over a message with a foreign
        // corid instead of taking the first thing that arrives.
        hub.Publish(req.response_to, R"({"type":"evt.x","corid":"someone-else"})");
        hub.Publish(req.response_to, R"({"type":"evt.answer","val_t":"string","val":"ok","corid":")" + req.uid + "\"}");
    });
    BusClient bus(SettingsFor(broker.uri()), FastTimings());
    ASSERT_EQ(bus.Connect(), "");
    // The caller must subscribe to the answer topic itself, since SendRequest does not do it. The
    // second request below shows what follows otherwise: it ends in a time-out.
    ASSERT_EQ(bus.Subscribe("pt:j1/mt:rsp/rt:app/rn:me/ad:1"), "");

    HubMessage req = HubMessage::New("cmd.x", "core", "null", nullptr);
    req.response_to = "pt:j1/mt:rsp/rt:app/rn:me/ad:1";
    auto answer = bus.SendRequest("pt:j1/mt:cmd/rt:app/rn:core/ad:1", req, 3s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->type, "evt.answer");
    EXPECT_EQ(answer->value, "ok");

    // An answer on a topic the client never subscribed to is never seen.
    LogCapture log;
    HubMessage lost = HubMessage::New("cmd.x", "core", "null", nullptr);
    lost.response_to = "pt:j1/mt:rsp/rt:app/rn:nobody/ad:1";
    const auto unanswered = bus.SendRequest("pt:j1/mt:cmd/rt:app/rn:core/ad:1", lost, 500ms);
    EXPECT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), "request timed out");
    EXPECT_TRUE(log.Contains("<MqttAd> No response from queue for "));
}

// A stop wakes every request that waits for its answer, at once and with its own error; a request
// asked for once the stop has begun does not wait at all.
TEST(BusClient, AStopEndsEveryWaitingRequestAtOnce) {
    Broker broker;
    RawPeer hub(broker.port());
    hub.Subscribe("pt:j1/mt:cmd/rt:app/rn:core/ad:1");  // hears every request, answers none
    BusClient bus(SettingsFor(broker.uri()), FastTimings());
    ASSERT_EQ(bus.Connect(), "");
    LogCapture log;
    auto ask = [&] {
        return bus.SendRequest("pt:j1/mt:cmd/rt:app/rn:core/ad:1", HubMessage::New("cmd.x", "core", "null", nullptr), 30s);
    };
    std::vector<std::future<Result<HubMessage>>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, ask));
    // Once the hub has heard the three requests they have really been sent, so the interrupt meets
    // them waiting and not on their way out.
    ASSERT_TRUE(hub.WaitFor("pt:j1/mt:cmd/rt:app/rn:core/ad:1", 3));
    EXPECT_FALSE(bus.Stopping());

    bus.Interrupt();
    EXPECT_TRUE(bus.Stopping());
    // Asked for after the interrupt, this fourth request must come back with the same error as the
    // three that were already waiting.
    waiting.push_back(std::async(std::launch::async, ask));
    for (auto& w : waiting) {
        // Far below the requests' own 30 s: only the stop can have ended them by then.
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "a request still waits after the stop";
        const auto got = w.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "stopped");
    }
    EXPECT_FALSE(log.Contains("<MqttAd> No response from queue for ")) << "a stop is no time-out";
}

// A broker stand-in that speaks just enough MQTT to refuse 3.1.1 and accept 3.1, or to never answer.
class FakeBroker {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns; the system holds the connection until Serve accepts it.
    explicit FakeBroker(bool answer) : answer_(answer) {
        fd_ = BindLoopback(&port_);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeBroker() {
        // The flag and the shutdown come before the join, because Serve may be blocked in accept
        // and has to be woken to end. clients_ has no lock, so it is read here only after the
        // thread is gone.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : clients_) ::close(c);
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, since Serve may still be adding to the list.
    std::vector<int> levels() {
        std::lock_guard l(mu_);
        return levels_;
    }

private:
    // Serves one client at a time and reads a single packet from each, which is enough for a
    // client that has only to open its session.
    void Serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Accepted sockets stay open until the destructor. In the silent case the client
            // therefore sees a live connection without an answer and has to run into its own
            // timeout.
            clients_.push_back(c);
            unsigned char buf[256];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // Fixed header, remaining length (short), then the protocol name and level.
            if (n < 2 || !answer_) continue;
            // The name's length is in bytes 2 and 3 and the name starts at byte 4, so the level
            // follows at 4 + name_len. For MQTT 3.1.1 the name "MQTT" has 4 bytes and byte 8 holds
            // level 4; for 3.1 the name "MQIsdp" has 6 and byte 10 holds level 3.
            const int name_len = (buf[2] << 8) | buf[3];
            const int level = buf[4 + name_len];
            {
                std::lock_guard l(mu_);
                levels_.push_back(level);
            }
            // The last byte is the return code: 1 refuses the protocol version, which is sent for
            // level 4, and 0 accepts, which is sent for other levels.
            const unsigned char connack[] = {0x20, 0x02, 0x00, static_cast<unsigned char>(level == 4 ? 0x01 : 0x00)};
            (void)!::send(c, connack, sizeof connack, 0);
        }
    }
    // When false, Serve accepts and reads but neither records a level nor replies.
    bool answer_;
    int fd_, port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> clients_;
    // Guards levels_, which the serving thread writes while the test may be reading it.
    std::mutex mu_;
    std::vector<int> levels_;
};

TEST(BusClient, EveryFailedConnectionLogsItsReasonAndTheBrokersAddressAndTheStatusCarriesIt) {
    // The first address is well formed and fails because nothing listens there. The others fail on
    // the port text itself: 0, a number above 65535, a negative one, and digits followed by a
    // letter, which must not be read as 1883.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort()), "Connection refused"},
        {"tcp://127.0.0.1:0", "invalid broker port: 0"},
        {"tcp://127.0.0.1:70000", "invalid broker port: 70000"},
        {"tcp://127.0.0.1:-1", "invalid broker port: -1"},
        {"tcp://127.0.0.1:1883x", "invalid broker port: 1883x"},
    };
    for (const auto& [uri, reason] : cases) {
        LogCapture log;
        Timings t = FastTimings();
        t.connect_attempts = 2;
        BusClient bus(SettingsFor(uri), t);
        EXPECT_NE(bus.Connect(), "") << uri;
        // The retry lines stay as they are; each failure also has a line of its own.
        EXPECT_EQ(log.Count("<MqttAd> Connection failed , retrying after "), 2u) << uri;
        std::size_t explained = 0;
        // Each comparison adds 0 or 1, so this counts the lines that hold both the broker's
        // address and the reason. Two attempts must give at least two of them.
        for (const auto& line : log.Lines())
            explained += line.find("<MqttAd> Can't connect to the broker at " + uri + ": ") != std::string::npos &&
                         line.find(reason) != std::string::npos;
        EXPECT_GE(explained, 2u) << uri;
        // The status line is shared by the whole process and keeps the latest state, so each round
        // looks for its own reason, and the successful connection below has to replace the last
        // failure.
        EXPECT_NE(svc::Service().StatusLine().find(reason), std::string::npos) << svc::Service().StatusLine();
    }
    // Once a broker answers, the status says so again.
    Broker broker;
    BusClient bus(SettingsFor(broker.uri()), FastTimings());
    ASSERT_EQ(bus.Connect(), "");
    EXPECT_NE(svc::Service().StatusLine().find("Connected to the broker at " + broker.uri()), std::string::npos)
        << svc::Service().StatusLine();
}

TEST(BusClient, FallsBackToTheOlderProtocolWhenTheBrokerRefusesTheVersion) {
    FakeBroker fake(true);
    BusClient bus(SettingsFor("tcp://127.0.0.1:" + std::to_string(fake.port())), FastTimings());
    EXPECT_EQ(bus.Connect(), "");
    // A single Connect call tries level 4, is refused, and succeeds with level 3. The order
    // matters: the newer version is offered first.
    EXPECT_EQ(fake.levels(), (std::vector<int>{4, 3}));
}

TEST(BusClient, AttemptWithoutConnackTimesOut) {
    FakeBroker silent(false);
    Timings t = FastTimings();
    t.connect_attempts = 2;
    t.connect_timeout = 200ms;
    BusClient bus(SettingsFor("tcp://127.0.0.1:" + std::to_string(silent.port())), t);
    // The fake broker accepts the connection, so only the 200 ms limit on the missing reply can
    // end an attempt. The error of the failed attempts is what Connect returns.
    EXPECT_EQ(bus.Connect(), "connect timed out");
}

TEST(BusClient, StopEndsAConnectInProgress) {
    Timings t;  // the shipped schedule: minutes of retrying
    BusClient bus(SettingsFor("tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort())), t);
    // Connect blocks its caller, so the stop has to come from another thread. The 200 ms give
    // Connect time to fail at the unused port and settle into its retrying, which Stop must cut
    // short.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        bus.Stop();
    });
    // The result is "stopped" and not the last connection error, so a caller can tell a shutdown
    // from a broker that cannot be reached.
    EXPECT_EQ(bus.Connect(), "stopped");
    stopper.join();
}

}  // namespace
}  // namespace lokmar::bus
