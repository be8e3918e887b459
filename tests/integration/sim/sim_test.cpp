// The simulator against independent peers: a plain MQTT client in the daemon's place on the hub
// side, and the project's HTTP and WebSocket clients on the cloud side. It must speak the hub's
// and the cloud's protocol exactly, and judge the answers it gets.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "cloud/http_client.h"
#include "cloud/socket.h"
#include "test_support.h"
#include "util/executor.h"

namespace lokmar::test {
namespace {

using Json = nlohmann::json;

// TearDown searches the simulator's whole standard output for these digits, so a test in this
// fixture that sends the PIN also proves that it was never printed.
const char* const kPin = "58213947";

// Fills in the message envelope with fixed values for the fields that the tests don't vary. A
// request is matched to its answer by `uid`, which comes back as the answer's `corid`. A caller
// that wants the answer on a topic of its own adds `resp_to` to the result.
Json Cmd(const std::string& type, const std::string& serv, const std::string& val_t, Json val, const std::string& uid = "") {
    return Json{{"type", type}, {"serv", serv}, {"val_t", val_t}, {"val", std::move(val)}, {"tags", nullptr},
                {"props", Json::object()}, {"ver", "1"}, {"corid", ""}, {"ctime", "2019-04-30T10:42:45+0200"}, {"uid", uid}};
}

// Gives a null value when nothing matched, and a discarded one when the payload isn't JSON,
// because the last argument turns parse exceptions off. Reading a key of either through a const
// value throws, so callers wait for the message first.
Json LastJson(const RawPeer& peer, const std::string& pattern) {
    auto got = peer.Received(pattern);
    return got.empty() ? Json() : Json::parse(got.back().payload, nullptr, false);
}

// Each test gets a fresh broker, peer and simulator, because GoogleTest builds a new fixture
// object per test. Codes and schedules set in one test are therefore not seen by another.
class SimHub : public ::testing::Test {
protected:
    void SetUp() override {
        // The broker already listens when the simulator starts, since it is a member built with
        // the fixture. The hub and site ids given here are the ones the diagnostics answer is
        // checked against.
        sim_ = std::make_unique<Process>(std::vector<std::string>{
            LOKMAR_SIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker_.port()), "--port",
            std::to_string(FreeLoopbackPort()), "--delay", "0", "--hub-id", "hub-a", "--site-id", "site-b", "--serve", "--no-color"});
        // Both subscriptions come before the first request, or an early answer would be lost. The
        // wildcard takes the device events of any service; the second topic takes the answers that
        // requests ask for through `resp_to`.
        peer_.Subscribe("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#");
        peer_.Subscribe("pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
        // The hub is ready once its core answers.
        ASSERT_TRUE(WaitUntil(
            [&] {
                // The request is sent anew on each try, because one published before the simulator
                // has subscribed reaches nobody. A try waits 300 ms for an answer, and the tries
                // go on for up to 10 s.
                Json req = Cmd("cmd.pd7.request", "vinculum", "object",
                               Json{{"cmd", "get"}, {"param", {{"components", {"device"}}}}, {"requestId", 7294}}, "first-uid");
                req["resp_to"] = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
                peer_.Publish("pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1", req.dump());
                return peer_.WaitFor("pt:j1/mt:rsp/rt:app/rn:tester/ad:1", 1, 300ms);
            },
            10s));
    }
    // A stop by SIGTERM must be an orderly end with status 0. The output is searched after the
    // exit, so the text printed while stopping is covered too.
    void TearDown() override {
        sim_->Signal(SIGTERM);
        EXPECT_EQ(sim_->Wait(10s), 0) << sim_->Stdout() << sim_->Stderr();
        EXPECT_EQ(sim_->Stdout().find(kPin), std::string::npos) << "the simulator printed a PIN code";
    }
    // Publishes on the command topic of one device service. `address` is the service's own
    // address, such as 7_0, not the device's 7.
    void Send(const std::string& service, const std::string& address, const Json& msg) {
        peer_.Publish("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:" + service + "/ad:" + address, msg.dump());
    }
    // The event topic that mirrors the command topic of Send: the same service and address, with
    // `mt:evt` in place of `mt:cmd`.
    static std::string Evt(const std::string& service, const std::string& address) {
        return "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:" + service + "/ad:" + address;
    }

