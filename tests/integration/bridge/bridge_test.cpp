/*
 * Drives one bridge handler against a shard server, an HTTP service and a hub peer that the test
 * controls, then checks the wire, the files system.json and list.json, and the log. Timings are
 * set before Make(), which is followed by Init() to connect and by Start() where a ticker is
 * wanted. Much of the work happens on other threads, so the tests wait for a connection, a frame
 * or a log line before reading what follows from it. A long period given to Start() keeps poll
 * ticks out of tests that look at another cause.
 */
#include "bridge/lokmar_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cloud/cloud_message.h"
#include "bridge_fixture.h"

namespace lokmar::bridge {
namespace {

using namespace lokmar::test;

using BridgeTest = BridgeFixture;

// With nothing stored, each step needs the one before: the hub's ids go into the key request, and
// ids and key together go into the headers of the socket handshake. The shard address is fetched
// between the key request and the handshake, which accounts for exactly two HTTP requests.
TEST_F(BridgeTest, FirstStartLearnsIdentityKeyAndShardAndConnectsWithTheHeaders) {
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    EXPECT_TRUE(peer().socket().IsConnected);
    EXPECT_EQ(lifecycle_.ConnectionState(), "CONNECTED");

    const auto requests = http_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The ids hold a space and an ampersand on purpose. Sent raw, "site&1" would end the siteid
    // value at "site" and start another query parameter.
    EXPECT_EQ(requests[0].target, "/hub/getKey?hubid=hub%201&siteid=site%261") << "ids are percent-encoded";
    EXPECT_FALSE(requests[0].Has("Auth"));
    EXPECT_EQ(requests[1].target, "/hub/getShardUrl");
    // Two different keys are in play: the shard address request authenticates with the configured
    // key, while the handshake below carries the key that getKey has just returned.
    EXPECT_EQ(requests[1].Header("Auth"), "configured-key");

    const WsHandshake hs = shard_.Handshakes().at(0);
    EXPECT_EQ(hs.Header("Auth"), "hub-key-1");
    // Headers carry the ids as they are. The percent-encoding belongs to the query string alone,
    // so "hub 1" must not arrive here as "hub%201".
    EXPECT_EQ(hs.Header("Hubid"), "hub 1");
    EXPECT_EQ(hs.Header("Siteid"), "site&1");

    EXPECT_EQ(StoreFile("system.json"),
              "{\n\t\"address\": \"\",\n\t\"id\": \"\",\n\t\"security_key\": \"hub-key-1\",\n\t\"mac\": \"\",\n"
              "\t\"hubid\": \"hub 1\",\n\t\"siteid\": \"site\\u00261\"\n}");
    // The structure starts zeroed, so if stat fails the mode reads as 0 and the expectation below
    // fails. The mask then removes the file type bits and leaves the permissions, which must let
    // only the owner read the stored key.
    struct stat st {};
    stat((store_dir_ / "data/db/Requests/system.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(LogHas("HubInfo loaded successfully"));
    EXPECT_TRUE(LogHas("ShardUrl: " + shard_.Url()));
    ExpectNoSecretsLogged();
}

// A record that already holds ids and key makes both the hub query and getKey unnecessary. The
// shard address is not part of the record, so that one request remains, and the handshake must use
// the stored values.
TEST_F(BridgeTest, StoredIdentityAndKeySkipTheirRequests) {
    StoreSystem(R"({"address":"","id":"","security_key":"stored-key","mac":"aa","hubid":"h9","siteid":"s9"})");
    std::atomic<int> diagnostics_asked{0};
    hub_.OnMessage([&](const RawMessage& m) {
        if (m.topic == "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1") ++diagnostics_asked;
    });
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    EXPECT_EQ(diagnostics_asked, 0);
    ASSERT_EQ(http_.Requests().size(), 1u);
    EXPECT_EQ(http_.Requests()[0].target, "/hub/getShardUrl");
    const WsHandshake hs = shard_.Handshakes().at(0);
    EXPECT_EQ(hs.Header("Auth"), "stored-key");
    EXPECT_EQ(hs.Header("Hubid"), "h9");
    EXPECT_EQ(hs.Header("Siteid"), "s9");
}

// The delay runs on from the key phase into the address phase. Three unusable key answers give 1,
// 2 and 4 s, then two 503 answers give 8 and 16 s; a reset between the phases would show as a
// second 1 s. The missing hub information adds no sleep line, and the key request still goes out
// with empty ids.
TEST_F(BridgeTest, BackOffDoublesAcrossBothPhases) {
    serve_diagnostics_ = false;
    timings_.hub_info_attempts = 1;
    // A key counts only with status 200 and a body that is not empty: the 201 has a body and the
    // third answer has the right status, yet both lead to another attempt.
    http_.Route("/hub/getKey", {{500, ""}, {201, "not-a-key"}, {200, ""}, {200, "hub-key-1"}});
    http_.Route("/hub/getShardUrl", {{503, ""}, {503, ""}, {200, shard_.Url()}});
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    std::vector<std::string> sleeps;
    for (const auto& line : log_.Lines())
        if (line.rfind("Sleeping for ", 0) == 0) sleeps.push_back(line);
    // Comparing the whole list also catches an extra or a missing delay, which looking for single
    // lines would let through.
    EXPECT_EQ(sleeps, (std::vector<std::string>{"Sleeping for 1 s", "Sleeping for 2 s", "Sleeping for 4 s",
                                                "Sleeping for 8 s", "Sleeping for 16 s"}));
    EXPECT_TRUE(LogHas("The app failed to load HubInfo"));
    EXPECT_TRUE(LogHas("GetShardUrl: Status code does not equal 200"));
    EXPECT_TRUE(LogHas("<flh> RegApi Code: 201"));
    EXPECT_EQ(http_.Requests()[0].target, "/hub/getKey?hubid=&siteid=") << "empty ids stay empty";
    ExpectNoSecretsLogged();
}

// The stalled route accepts the request but gives no answer, so only the total time-out of 300 ms
// can end the attempt. Giving up has to count as a failed attempt that is retried, not as the end
// of Init().
TEST_F(BridgeTest, CloudServiceThatNeverAnswersIsGivenUpAndRetried) {
    timings_.http_total_timeout = 300ms;
    StoreSystem(R"({"security_key":"stored-key","hubid":"h","siteid":"s"})");
    http_.Stall("/hub/getShardUrl");
    Make();
    // Init() does not return until it has a shard address, so it runs on its own thread while the
    // test waits for the failure and then changes the route.
    std::thread init([&] { handler_->Init(); });
    ASSERT_TRUE(log_.WaitFor("Can't obtain shard url . Err: "));
    EXPECT_TRUE(log_.WaitFor("can't obtain shard url"));
    // From here an attempt can succeed, which is what lets the join below return.
    http_.Route("/hub/getShardUrl", {{200, shard_.Url()}});
    init.join();
    EXPECT_TRUE(shard_.WaitConnections(1, 5s));
}

// A close with code 4001 and the reason "Invalid key" makes the handler ask for another key and
// store it. The reconnection itself is left to the next tick, which must read the new key and not
// the one used before.
TEST_F(BridgeTest, InvalidKeyCloseFetchesANewKeyUsedOnTheNextTick) {
    // The answers are used in order: the first by Init(), the second by the request that follows
    // the close.
    http_.Route("/hub/getKey", {{200, "hub-key-1"}, {200, "hub-key-2"}});
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    handler_->Start(5);  // ticks every 50 ms
    shard_.SendClose(4001, "Invalid key");
    ASSERT_TRUE(shard_.WaitConnections(2, 5s));
    EXPECT_EQ(shard_.Handshakes().at(1).Header("Auth"), "hub-key-2");
    EXPECT_TRUE(LogHas("<flh> Disconnected from server: "));
    EXPECT_TRUE(LogHas("<flh> Not connected to shard-server. Attempting to reconnect..."));
    EXPECT_NE(StoreFile("system.json").find("hub-key-2"), std::string::npos);
    // The server can see the handshake before the handler has set its state, so the state is
    // waited for and not read once.
    ASSERT_TRUE(WaitUntil([&] { return lifecycle_.ConnectionState() == "CONNECTED"; }));
    ExpectNoSecretsLogged();
}

// A failed key request must leave the stored key alone, so that a later attempt still has one to
// present. Start() is not called, so no tick reopens the connection while the disconnected state
// is being checked.
TEST_F(BridgeTest, InvalidKeyWhileTheKeyServiceFailsKeepsTheOldKey) {
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    // The route changes only after Init() has fetched its key; the failure therefore hits the
    // request caused by the close and not the first start.
    http_.Route("/hub/getKey", {{500, ""}});
    shard_.SendClose(4001, "Invalid key");
    ASSERT_TRUE(log_.WaitFor("GetKey: Status code does not equal 200"));
    EXPECT_EQ(lifecycle_.ConnectionState(), "DISCONNECTED");
    EXPECT_FALSE(peer().socket().IsConnected);
    EXPECT_NE(StoreFile("system.json").find("hub-key-1"), std::string::npos);
}

TEST_F(BridgeTest, InitInfoSetsTheHeartbeatAndIsAnswered) {
    Make();
    handler_->Init();
    handler_->Start(1000);
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    // Both numbers are sent as texts here. The answer must carry the time-out as the number 5000,
    // and the heartbeat must still be read as 30000 ms.
    shard_.SendText(R"({"resp_to":"c-1","timeout":"5000","message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":"30000"}}})");
    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s));
    const std::string answer = shard_.Frames(0)[0].data;
    const auto doc = nlohmann::json::parse(answer);
    // Only the timestamp varies between runs, so it is taken from the answer itself. Everything
    // else, including the four-space indentation and the member order, is compared exactly.
    EXPECT_EQ(answer, "{\n    \"corid\": \"c-1\",\n    \"timeout\": 5000,\n    \"timestamp\": " +
                          std::to_string(doc["timestamp"].get<long long>()) +
                          ",\n    \"message\": {\n        \"task\": \"cmd.system.initinfo\",\n        \"code\": 200,\n"
                          "        \"reason\": \"OK\"\n    }\n}");
    EXPECT_NEAR(doc["timestamp"].get<double>(), cloud::NowUnix(), 2);
    EXPECT_EQ(peer().HeartbeatInterval(), 30000);
    EXPECT_TRUE(log_.WaitFor("<flh> Restarting ticker and updating the interval to 30000 milliseconds"));
    // The last heartbeat is kept in whole seconds of the wall clock while the interval is in
    // milliseconds; a tolerance of 2 covers a second boundary.
    EXPECT_NEAR(static_cast<double>(peer().LastHeartbeat()), cloud::NowUnix(), 2);
}

// Zero is refused twice, by two different callers. Start(0) falls back to 30 s, which is 300 ms
// with the 10 ms poll unit used here, and the heartbeat "soon" reaches the ticker as 0, so those
// 300 ms stay. The command is still answered with 200.
TEST_F(BridgeTest, TickerPeriodThatIsNotPositiveKeepsThePreviousOne) {
    Make();
    handler_->Init();
    handler_->Start(0);
    EXPECT_TRUE(LogHas("<flh> Ticker period of 0 s is not positive; using 30 s"));
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    shard_.SendText(R"({"resp_to":"c","message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":"soon"}}})");
    ASSERT_TRUE(log_.WaitFor("<flh> Ticker interval of 0 ms is not positive; keeping 300 ms"));
    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s)) << "still answered";
    EXPECT_EQ(nlohmann::json::parse(shard_.Frames(0)[0].data)["message"]["code"], 200);
}