    // The order matters: peer_ takes its port from broker_, so broker_ must be built first.
    // Destruction runs the other way, so the simulator goes first and the broker last.
    Broker broker_;
    RawPeer peer_{broker_.port()};
    std::unique_ptr<Process> sim_;
};

TEST_F(SimHub, CoreListsTheDevicesAndBridgeNamesTheHub) {
    // SetUp has already asked for the device list, so the first half of this test only reads that
    // stored answer. Its `corid` must be the uid of SetUp's request.
    const Json rsp = LastJson(peer_, "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
    EXPECT_EQ(rsp["type"], "evt.pd7.response");
    EXPECT_EQ(rsp["corid"], "first-uid");
    EXPECT_EQ(rsp["val_t"], "object");
    const Json devices = rsp["val"]["param"]["device"];
    // An assertion and not an expectation, because the lines below index up to element 4, and
    // indexing a const JSON array past its end is undefined.
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices[0]["model"], "zw_270_9_1");
    EXPECT_EQ(devices[0]["fimp"]["address"], "7");
    EXPECT_EQ(devices[0]["param"]["lockState"], "unlocked");
    EXPECT_NE(devices[4]["model"], "zw_270_9_1") << "a device of another model is listed too";

    Json diag = Cmd("cmd.clbridge.get_diagnostics", "clbridge", "string", "full", "diag-uid");
    diag["resp_to"] = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
    peer_.Publish("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1", diag.dump());
    // The count is 2 because the device list from SetUp was the first message on this topic and
    // the peer hasn't been cleared since.
    ASSERT_TRUE(peer_.WaitFor("pt:j1/mt:rsp/rt:app/rn:tester/ad:1", 2, 5s));
    const Json d = LastJson(peer_, "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
    EXPECT_EQ(d["corid"], "diag-uid");
    EXPECT_EQ(d["val"]["HubId"], "hub-a");
    EXPECT_EQ(d["val"]["SiteId"], "site-b");
    // Only the type is checked, so the simulator's version number can change without touching this
    // test.
    EXPECT_TRUE(d["val"]["BackendVersion"].is_number_integer());
}

TEST_F(SimHub, LocksReportAsTheirKindMakesThem) {
    struct Case {
        std::string address;
        bool want;
        std::optional<bool> reported;  // nothing: the lock never reports
    };
    // 7_0 follows the command both ways. 15_0 is told to lock but reports `is_secured` false, so a
    // report must give the lock's state and not echo the wish. 9_0 must stay silent.
    const std::vector<Case> cases = {{"7_0", true, true}, {"7_0", false, false}, {"15_0", true, false}, {"9_0", true, std::nullopt}};
    for (const auto& c : cases) {
        // Without this the second case on 7_0 would be satisfied by the report left over from the
        // first.
        peer_.Clear();
        Send("door_lock", c.address, Cmd("cmd.lock.set", "door_lock", "bool", c.want));
        // A wait for a report ends as soon as it arrives, so 5 s is only the upper bound. The
        // silent lock always costs its full wait, hence the shorter 1 s.
        const bool got = peer_.WaitFor(Evt("door_lock", c.address), 1, c.reported ? 5s : 1s);
        ASSERT_EQ(got, c.reported.has_value()) << c.address;
        if (!got) continue;
        const Json r = LastJson(peer_, Evt("door_lock", c.address));
        EXPECT_EQ(r["type"], "evt.lock.report");
        EXPECT_EQ(r["val_t"], "bool_map");
        EXPECT_EQ(r["val"]["is_secured"], *c.reported) << c.address;
    }
}

// The steps build on each other on one lock: a code is set, read back and cleared, with a schedule
// set and read in between. Moving a step changes the message counts that later ones wait for.
TEST_F(SimHub, UserCodesAndSchedulesAreKeptAndReported) {
    const std::string users = Evt("user_code", "7_0");
    // Picks the reports of one type, in arrival order, from everything received on the topic so
    // far. Nothing is cleared during the test, so the lists grow: `users_report` has one entry
    // after the set and two after the clear.
    auto reports = [&](const std::string& type) {
        std::vector<Json> out;
        for (const auto& m : peer_.Received(users)) {
            Json j = Json::parse(m.payload, nullptr, false);
            if (j["type"] == type) out.push_back(j);
        }
        return out;
    };
    Send("user_code", "7_0",
         Cmd("cmd.usercode.set", "user_code", "str_map",
             {{"slot", "3"}, {"user_id", "cor-1"}, {"id_type", "pin"}, {"user_status", "enabled"}, {"code", kPin}, {"alias", "Pin 3"}}));
    // Setting a code brings two messages, the access report and the new list of users. They are
    // then picked out by type, so their order doesn't matter.
    ASSERT_TRUE(peer_.WaitFor(users, 2, 5s));
    auto access = reports("evt.usercode.access_report");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0]["val_t"], "str_map");
    EXPECT_EQ(access[0]["val"]["event"], "code_added");
    EXPECT_EQ(access[0]["val"]["slot"], "3");
    auto list = reports("evt.usercode.users_report");
    ASSERT_EQ(list.size(), 1u);
    // The number 7 is the device's part of the address 7_0.
    EXPECT_EQ(list[0]["val"]["device_id"], 7);
    ASSERT_EQ(list[0]["val"]["pin"].size(), 1u);
    EXPECT_EQ(list[0]["val"]["pin"][0]["userId"], "cor-1");
    // The slot is a number here, while the command and the access report carry it as the string
    // "3". The comparison is strict about that: a JSON string never equals a number.
    EXPECT_EQ(list[0]["val"]["pin"][0]["slot"], 3);

    Send("user_code", "7_0", Cmd("cmd.usercode.get", "user_code", "str_map", {{"slot", "3"}}));
    // Two messages came from the set, so the third is the answer to this get.
    ASSERT_TRUE(peer_.WaitFor(users, 3, 5s));
    Json config = reports("evt.usercode.config_report").at(0);
    EXPECT_EQ(config["val"]["user_id"], "cor-1");
    EXPECT_EQ(config["val"]["user_status"], "enabled");
    EXPECT_EQ(config["val"]["alias"], "Pin 3");

    // The window runs from the 14th at 22:13 to the 15th at 22:13. Start and end differ only in
    // the day, so `day_end` 15 in the report shows that the end was kept and not the start copied.
    Json set = Cmd("cmd.schedule_entry.set", "schedule_entry", "int_map",
                   {{"slot", 1}, {"user_id", 3}, {"year_start", 23}, {"month_start", 11}, {"day_start", 14}, {"hour_start", 22},
                    {"minute_start", 13}, {"year_end", 23}, {"month_end", 11}, {"day_end", 15}, {"hour_end", 22}, {"minute_end", 13}});
    Send("schedule_entry", "7_0", set);
    // The report is asked for right after the set, with no wait between them, so the simulator
    // must handle commands in the order they were published.
    Send("schedule_entry", "7_0", Cmd("cmd.schedule_entry.get_report", "schedule_entry", "object", {{"slot", 1}, {"user_id", 3}}));
    ASSERT_TRUE(peer_.WaitFor(Evt("schedule_entry", "7_0"), 1, 5s));
    const Json sched = LastJson(peer_, Evt("schedule_entry", "7_0"));
    EXPECT_EQ(sched["type"], "evt.schedule_entry.report");
    EXPECT_EQ(sched["val_t"], "object");
    EXPECT_EQ(sched["val"]["user_id"], 3);
    EXPECT_EQ(sched["val"]["day_end"], 15);