// Both ends of the range are included: 0 and 3600000 are taken, -1 and 3600001 are refused. A
// refused value leaves the interval as it was, is logged once, and does not change the answer to
// the cloud.
TEST_F(BridgeTest, InitInfoHeartbeatOutsideZeroToAnHourKeepsThePreviousInterval) {
    Make();
    handler_->Init();
    handler_->Start(100000);
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    struct Case {
        std::string heartbeat;
        std::int64_t interval;  // in force afterwards, and handed to the ticker
        bool refused;
    };
    // The order matters. The accepted 30000 stands directly before the refused values, so each of
    // them must leave exactly 30000 in force. The 0 comes last because it changes the interval.
    const std::vector<Case> cases = {
        {"1", 1, false},
        {"3600000", 3600000, false},
        {"30000", 30000, false},
        {"-1", 30000, true},
        {"3600001", 30000, true},
        {"2147483648", 30000, true},
        {"18446744073709", 30000, true},
        {"9223372036854775807", 30000, true},
        {"-9223372036854775808", 30000, true},
        {"0", 0, false},  // no heartbeat check; the ticker keeps its period
    };
    // Counts how often each interval should have been handed to the ticker. A refused value hands
    // over the current one again, so 30000 is expected seven times by the end: once when accepted
    // and once for each of the six refusals.
    std::map<std::int64_t, std::size_t> handed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        ASSERT_TRUE(shard_.SendText(R"({"resp_to":"hb-)" + std::to_string(i) +
                                    R"(","timeout":5000,"message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":)" +
                                    c.heartbeat + "}}}"));
        ASSERT_TRUE(shard_.WaitFrames(0, i + 1, 5s)) << c.heartbeat;
        const auto answer = nlohmann::json::parse(shard_.Frames(0)[i].data);
        EXPECT_EQ(answer["corid"], "hb-" + std::to_string(i));
        EXPECT_EQ(answer["message"]["code"], 200) << "answered whatever the value: " << c.heartbeat;
        EXPECT_EQ(peer().HeartbeatInterval(), c.interval) << c.heartbeat;
        const std::string warning = "<flh> Heartbeat of " + c.heartbeat + " ms is outside 0 to 3600000 ms; keeping " +
                                    std::to_string(c.interval) + " ms";
        EXPECT_EQ(log_.Count(warning), c.refused ? 1u : 0u) << c.heartbeat;
        // The ticker took the interval in force; it logs that on its own thread, perhaps after the answer.
        ++handed[c.interval];
        const std::string taken =
            "<flh> Restarting ticker and updating the interval to " + std::to_string(c.interval) + " milliseconds";
        // The result of the wait is not checked, because the comparison below reports a missing
        // line with its counts and also catches one too many.
        WaitUntil([&] { return log_.Count(taken) >= handed[c.interval]; });
        EXPECT_EQ(log_.Count(taken), handed[c.interval]) << c.heartbeat;
    }
    // The ticker logs this right after taking the interval, on its own thread.
    EXPECT_TRUE(WaitUntil([&] { return LogHas("<flh> Ticker interval of 0 ms is not positive; keeping 30000 ms"); }));
}