    Send("user_code", "7_0", Cmd("cmd.usercode.clear", "user_code", "str_map", {{"slot", "3"}, {"id_type", "pin"}}));
    // Waits for the second report of this type rather than for a total on the topic, so it doesn't
    // matter what else the clear publishes there.
    ASSERT_TRUE(WaitUntil([&] { return reports("evt.usercode.users_report").size() == 2; }));
    EXPECT_TRUE(reports("evt.usercode.users_report").back()["val"]["pin"].empty());
    Send("user_code", "7_0", Cmd("cmd.usercode.get", "user_code", "str_map", {{"slot", "3"}}));
    ASSERT_TRUE(WaitUntil([&] { return reports("evt.usercode.config_report").size() == 2; }));
    config = reports("evt.usercode.config_report").back();
    EXPECT_EQ(config["val"]["user_status"], "disabled");
    // A cleared slot still answers a get, but as disabled and without any `code` key, not with an
    // empty one.
    EXPECT_FALSE(config["val"].contains("code"));
}

// A peer in the daemon's place on the cloud side: it fetches a key and the shard address over
// HTTP and opens the WebSocket with them.
struct CloudPeer {
    std::string base;
    // Declared before the socket, which is built on this loop's context.
    Executor loop{100};
    cloud::Socket socket{loop.Context()};  // used on the loop only
    // Guards texts and disconnects: the socket's callbacks add to them on the loop while the test
    // thread reads them. pings is atomic and needs no lock.
    std::mutex mu;
    std::vector<std::string> texts, disconnects;
    std::atomic<int> pings{0};