// Threads of this process, from the kernel's own count.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    // The prefix "Threads:" is eight characters long, so substr(8) starts right behind the colon,
    // and stoi skips the white space before the number.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    // Reached when the file cannot be opened or has no such line. The caller asserts a positive
    // count, so two failed readings cannot pass as equal.
    return -1;
}

TEST_F(BridgeTest, HeartbeatBelowTheTickerFloorIsKeptButTheTickerRunsAtMostOncePerPollUnit) {
    timings_.poll_unit = 200ms;  // the floor; a second in the shipped program
    Make();
    handler_->Init();
    handler_->Start(100000);
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    shard_.SendText(R"({"resp_to":"c","timeout":5000,"message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":1}}})");
    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s));
    EXPECT_EQ(nlohmann::json::parse(shard_.Frames(0)[0].data)["message"]["code"], 200);
    EXPECT_EQ(peer().HeartbeatInterval(), 1) << "the heartbeat check keeps the interval as received";
    ASSERT_TRUE(log_.WaitFor("<flh> Restarting ticker and updating the interval to 1 milliseconds"));

    // Counting starts after the ticker has logged the new interval. The poll period is 100000
    // units of 200 ms, far beyond this test, so the ticks counted here come from the announced
    // heartbeat.
    const std::uint64_t first = peer().Ticks();
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return peer().Ticks() >= first + 4; }, 10s));
    // Ticks first+1 to first+4 are three periods apart, whatever the machine's speed.
    EXPECT_GE(std::chrono::steady_clock::now() - since, 3 * 200ms);
}

TEST_F(BridgeTest, AHeartbeatAnnouncedBeforeTheStartKeepsTheTickerAtItsPeriod) {
    // The cloud sends its initinfo as soon as the session opens, which may be before the start
    // sets the ticker up: the start must not put the ticker back to the poll period.
    timings_.poll_unit = 100ms;
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    shard_.SendText(R"({"resp_to":"c","timeout":5000,"message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":300}}})");
    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s));
    ASSERT_TRUE(log_.WaitFor("<flh> Restarting ticker and updating the interval to 300 milliseconds"));
    handler_->Start(100000);  // a poll period of 10,000 s
    // Three more ticks at 300 ms take about a second and fit easily into the 10 s allowed; at the
    // poll period not one would come.
    const std::uint64_t first = peer().Ticks();
    EXPECT_TRUE(WaitUntil([&] { return peer().Ticks() >= first + 3; }, 10s))
        << "the ticker runs every 300 ms as announced, not at the poll period";
}

TEST_F(BridgeTest, ABurstOfWaitingCommandsRunsOnTheSameThreadsAndStopEndsTheirWaits) {
    // Every schedule command waits before its read-back; that wait must not hold a thread.
    timings_.schedule_report_wait = 1h;
    hub_.Subscribe("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:schedule_entry/#");
    StartConnected();
    // Taken once the handler is connected, so the threads it runs on are part of the baseline and
    // only threads added by the burst would show.
    const int before = ThreadCount();
    ASSERT_GT(before, 0);
    constexpr int kBurst = 200;
    for (int i = 0; i < kBurst; ++i)
        ASSERT_TRUE(shard_.SendText(R"({"resp_to":"s-)" + std::to_string(i) +
                                    R"(","timeout":30000,"message":{"task":"cmd.schedule_entry.set","parameters":)"
                                    R"({"address":"7_0","slot":)" + std::to_string(i % 20 + 1) + "}}}"));
    // Slots run from 1 to 20 and start again, for example i = 19 gives 20 and i = 20 gives 1. All
    // 200 commands must be out before the threads are counted, as each one begins its wait after
    // sending.
    ASSERT_TRUE(hub_.WaitFor("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:schedule_entry/#", kBurst, 10s));
    EXPECT_EQ(ThreadCount(), before) << "every command is waiting now";
    // The waits last an hour, so the stop has to end them itself. A read-back would be published
    // under the same topic filter and raise the count above 200.
    handler_->Stop();
    EXPECT_EQ(hub_.Received("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:schedule_entry/#").size(), std::size_t{kBurst})
        << "no read-back after the stop";
}