    // The callbacks are set here, before anything can call Connect, so the first message or an
    // early disconnect is not missed.
    explicit CloudPeer(int port) : base("http://127.0.0.1:" + std::to_string(port)) {
        socket.OnTextMessage = [this](const std::string& t, cloud::Socket&) {
            std::lock_guard l(mu);
            texts.push_back(t);
        };
        socket.OnDisconnected = [this](const std::string& e, cloud::Socket&) {
            std::lock_guard l(mu);
            disconnects.push_back(e);
        };
        socket.OnPingReceived = [this](const std::string&, cloud::Socket&) { ++pings; };
    }
    // The loop ends before the socket goes.
    ~CloudPeer() { loop.Stop(); }
    // The socket may be touched on the loop only, so the call is handed over with Run. `taken` is
    // captured by reference and read right after, which relies on Run returning only once the
    // function has run.
    bool SendText(const std::string& text) {
        bool taken = false;
        loop.Run([&] { taken = socket.SendText(text); });
        return taken;
    }
    void Close() {
        loop.Run([&] { socket.Close(); });
    }
    // Returns a copy, so the caller can index and walk it without the lock while further messages
    // arrive.
    std::vector<std::string> Texts() {
        std::lock_guard l(mu);
        return texts;
    }
    std::vector<std::string> Disconnects() {
        std::lock_guard l(mu);
        return disconnects;
    }
    // Takes the two steps in order: `security_key` buys the shard address over HTTP, then `key`
    // and the two ids go as headers of the WebSocket request. Whether the connection was admitted
    // is learnt later, from Texts or Disconnects.
    void Open(const std::string& key, const std::string& security_key, const std::string& hubid, const std::string& siteid) {
        auto shard = test::HttpGetNow(base + "/hub/getShardUrl", {{"auth", security_key}});
        // ASSERT needs a function returning void, and on failure it leaves only Open: the calling
        // test runs on and fails at its own wait.
        ASSERT_EQ(shard.status, 200);
        socket.Url = shard.body;
        cloud::SetHeader(socket.RequestHeader, "auth", key);
        cloud::SetHeader(socket.RequestHeader, "hubid", hubid);
        cloud::SetHeader(socket.RequestHeader, "siteid", siteid);
        loop.Run([&] { socket.Connect(); });
    }
};

TEST(SimCloud, IssuesKeysAndAdmitsOnlyByThem) {
    Broker broker;
    const int port = FreeLoopbackPort();
    Process sim({LOKMAR_SIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--port", std::to_string(port),
                 "--security-key", "configured-key", "--heartbeat", "300", "--serve", "--no-color"});
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Status 0 stands for no HTTP answer at all. Any other one, a refusal for the missing header
    // included, shows that the server is up.
    ASSERT_TRUE(WaitUntil([&] { return test::HttpGetNow(base + "/hub/getShardUrl", {}).status != 0; }, 10s));

    EXPECT_EQ(test::HttpGetNow(base + "/hub/getShardUrl", {{"auth", "another"}}).status, 401);
    const auto key = test::HttpGetNow(base + "/hub/getKey?hubid=hub-a&siteid=site-b", {});
    ASSERT_EQ(key.status, 200);
    ASSERT_FALSE(key.body.empty());
    // Asking again must give the same key, while another hub on the same site gets a different
    // one.
    EXPECT_EQ(test::HttpGetNow(base + "/hub/getKey?hubid=hub-a&siteid=site-b", {}).body, key.body) << "one key per hub and site";
    EXPECT_NE(test::HttpGetNow(base + "/hub/getKey?hubid=hub-x&siteid=site-b", {}).body, key.body);

    {
        // Only the key is wrong, by one added character; the security key and ids are right. The
        // refusal must arrive as a disconnect with its reason, and no command may come before it.
        CloudPeer wrong(port);
        wrong.Open(key.body + "0", "configured-key", "hub-a", "site-b");
        ASSERT_TRUE(WaitUntil([&] { return !wrong.Disconnects().empty(); }));
        EXPECT_EQ(wrong.Disconnects()[0], "Invalid key");
        EXPECT_TRUE(wrong.Texts().empty());
    }

    CloudPeer hub(port);
    hub.Open(key.body, "configured-key", "hub-a", "site-b");
    // The cloud side speaks first: `initinfo` must come without the peer having sent anything.
    ASSERT_TRUE(WaitUntil([&] { return !hub.Texts().empty(); }));
    const Json init = Json::parse(hub.Texts()[0]);
    EXPECT_EQ(init["message"]["task"], "cmd.system.initinfo");
    EXPECT_EQ(init["message"]["parameters"]["heartbeat"], 300);
    ASSERT_TRUE(init["resp_to"].is_string());
    EXPECT_TRUE(init["timeout"].is_number_integer());
    // One ping could come from the opening alone; a second shows that they repeat.
    EXPECT_TRUE(WaitUntil([&] { return hub.pings >= 2; })) << "pings at the heartbeat period";

    // An ordered object keeps the keys as they were added, whereas plain Json would sort them by
    // name. On this side an answer's `corid` is the command's `resp_to`, not its uid as on the hub
    // side.
    nlohmann::ordered_json answer;
    answer["corid"] = init["resp_to"];
    answer["timeout"] = init["timeout"];
    answer["timestamp"] = std::time(nullptr);
    answer["message"] = {{"task", "cmd.system.initinfo"}, {"code", 200}, {"reason", "OK"}};
    ASSERT_TRUE(hub.SendText(answer.dump(4)));
    // The simulator's own line is the proof that it took the answer. The peer closes only after it
    // was seen, so the close can't overtake the judging.
    EXPECT_TRUE(WaitUntil([&] { return sim.Stdout().find("ok    <= 200 OK  cmd.system.initinfo") != std::string::npos; }));
    hub.Close();
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(10s), 0) << sim.Stdout() << sim.Stderr();
}