TEST_F(BridgeTest, HeartbeatCheckGivesUpOnlyAfterIntervalPlusFiveSeconds) {
    Make();
    handler_->Init();
    handler_->Start(100000);
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    shard_.SendText(R"({"resp_to":"c","message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":10000}}})");
    ASSERT_TRUE(WaitUntil([&] { return peer().HeartbeatInterval() == 10000; }));
    // The reply is awaited before the test sets the last heartbeat by hand, because handling an
    // initinfo touches the same heartbeat state.
    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s));

    peer().SetLastHeartbeat(cloud::NowUnix() - 15);
    handler_->HeartbeatCheck();
    EXPECT_TRUE(peer().socket().IsConnected) << "15 s is not more than 10 s + 5 s";
    peer().SetLastHeartbeat(cloud::NowUnix() - 16);
    handler_->HeartbeatCheck();
    EXPECT_FALSE(peer().socket().IsConnected);
    EXPECT_TRUE(LogHas("It's been more than 10000 ms since a heartbeat was received."));
    EXPECT_TRUE(shard_.WaitClosed(0, 5s));
    EXPECT_EQ(lifecycle_.ConnectionState(), "CONNECTED") << "the heartbeat check leaves the lifecycle alone";
}

// Here the connection ends without a close frame, so no code or reason tells the handler what to
// do. It logs the loss, and the 50 ms tick alone brings the second connection.
TEST_F(BridgeTest, ConnectionDroppedWithoutCloseFrameIsReopenedOnTheNextTick) {
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    handler_->Start(5);
    shard_.Drop(0);
    ASSERT_TRUE(shard_.WaitConnections(2, 5s));
    EXPECT_TRUE(LogHas("<flh> Connection to shard-server lost: "));
    ASSERT_TRUE(WaitUntil([&] { return peer().socket().IsConnected.load(); }));
    // The socket raises its flag just before it tells the handler, which then sets the state.
    EXPECT_TRUE(WaitUntil([&] { return lifecycle_.ConnectionState() == "CONNECTED"; })) << lifecycle_.ConnectionState();
}

TEST_F(BridgeTest, PinOfACloudTextNeverReachesTheLog) {
    logx::SetLevel(logx::Level::Trace);
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    shard_.SendText(R"({"resp_to":"c","message":{"task":"cmd.usercode.set","parameters":{"address":"7_0","slot":3,"pin":"918273"}}})");
    // This text stops in the middle of its JSON. Hiding the pin must therefore also work on a
    // message that cannot be parsed.
    shard_.SendText(R"({"message":{"parameters":{"pin":"564738")");
    ASSERT_TRUE(WaitUntil([&] { return log_.Count("<flh> Received message - ") == 2; }));
    // The level is set through a free function and not through the handler under test, so it is
    // put back before the checks.
    logx::SetLevel(logx::Level::Info);
    for (const auto& line : log_.Lines()) {
        EXPECT_EQ(line.find("918273"), std::string::npos) << line;
        EXPECT_EQ(line.find("564738"), std::string::npos) << line;
    }
}

TEST_F(BridgeTest, SweepDropsExpiredRequestsAndKeepsTheRest) {
    Make(true);  // debug mode: no cloud, and the sweep still runs
    handler_->Init();
    // Ages count in whole seconds of the wall clock: the kept entries stay clear of the limit by at
    // least a second, so a second boundary between here and the sweep changes nothing.
    const long long now = cloud::NowUnix();
    auto entry = [](const std::string& corid, long long timeout, long long ts) {
        return R"({"corid":")" + corid + R"(","timeout":)" + std::to_string(timeout) + R"(,"timestamp":)" + std::to_string(ts) + R"(,"address":"7_0","lockState":true})";
    };
    // The limit is inclusive: an age of 30 s with 30000 ms is dropped, 28 s stays. A time-out of 0
    // expires at once, and 1500 ms is over at an age of 2 s but not at 0 or 1. The schedule entry
    // is just as old but sits in a list this sweep leaves alone.
    WriteText(store_dir_ / "data/db/Requests/list.json",
              R"({"CmdLockSet":[)" + entry("expired", 30000, now - 30) + "," + entry("young", 30000, now - 28) + "," +
                  entry("zero", 0, now) + "," + entry("future", 1000, now + 100) + "," + entry("rounded-up", 1500, now - 2) +
                  "," + entry("within", 1500, now) + R"(],"CmdScheduleEntrySet":[{"corid":"sched","timeout":0,"timestamp":0,"odd":true}]})");
    handler_->RequestTimeoutCheck();
    const auto doc = nlohmann::json::parse(StoreFile("list.json"));
    std::vector<std::string> kept;
    for (const auto& e : doc["CmdLockSet"]) kept.push_back(e["corid"]);
    EXPECT_EQ(kept, (std::vector<std::string>{"young", "future", "within"}));
    EXPECT_EQ(doc["CmdScheduleEntrySet"].dump(), R"([{"corid":"sched","odd":true,"timeout":0,"timestamp":0}])");
    // A list the input did not have is written as null, not as an empty array.
    EXPECT_TRUE(doc["CmdLockGet"].is_null());
    EXPECT_EQ(log_.Count("Deleting timed out request."), 3u);
    EXPECT_TRUE(http_.Requests().empty()) << "debug mode asks the cloud for nothing";
    EXPECT_EQ(shard_.Connections(), 0u);
}

// Whatever time-out a request carries, 900 s is the limit in both directions: an age of 898 s
// stays and 900 s goes, a timestamp 100 s ahead stays and one 901 s ahead goes. Negative time-outs
// are over immediately.
TEST_F(BridgeTest, SweepEndsEveryRequestWithinFifteenMinutesWhateverItsNumbers) {
    Make(true);
    handler_->Init();
    // Kept entries stay clear of every limit by at least a second, as above.
    const long long now = cloud::NowUnix();
    // Kept as texts so that they reach the JSON unchanged. With the smallest value as timestamp, a
    // plain "now minus timestamp" would leave the 64-bit range, so these cases also cover the
    // arithmetic of the sweep.
    const std::string max = "9223372036854775807", min = "-9223372036854775808";
    struct Case {
        std::string corid, timeout, timestamp;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"long-time-out", max, std::to_string(now - 60), true},
        {"long-time-out-almost-15-min", max, std::to_string(now - 898), true},
        {"long-time-out-15-min", max, std::to_string(now - 900), false},
        {"long-time-out-epoch", max, "0", false},
        {"long-time-out-first-second", max, min, false},
        {"negative-time-out", min, std::to_string(now), false},
        {"minus-one-time-out", "-1", std::to_string(now), false},
        {"future-within-15-min", "1000", std::to_string(now + 100), true},
        {"future-beyond-15-min", "1000", std::to_string(now + 901), false},
        {"future-last-second", "1000", max, false},
        {"future-last-second-long", max, max, false},
    };
    std::string list;
    for (const auto& c : cases)
        list += std::string(list.empty() ? "" : ",") + R"({"corid":")" + c.corid + R"(","timeout":)" + c.timeout +
                R"(,"timestamp":)" + c.timestamp + R"(,"address":"7_0"})";
    StoreList(R"({"CmdLockGet":[)" + list + "]}");
    handler_->RequestTimeoutCheck();
    const auto doc = nlohmann::json::parse(StoreFile("list.json"));
    std::vector<std::string> kept, want;
    for (const auto& e : doc["CmdLockGet"]) kept.push_back(e["corid"]);
    // The expected list is built in table order, so the comparison also requires the sweep to keep
    // the order of what remains.
    for (const auto& c : cases)
        if (c.kept) want.push_back(c.corid);
    EXPECT_EQ(kept, want);
    EXPECT_EQ(log_.Count("Deleting timed out request."), cases.size() - want.size());
    // What stays is stored as it was received.
    EXPECT_EQ(doc["CmdLockGet"][0]["timeout"].dump(), max);
}