// A scenario run against a peer that answers the simulator's commands itself: the simulator's exit
// status says whether it took the answers for right.
TEST(SimCloud, JudgesTheFormOfEachAnswer) {
    struct Case {
        const char* what;
        // Turns a correct answer into the text that is sent. The cases that spoil a field take the
        // answer by value, since they must change it.
        std::function<std::string(const nlohmann::ordered_json&)> write;
        int status;
    };
    // The first case is right in all respects and ends with 0. Each of the others departs from it
    // in one point, so a wrong status shows which check failed.
    const std::vector<Case> cases = {
        {"compact, as the lock command's answer must be", [](const auto& a) { return a.dump(); }, 0},
        {"indented", [](const auto& a) { return a.dump(4); }, 1},
        {"with another corid", [](auto a) { a["corid"] = "other"; return a.dump(); }, 1},
        {"with the code as a string", [](auto a) { a["message"]["code"] = "200"; return a.dump(); }, 1},
    };
    for (const auto& c : cases) {
        Broker broker;
        TempDir dir;
        // 7_0 is answered in the form of the case, and 9_0 is never answered. Since the first case
        // still has to end with 0, silence from 9_0 must count as the expected outcome.
        WriteText(dir / "scenario", "session\nlock 7_0\nlock 9_0 timeout=300\n");
        const int port = FreeLoopbackPort();
        Process sim({LOKMAR_SIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--port",
                     std::to_string(port), "--scenario", dir / "scenario", "--timeout", "2000", "--no-color"});
        RawPeer core(broker.port());
        core.Subscribe("pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
        // The session check wants the site loaded from the hub core, as the daemon does at start.
        ASSERT_TRUE(WaitUntil([&] {
            Json req = Cmd("cmd.pd7.request", "vinculum", "object", Json{{"cmd", "get"}, {"param", {{"components", {"device"}}}}}, "u");
            req["resp_to"] = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
            core.Publish("pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1", req.dump());
            return core.WaitFor("pt:j1/mt:rsp/rt:app/rn:tester/ad:1", 1, 300ms);
        }, 10s));
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(WaitUntil([&] { return test::HttpGetNow(base + "/hub/getShardUrl", {}).status != 0; }, 10s));
        // No ids are given to this simulator, so the scenario has to be run under its default
        // ones. The same pair must be used for the key and for the connection.
        const auto key = test::HttpGetNow(base + "/hub/getKey?hubid=sim-hub-0001&siteid=sim-site-0001", {});
        CloudPeer hub(port);
        hub.Open(key.body, "", "sim-hub-0001", "sim-site-0001");
        // Lives outside the lambda, so it survives from one poll to the next and each command is
        // answered once. With one text at the first poll and three at the next, the second poll
        // answers texts 1 and 2.
        std::size_t handled = 0;
        // The condition also does the peer's work: each poll answers the new commands, and it
        // holds once the simulator has ended by itself.
        ASSERT_TRUE(WaitUntil(
            [&] {
                auto texts = hub.Texts();
                for (; handled < texts.size(); ++handled) {
                    const Json cmd = Json::parse(texts[handled]);
                    const std::string task = cmd["message"]["task"];
                    nlohmann::ordered_json a;
                    a["corid"] = cmd["resp_to"];
                    a["timeout"] = cmd["timeout"];
                    a["timestamp"] = std::time(nullptr);
                    a["message"] = {{"task", task}, {"code", 200}, {"reason", "OK"}};
                    if (task == "cmd.system.initinfo") {
                        // Always answered correctly and indented, so that the answer on 7_0 is the
                        // only thing that varies between the cases.
                        EXPECT_TRUE(hub.SendText(a.dump(4)));
                    } else if (cmd["message"]["parameters"]["address"] == "7_0") {
                        EXPECT_TRUE(hub.SendText(c.write(a)));
                    }
                    // 9_0 is the jammed lock: its command stays unanswered.
                }
                return !sim.Running();
            },
            20s));
        // The process has already ended when the wait above succeeded, so this only collects its
        // status.
        EXPECT_EQ(sim.Wait(1s), c.status) << c.what << "\n" << sim.Stdout();
    }
}

// The simulator run with `args`, its standard input read from `input` when given, against a peer
// in the daemon's place on the cloud side that opens its session a moment after the start. The
// peer answers every command on 7_0 (the lock command written by `write_lock`, the others indented)
// and leaves every other lock's commands unanswered.
struct SimRun {
    // The exit status, which carries the simulator's verdict on the run.
    int status;
    std::string out;
};
SimRun AgainstAnsweringPeer(const std::vector<std::string>& args, const std::string& input,
                            const std::function<std::string(const nlohmann::ordered_json&)>& write_lock) {
    Broker broker;
    const int port = FreeLoopbackPort();
    std::vector<std::string> argv{LOKMAR_SIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--port",
                                  std::to_string(port), "--timeout", "2000", "--no-color"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process sim(argv, "", input);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // EXPECT is used here because ASSERT can't be used in a function that returns a value. After a
    // failure the function goes on and still returns a result.
    EXPECT_TRUE(WaitUntil([&] { return test::HttpGetNow(base + "/hub/getShardUrl", {}).status != 0; }, 10s));
    std::this_thread::sleep_for(300ms);  // the first step is read before any session is up
    const auto key = test::HttpGetNow(base + "/hub/getKey?hubid=sim-hub-0001&siteid=sim-site-0001", {});
    CloudPeer hub(port);
    hub.Open(key.body, "", "sim-hub-0001", "sim-site-0001");
    std::size_t handled = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            auto texts = hub.Texts();
            for (; handled < texts.size(); ++handled) {
                const Json cmd = Json::parse(texts[handled]);
                const std::string task = cmd["message"]["task"];
                nlohmann::ordered_json a;
                a["corid"] = cmd["resp_to"];
                a["timeout"] = cmd["timeout"];
                a["timestamp"] = std::time(nullptr);
                a["message"] = {{"task", task}, {"code", 200}, {"reason", "OK"}};
                if (task == "cmd.system.initinfo") {
                    EXPECT_TRUE(hub.SendText(a.dump(4)));
                } else if (cmd["message"]["parameters"]["address"] == "7_0") {
                    // Only the lock command goes through `write_lock`. Setting a code is answered
                    // indented even in the cases that expect status 0, so the compact form is
                    // demanded of the lock's answer alone.
                    EXPECT_TRUE(hub.SendText(task == "cmd.lock.set" ? write_lock(a) : a.dump(4)));
                }
            }
            return !sim.Running();
        },
        30s));
    // Braces evaluate from left to right, so the output is read after the process has been waited
    // for and is complete.
    return {sim.Wait(1s), sim.Stdout()};
}