TEST_F(BridgeTest, DebugModeTickerStillSweeps) {
    WriteText(store_dir_ / "data/db/Requests/list.json",
              R"({"CmdLockGet":[{"corid":"old","timeout":0,"timestamp":1,"address":"7_0"}]})");
    Make(true);
    handler_->Init();
    // Ticks come every 20 ms. In debug mode they must still sweep the list but neither dial nor
    // ask the HTTP service for anything.
    handler_->Start(2);
    ASSERT_TRUE(WaitUntil([&] { return StoreFile("list.json").find("old") == std::string::npos; }));
    EXPECT_TRUE(http_.Requests().empty());
    EXPECT_FALSE(LogHas("Attempting to reconnect"));
}

TEST_F(BridgeTest, SystemReportStoresTheMacAndReconnects) {
    ASSERT_EQ(bus_.Subscribe("pt:j1/mt:evt/rt:app/rn:vinculum/ad:1"), "");
    Make();
    handler_->Init();
    // The poll period is long, so the second connection must come from the report and not from a
    // tick.
    handler_->Start(100000);
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    hub_.Publish("pt:j1/mt:evt/rt:app/rn:vinculum/ad:1",
                 R"({"type":"evt.systemos.system_report","serv":"system","val_t":"object",)"
                 R"("val":{"osInfo":{"netInterfaces":[{"hardwareaddr":"00:00"},{"hardwareaddr":"b8:27:eb:01:02:03"}]}}})");
    ASSERT_TRUE(shard_.WaitConnections(2, 5s));
    EXPECT_TRUE(LogHas("Msg with type: evt.systemos.system_report"));
    EXPECT_NE(StoreFile("system.json").find("\"mac\": \"b8:27:eb:01:02:03\""), std::string::npos) << StoreFile("system.json");
    EXPECT_TRUE(shard_.WaitClosed(0, 5s)) << "the old session is closed first";
    EXPECT_EQ(shard_.Handshakes().at(1).Header("Hubid"), "hub 1") << "the stored hub id is sent again";
    // A report while a dial is under way joins it: the next one comes once this session is open.
    ASSERT_TRUE(WaitUntil([&] {
        bool open = false;
        // The socket's state is read on the loop it belongs to. The lambda writes to a local
        // variable, so this relies on RunOnLoop() returning only after the lambda has run.
        peer().RunOnLoop([&] { open = peer().socket().Open() && !peer().socket().Dialling(); });
        return open;
    }));

    // A report without a second interface clears the stored address instead of keeping the earlier
    // one, and it reconnects all the same.
    hub_.Publish("pt:j1/mt:evt/rt:app/rn:vinculum/ad:1",
                 R"({"type":"evt.systemos.system_report","serv":"system","val_t":"object","val":{"osInfo":{"netInterfaces":[{}]}}})");
    ASSERT_TRUE(shard_.WaitConnections(3, 5s));
    EXPECT_NE(StoreFile("system.json").find("\"mac\": \"\""), std::string::npos);
}

}  // namespace
}  // namespace lokmar::bridge