// Commands from a pipe, a here-document or a scenario file: each step may come before the daemon's
// session, the end of the input waits for what was sent, and one verdict line gives the status.
// A PIN written in the steps never reaches the screen.
TEST(SimConsole, StepsFromAPipeOrAFileWaitForTheSessionAndEndOnAVerdict) {
    const auto compact = [](const nlohmann::ordered_json& a) { return a.dump(); };
    const auto indented = [](const nlohmann::ordered_json& a) { return a.dump(4); };
    // One step that is answered, one that carries a PIN, and one for the jammed lock, with a
    // timeout of its own that is shorter than the 2000 given on the command line.
    const std::string steps = "lock 7_0\ncode set 7_0 3 40917356\nlock 9_0 timeout=300\n";
    struct Case {
        const char* what;
        bool from_file;  // a scenario file, else standard input
        std::string steps;
        std::function<std::string(const nlohmann::ordered_json&)> write_lock;
        int status;
        // The part of the final line that is searched for in the output; it must agree with the
        // status.
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"piped, answered as expected", false, steps, compact, 0, "everything as expected"},
        {"piped, an answer in the wrong form", false, steps, indented, 1, "problem(s)"},
        {"piped, last line without its line end, never answered", false, "lock 12_0 timeout=500", compact, 1, "problem(s)"},
        {"a scenario file without a session step", true, steps, compact, 0, "everything as expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteText(dir / "steps", c.steps);
        const SimRun run = c.from_file ? AgainstAnsweringPeer({"--scenario", dir / "steps"}, "", c.write_lock)
                                       : AgainstAnsweringPeer({}, dir / "steps", c.write_lock);
        EXPECT_EQ(run.status, c.status) << run.out;
        // The steps are read before the peer has connected, so a step that didn't wait for the
        // session would show up here.
        EXPECT_EQ(run.out.find("no session"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("40917356"), std::string::npos) << "a PIN was printed\n" << run.out;
        // The verdict comes after every answer was judged, and nothing is judged after it.
        const auto verdict = run.out.rfind(c.verdict);
        // Must stop the case: a search that starts at npos finds nothing, so the two checks below
        // would pass without having looked at anything.
        ASSERT_NE(verdict, std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("<=", verdict), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("no answer", verdict), std::string::npos) << run.out;
        // The case with 12_0 has no step for 9_0, so the line isn't looked for there.
        if (c.steps == steps) {
            const auto unanswered = run.out.find("no answer to cmd.lock.set 9_0");
            // Also fails when the line is missing, since npos is greater than any position.
            EXPECT_LT(unanswered, verdict) << run.out;
        }
    }
}

// The console as a person or a script drives it: the end of its input ends the simulator as quit
// does, and a scenario fails on a command the console refuses, since that step never ran.
TEST(SimConsole, EndOfInputEndsTheSimulatorAsQuitDoes) {
    struct Case {
        const char* input;
        bool says_end_of_input;
    };
    const Case cases[] = {
        {"hub\n", true},      // a here-document: its last line, then the end
        {"hub", true},         // a last line without a line end still runs
        {"", true},            // Ctrl-D at once
        {"quit\nhub\n", false},  // quit ends it; what follows is not read
    };
    // Shared by all cases; each simulator gets its own port and input file.
    Broker broker;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        TempDir dir;
        WriteText(dir / "input", c.input);
        Process sim({LOKMAR_SIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--port",
                     std::to_string(FreeLoopbackPort()), "--no-color"},
                    "", dir / "input");
        EXPECT_EQ(sim.Wait(20s), 0) << sim.Stdout() << sim.Stderr();
        const std::string out = sim.Stdout();
        EXPECT_EQ(out.find("end of input: stopping") != std::string::npos, c.says_end_of_input) << out;
        // "hub" prints the devices, one "lock" line each; after quit nothing more runs.
        const auto console = out.find("Type a command");
        // The start of the console is where the next search begins, so lock lines printed before
        // it don't count as the output of `hub`.
        ASSERT_NE(console, std::string::npos) << out;
        const bool listed = out.find(" lock  ", console) != std::string::npos;
        // rfind with position 0 tests for a prefix. "hub" with or without its line end expects the
        // list; empty input and "quit\nhub\n" don't.
        EXPECT_EQ(listed, std::string(c.input).rfind("hub", 0) == 0) << out;
    }
}

TEST(SimConsole, AScenarioFailsOnACommandTheConsoleRefuses) {
    struct Case {
        const char* step;
        int status;
    };
    // The baseline and the 99_0 case use the same command, so only the unknown address makes the
    // difference. The three refused PINs have two digits, eleven digits and a letter pair after
    // digits.
    const Case cases[] = {
        {"turn 7_0 locked", 0},  // carried out: the baseline
        {"code set 7_0 3 12", 1},  // too short a PIN
        {"code set 7_0 3 12345678901", 1},  // too long
        {"code set 7_0 3 12ab", 1},
        {"lokc 7_0", 1},
        {"state", 1},
        {"turn 99_0 locked", 1},  // no such lock
        {"lock 7-0", 1},
        {"restart", 1},  // the simulator started no daemon
    };
    Broker broker;
    for (const auto& c : cases) {
        TempDir dir;
        WriteText(dir / "scenario", std::string(c.step) + "\n");
        // No cloud peer joins these runs and the scenario is a single step, so the status depends
        // on how the simulator itself takes that step.
        Process sim({LOKMAR_SIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--port",
                     std::to_string(FreeLoopbackPort()), "--scenario", dir / "scenario", "--no-color"});
        EXPECT_EQ(sim.Wait(20s), c.status) << c.step << "\n" << sim.Stdout();
        // The verdict line and the exit status must tell the same story: the good verdict appears
        // exactly when the status is 0.
        EXPECT_EQ(sim.Stdout().find("everything as expected") != std::string::npos, c.status == 0) << c.step;
    }
}

}  // namespace
}  // namespace lokmar::test
