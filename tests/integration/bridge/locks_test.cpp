// Locks and devices end to end: the fake cloud sends the commands, a hub peer on a real broker
// plays the locks and the hub core.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "bridge_fixture.h"
#include "cloud/cloud_message.h"

namespace lokmar::bridge {
namespace {

using namespace lokmar::test;
using nlohmann::json;

// The closing "#" matches every lock address, so this filter collects set commands and report
// requests alike. Counts taken with it are totals over all locks since the start of the test.
const char* const kLockCmds = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/#";
const char* const kCoreCmds = "pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1";

// Two locks of the supported model (fimp addresses 7 and 12) around a sensor.
const char* const kDevices = R"([
 {"id":31,"model":"zw_270_9_1","client":{"name":"Front door"},"fimp":{"adapter":"zwave-ad","address":"7","group":"0"},
  "param":{"batteryPercentage":95,"lockState":"locked","timestamp":"2026-12-15 10:00:00 +0100"},"room":3,
  "functionality":"security","services":{"door_lock":{"addr":"/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0"}}},
 {"id":40,"model":"zw_134_2_1","client":{"name":"Hall sensor"},"fimp":{"address":"9","group":"0"},"param":{},"room":3},
 {"id":52,"model":"zw_270_9_1","client":{"name":"Back door"},"fimp":{"address":"12","group":"2"},
  "param":{"batteryPercentage":80,"lockState":"unlocked ","timestamp":"2026-12-15 11:00:00 +0100"},"room":4}
])";

// Adds a second hub peer to the fixture. It answers device-list requests by itself, while lock
// reports are sent by the test through Report(), so each test decides when and with what state a
// lock reacts. A usual round is Cloud() to send a command, a wait on kLockCmds, Report(), and then
// WaitAnswers().
class LocksTest : public BridgeFixture {
protected:
    // The base set-up comes first, and the subscriptions are in place before a test starts its
    // handler, so that no early command is missed.
    void SetUp() override {
        BridgeFixture::SetUp();
        lockPeer_.Subscribe(kLockCmds);
        lockPeer_.Subscribe(kCoreCmds);
        // The hub core answers every device-list request with the current list.
        lockPeer_.OnMessage([this](const RawMessage& m) {
            // Lock commands arrive at the same callback because of the other subscription; they
            // are recorded by the peer but get no reply here.
            if (m.topic != kCoreCmds) return;
            const auto req = json::parse(m.payload);
            std::string devices;
            {
                // The list is copied under the lock and published after it is released, so
                // SetDevices() never waits for the broker.
                std::lock_guard l(mu_);
                devices = devices_;
            }
            // The reply goes to the topic named in the request and repeats its requestId, with the
            // request's uid as corid. That corid is what ties the list to the command that asked
            // for it. The device list is inserted as raw JSON.
            lockPeer_.Publish(req["resp_to"].get<std::string>(),
                              R"({"type":"evt.pd7.response","serv":"vinculum","val_t":"object","val":{"errors":null,)"
                              R"("param":{"device":)" + devices + R"(},"requestId":)" + req["val"]["requestId"].dump() +
                                  R"(,"success":true},"props":null,"tags":null,"corid":")" + req["uid"].get<std::string>() +
                                  R"(","ver":"1","uid":"core-1","ctime":"2026-12-15T10:00:00+0100"})");
        });
    }

    // Takes effect with the next device-list request. The text must be a valid JSON array, since
    // it is pasted into the reply unchecked.
    void SetDevices(const std::string& list) {
        std::lock_guard l(mu_);
        devices_ = list;
    }

    // A failed assertion ends only this helper, not the test that called it; the test then goes on
    // to its next wait.
    void Cloud(const std::string& text) { ASSERT_TRUE(shard_.SendText(text)); }
    // The time-out is sent as a text on purpose, and the answers must return it as a number. The
    // parameters are raw JSON, so a test can pass a wrong type or leave a member out.
    static std::string LockSet(const std::string& corid, const std::string& params) {
        return R"({"resp_to":")" + corid + R"(","timeout":"60000","message":{"task":"cmd.lock.set","parameters":)" + params + "}}";
    }
    // The state is raw JSON too, so a text needs its own quotes, as in R"("False")". The bolt is
    // reported as locked every time, which shows that only is_secured decides the state.
    void Report(const std::string& address, const std::string& is_secured) {
        hub_.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:" + address,
                     R"({"type":"evt.lock.report","serv":"door_lock","val_t":"object","val":{"is_secured":)" + is_secured +
                         R"(,"bolt_is_locked":true},"props":null,"tags":null,"ver":"1","corid":"","ctime":"","uid":"r"})");
    }

    // Text frames the cloud received, on the first connection unless told otherwise.
    std::vector<std::string> Answers(std::size_t conn = 0) {
        std::vector<std::string> out;
        // Opcode 1 is a text frame; close and ping frames are left out so that they do not shift
        // the index of an answer.
        for (const auto& f : shard_.Frames(conn))
            if (f.opcode == 1) out.push_back(f.data);
        return out;
    }
    // Waits for at least n answers. A test that must rule out an extra one checks the size
    // afterwards, usually behind a Drain().
    bool WaitAnswers(std::size_t n, std::size_t conn = 0) {
        return WaitUntil([&] { return Answers(conn).size() >= n; });
    }
    std::vector<RawMessage> LockCommands() { return lockPeer_.Received(kLockCmds); }

    // Hub events are handled one at a time in arrival order: once a lock set for a spare lock is
    // answered, every report published before it has been handled.
    void Drain(std::size_t answers_before) {
        // Each drain gets its own correlation id, so a second drain in one test cannot be mistaken
        // for the first.
        const std::string corid = "drain-" + std::to_string(++drains_);
        const std::size_t commands = LockCommands().size();
        Cloud(LockSet(corid, R"({"address":"99_9","lockState":true})"));
        ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, commands + 1));
        Report("99_9", "true");
        ASSERT_TRUE(WaitAnswers(answers_before + 1));
        // The caller passes the number of answers it expects so far, so the next one must belong
        // to the drain. An unexpected answer would take that place and fail this check.
        ASSERT_NE(Answers().back().find(corid), std::string::npos);
    }

    // The pending requests as stored; {} while the file is being replaced.
    json List() {
        // Parsing without exceptions gives a discarded value for a half-written or missing file.
        // Callers index the returned copy, where an absent list reads as null and so does not
        // equal an empty array; their WaitUntil() simply tries again.
        json doc = json::parse(StoreFile("list.json"), nullptr, false);
        return doc.is_discarded() ? json::object() : doc;
    }

    RawPeer lockPeer_{broker_.port()};
    std::mutex mu_;
    std::string devices_ = kDevices;
    int drains_ = 0;
};

TEST_F(LocksTest, LockAndUnlockAreAnsweredWhenTheLockReportsTheRequestedState) {
    StartConnected();
    // The second member is the value the lock must be sent, the third is what it reports back.
    // Reports are read loosely, so false, "False" and 0 all mean unlocked and "T" means locked,
    // while the cloud's lockState counts only when it is a real boolean.
    struct Case {
        std::string params, val, report;
    } cases[] = {
        {R"({"address":"7_0","lockState":true})", "true", "true"},
        {R"({"address":"7_0","lockState":false})", "false", "false"},
        {R"({"address":"7_0"})", "false", R"("False")"},                     // no state: an unlock
        {R"({"address":"7_0","lockState":"true"})", "false", "0"},          // a text is not a boolean
        {R"({"address":"7_0","lockState":true})", "true", R"("T")"},
    };
    const std::regex ctime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*)");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string corid = "c-" + std::to_string(i);
        Cloud(LockSet(corid, c.params));
        // The filter counts all commands of the test, so round i waits for i + 1 of them and reads
        // the one at index i.
        ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, i + 1)) << c.params;
        const RawMessage cmd = LockCommands()[i];
        EXPECT_EQ(cmd.topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0");
        const auto env = json::parse(cmd.payload);
        // Only ctime and uid differ between runs. They are copied from the message, checked for
        // their form below, and everything else must match to the byte.
        EXPECT_EQ(cmd.payload, R"({"type":"cmd.lock.set","serv":"door_lock","val_t":"bool","val":)" + c.val +
                                   R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":")" + env["ctime"].get<std::string>() +
                                   R"(","uid":")" + env["uid"].get<std::string>() + R"("})");
        EXPECT_TRUE(std::regex_match(env["ctime"].get<std::string>(), ctime)) << env["ctime"];
        EXPECT_EQ(env["uid"].get<std::string>().size(), 36u);
        ASSERT_TRUE(log_.WaitFor(">CmdLockSet - Address: 7_0, lockState: " + c.val));

        Report("7_0", c.report);
        ASSERT_TRUE(WaitAnswers(i + 1)) << c.params;
        const std::string answer = Answers()[i];
        const long long ts = json::parse(answer)["timestamp"];
        // This answer is written without white space, unlike the indented answer to a lock read,
        // and its time-out is the number 60000 although the command carried a text.
        EXPECT_EQ(answer, R"({"corid":")" + corid + R"(","timeout":60000,"timestamp":)" + std::to_string(ts) +
                              R"(,"message":{"task":"cmd.lock.set","code":200,"reason":"OK"}})");
        EXPECT_NEAR(static_cast<double>(ts), cloud::NowUnix(), 2);
        // The store may still hold the request when the cloud already has its answer, so the empty
        // list is waited for.
        EXPECT_TRUE(WaitUntil([&] { return List()["CmdLockSet"] == json::array(); })) << "answered requests leave the store";
    }
    EXPECT_TRUE(LogHas("Found cmd.lock.set request matching evt.lock.report response"));
    EXPECT_TRUE(LogHas("Sending response to shard-server"));
}

// The time-out is only passed through, so both ends of the 64-bit range, a negative number and a
// value just above 15 minutes must come back digit for digit. The text form must give the same
// number as the plain one.
TEST_F(LocksTest, AnswersCarryTheTimeOutAsReceivedWhateverItsSize) {
    StartConnected();
    struct Case {
        std::string sent, answered;
    } cases[] = {
        {"9223372036854775807", "9223372036854775807"},
        {R"("9223372036854775807")", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-5", "-5"},
        {"900001", "900001"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string corid = "t-" + std::to_string(i);
        Cloud(R"({"resp_to":")" + corid + R"(","timeout":)" + cases[i].sent +
              R"(,"message":{"task":"cmd.lock.set","parameters":{"address":"7_0","lockState":true}}})");
        ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, i + 1));
        // The command may reach the lock before the request is stored. A report sent in between
        // would have nothing to match, so the test waits for the correlation id in the file.
        ASSERT_TRUE(WaitUntil([&] { return StoreFile("list.json").find(corid) != std::string::npos; }));
        Report("7_0", "true");
        ASSERT_TRUE(WaitAnswers(i + 1)) << cases[i].sent;
        const std::string answer = Answers()[i];
        EXPECT_NE(answer.find(R"({"corid":")" + corid + R"(","timeout":)" + cases[i].answered + ","), std::string::npos)
            << answer;
    }
}

// Matching needs the exact address and the state that was asked for. The first match in stored
// order gets the answer, and all other requests satisfied by the same report are removed with it,
// because the lock has already reached their state.
TEST_F(LocksTest, OneReportAnswersTheOldestMatchAndRemovesEveryMatch) {
    const long long now = cloud::NowUnix();
    auto entry = [&](const std::string& corid, const std::string& address, bool state) {
        return R"({"corid":")" + corid + R"(","timeout":60000,"timestamp":)" + std::to_string(now) + R"(,"address":")" +
               address + R"(","lockState":)" + (state ? "true" : "false") + "}";
    };
    // Stored before the start: pending requests survive a restart.
    StoreList(R"({"CmdLockSet":[)" + entry("older", "7_0", true) + "," + entry("other-lock", "7_1", true) + "," +
              entry("unlock", "7_0", false) + "," + entry("newer", "7_0", true) + "]}");
    StartConnected();

    Report("7_1", "false");     // the right lock in the other state
    Report("7_00", "true");     // an address must match exactly
    Report("7_0", R"("yes")");  // not a boolean: taken as unlocked
    // Of the three reports above only the last finds a match: "yes" is read as unlocked and
    // answers "unlock". That is the one answer expected before this drain, whose own makes two.
    Drain(1);
    ASSERT_TRUE(log_.WaitFor("Can't parse is_secured \"yes\""));
    ASSERT_EQ(Answers().size(), 2u) << "the unlock request was answered by the unparsable report, and the drain";
    EXPECT_NE(Answers()[0].find(R"("corid":"unlock")"), std::string::npos);

    // Both "older" and "newer" ask lock 7_0 to be locked. Only "older" is answered, and
    // "other-lock" stays because its address is 7_1.
    Report("7_0", "true");
    ASSERT_TRUE(WaitAnswers(3));
    EXPECT_NE(Answers()[2].find(R"("corid":"older")"), std::string::npos);
    auto left = [&] {
        std::vector<std::string> corids;
        const json doc = List();
        for (const auto& e : doc["CmdLockSet"]) corids.push_back(e["corid"]);
        return corids;
    };
    EXPECT_TRUE(WaitUntil([&] { return left() == std::vector<std::string>{"other-lock"}; })) << List().dump();
    // Three answers are expected by now: "unlock", the first drain and "older". The drain must
    // bring the fourth, which leaves no room for a late answer to "newer".
    Drain(3);
    EXPECT_EQ(Answers().size(), 4u) << "the newer match was removed with the older one, unanswered";
}

// A match alone must not remove a request: the answer has to be sent first. With the session down
// nothing can be sent, so the request stays until another report arrives on a working connection.
TEST_F(LocksTest, ReportWhileTheSessionIsDownKeepsTheRequestForALaterReport) {
    StartConnected();
    Cloud(LockSet("c-1", R"({"address":"7_0","lockState":true})"));
    ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, 1));
    ASSERT_TRUE(WaitUntil([&] { return StoreFile("list.json").find("c-1") != std::string::npos; }));
    ASSERT_TRUE(shard_.SendClose(1000, "bye"));
    ASSERT_TRUE(WaitUntil([&] { return !peer().socket().IsConnected.load(); }));
    // Taken after the socket is down and before the report, so any write caused by the unsendable
    // answer would show as a difference.
    const std::string stored = StoreFile("list.json");

    Report("7_0", "true");
    ASSERT_TRUE(log_.WaitFor("Found cmd.lock.set request matching evt.lock.report response"));
    handler_->ConnectWebsocket();  // the next tick's reconnection, without waiting for it
    ASSERT_TRUE(shard_.WaitConnections(2, 5s));
    // The server counts the connection before the client has necessarily raised its own flag. A
    // report sent too early would find the session still down.
    ASSERT_TRUE(WaitUntil([&] { return peer().socket().IsConnected.load(); }));
    EXPECT_EQ(StoreFile("list.json"), stored) << "nothing written while the session was down";
    EXPECT_TRUE(Answers(0).empty());

    Report("7_0", "true");  // e.g. the daily poll's
    // The answer arrives on the second connection, hence index 1; the first one received none.
    ASSERT_TRUE(WaitAnswers(1, 1));
    EXPECT_NE(Answers(1)[0].find(R"("corid":"c-1")"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return List()["CmdLockSet"] == json::array(); }));
}

TEST_F(LocksTest, AddressesThatCannotNameALockAreRefusedAndNothingIsSent) {
    StartConnected();
    // The address becomes the end of a topic, so it must have the form of device and channel. "70"
    // has no channel, 7 is not a text, a slash would add topic levels, and "+" and "#" are
    // wildcards that MQTT does not allow in a topic to publish to.
    for (const char* params : {R"({"address":"70","lockState":true})", R"({"address":7,"lockState":true})",
                               R"({"address":"7_0/sv:x/ad:1","lockState":true})", R"({"address":"+_0","lockState":true})",
                               R"({"address":"#_0","lockState":true})"}) {
        Cloud(LockSet("refused", params));
    }
    ASSERT_TRUE(WaitUntil([&] {
        return log_.Count("String does not containt both device address and channel. Example '7_0'") == 5;
    }));
    // Commands that are refused produce nothing to wait for. The drain passes through the same
    // path afterwards, so one lock command in total shows that none of the five went out.
    Drain(0);
    ASSERT_EQ(LockCommands().size(), 1u) << "only the drain's command went out";
    EXPECT_EQ(StoreFile("list.json").find("refused"), std::string::npos);

    // No address at all is not refused: the command goes to an empty lock address.
    Cloud(LockSet("no-address", R"({"lockState":true})"));
    ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, 2));
    EXPECT_EQ(LockCommands()[1].topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:");
}

// The limits are inclusive, 256 bytes for a correlation id and 64 for an address, and they hold
// for lock sets, lock reads and device-list requests. What is refused is neither sent, answered
// nor stored, and the log names the reason without repeating the address.
TEST_F(LocksTest, OverlongCorrelationIdsAndAddressesAreRefusedAndNothingIsSentOrKept) {
    StartConnected();
    const std::string long_corid(257, 'c');
    const std::string long_address = "7_" + std::string(63, '0');  // 65 bytes
    struct Case {
        std::string text;
        std::string line;
    };
    const std::vector<Case> refused = {
        {LockSet(long_corid, R"({"address":"7_0","lockState":true})"),
         "Refused cmd.lock.set: its correlation id is over 256 bytes"},
        {LockSet("long-address", R"({"address":")" + long_address + R"(","lockState":true})"),
         "Refused cmd.lock.set: its lock address is over 64 bytes"},
        {R"({"resp_to":")" + long_corid + R"(","message":{"task":"cmd.lock.get","parameters":{"address":"7_0"}}})",
         "Refused cmd.lock.get: its correlation id is over 256 bytes"},
        {R"({"resp_to":"long-address","message":{"task":"cmd.lock.get","parameters":{"address":")" + long_address +
             R"("}}})",
         "Refused cmd.lock.get: its lock address is over 64 bytes"},
        {R"({"resp_to":")" + long_corid +
             R"(","message":{"task":"cmd.hub.get_all_devices","parameters":{"device_type":"lock"}}})",
         "Refused cmd.hub.get_all_devices: its correlation id is over 256 bytes"},
    };
    for (const auto& c : refused) Cloud(c.text);
    // The five expected lines all differ, so a count of exactly one for each shows that every
    // command was refused once and for the intended reason.
    for (const auto& c : refused) EXPECT_TRUE(WaitUntil([&] { return log_.Count(c.line) == 1; })) << c.line;
    Drain(0);
    EXPECT_EQ(Answers().size(), 1u) << "only the drain is answered";
    EXPECT_EQ(LockCommands().size(), 1u) << "only the drain's command went out";
    EXPECT_TRUE(lockPeer_.Received(kCoreCmds).empty());
    // The long correlation id consists of nothing but the letter c, so a short run of it is enough
    // to find even a shortened copy in the file.
    for (const char* kept : {"ccccccccc", "long-address"}) EXPECT_EQ(StoreFile("list.json").find(kept), std::string::npos);
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(long_address), std::string::npos) << "nor logged";

    // At the bounds the command goes out and is kept.
    const std::string corid(256, 'd');
    // Two characters and 62 zeros make exactly 64 bytes, one less than the refused address.
    const std::string address = "7_" + std::string(62, '0');
    Cloud(LockSet(corid, R"({"address":")" + address + R"(","lockState":true})"));
    ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, 2));
    EXPECT_EQ(LockCommands()[1].topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:" + address);
    EXPECT_TRUE(WaitUntil([&] { return List()["CmdLockSet"].dump().find(corid) != std::string::npos; }));
}

TEST_F(LocksTest, RequestsAreKeptInMemoryAndAnsweredWhileTheListFileCannotBeRead) {
    const std::string list = store_dir_ / "data/db/Requests/list.json";
    // A directory in the place of list.json cannot be read as a file, and the one inside keeps it
    // from being removed as an empty directory. Requests must then live in memory and still be
    // matched with reports.
    std::filesystem::create_directories(list + "/inside");
    StartConnected();
    Cloud(LockSet("c-1", R"({"address":"7_0","lockState":true})"));
    ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, 1));
    Report("7_0", "true");
    ASSERT_TRUE(WaitAnswers(1));
    EXPECT_NE(Answers()[0].find(R"("corid":"c-1")"), std::string::npos) << Answers()[0];
    // Each change (the request, then its removal) is logged once; the directory stays as it is.
    EXPECT_TRUE(WaitUntil([&] { return log_.Count("not written, the requests are kept in memory") == 2; }))
        << log_.Count("not written, the requests are kept in memory");
    EXPECT_TRUE(std::filesystem::is_directory(list + "/inside"));

    // Once it can be read again, the next change writes what memory holds.
    std::filesystem::remove_all(list);
    Cloud(LockSet("c-2", R"({"address":"7_0","lockState":false})"));
    ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, 2));
    EXPECT_TRUE(WaitUntil([&] { return List()["CmdLockSet"].dump().find("c-2") != std::string::npos; })) << List().dump();
    // Memory is what gets written, and "c-1" was removed there when it was answered. An entry
    // coming back would make this two.
    EXPECT_EQ(List()["CmdLockSet"].size(), 1u);
}

// A lock read is not sent to the lock. The handler asks the hub core for its device list, picks
// the entry with the address and builds the answer from it, or answers 404 when there is none.
TEST_F(LocksTest, LockReadIsAnsweredFromTheHubCoresDeviceList) {
    StartConnected();
    Cloud(R"({"resp_to":"get-12","timeout":30000,"message":{"task":"cmd.lock.get","parameters":{"address":"12_0"}}})");
    ASSERT_TRUE(WaitAnswers(1));
    // The device-list request, exactly: its uid is the cloud's correlation id.
    ASSERT_TRUE(lockPeer_.WaitFor(kCoreCmds, 1));
    const auto requests = lockPeer_.Received(kCoreCmds);
    ASSERT_EQ(requests.size(), 1u);
    // The requestId and the ctime are the same fixed values in this request, so the uid has to
    // tell one request from another. It carries the cloud's correlation id, which comes back as
    // the reply's corid.
    EXPECT_EQ(requests[0].payload,
              R"({"type":"cmd.pd7.request","serv":"vinculum","val_t":"object","val":{"cmd":"get","component":null,"id":null,)"
              R"("param":{"components":["device"]},"requestId":7294},"tags":null,"props":{},"ver":"1","corid":"",)"
              R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:lokmar/ad:response","src":"lokmar","ctime":"2019-09-04 17:36:31 +0200",)"
              R"("uid":"get-12"})");
    const std::string answer = Answers()[0];
    const long long ts = json::parse(answer)["timestamp"];
    // The lock is found by its address 12 although the command names channel 0 and the device's
    // group is 2; the channel in the answer comes from the group. Room and battery level turn into
    // texts, and "unlocked " with its trailing space reads as false.
    EXPECT_EQ(answer, "{\n    \"corid\": \"get-12\",\n    \"timeout\": 30000,\n    \"timestamp\": " + std::to_string(ts) +
                          ",\n    \"message\": {\n        \"task\": \"cmd.lock.get\",\n        \"code\": 200,\n"
                          "        \"reason\": \"OK\",\n        \"data\": {\n            \"name\": \"Back door\",\n"
                          "            \"room\": \"4\",\n            \"id\": 52,\n            \"address\": 12,\n"
                          "            \"channel\": 2,\n            \"lockState\": false,\n"
                          "            \"batteryPercentage\": \"80\",\n"
                          "            \"timestamp\": \"2026-12-15 11:00:00 +0100\"\n        }\n    }\n}");
    EXPECT_TRUE(LogHas("12_0"));
    EXPECT_TRUE(LogHas(">CmdLockGet"));
    EXPECT_TRUE(LogHas("Corid match!"));

    Cloud(R"({"resp_to":"get-99","timeout":30000,"message":{"task":"cmd.lock.get","parameters":{"address":"99_0"}}})");
    ASSERT_TRUE(WaitAnswers(2));
    const auto missing = json::parse(Answers()[1]);
    EXPECT_EQ(missing["message"]["code"], 404);
    EXPECT_EQ(missing["message"]["reason"], "Device not found");
    // The member must be present and null. Its presence is tested first, because indexing a
    // constant JSON object with an absent key is undefined.
    EXPECT_TRUE(missing["message"].contains("data") && missing["message"]["data"].is_null());
    EXPECT_TRUE(WaitUntil([&] { return List()["CmdLockGet"] == json::array(); })) << List().dump();
    EXPECT_EQ(List()["GetAllDevices"], nullptr) << "a lock read is not a device-list request";
}

TEST_F(LocksTest, DeviceListAnswersEveryLockOfTheModelInListOrder) {
    StartConnected();
    // The address list names only 7_0, yet both locks come back: the list is checked for its type
    // but does not narrow the result.
    Cloud(R"({"resp_to":"all-1","timeout":30000,"message":{"task":"cmd.hub.get_all_devices","parameters":{"device_type":"lock","address":["7_0"]}}})");
    ASSERT_TRUE(WaitAnswers(1));
    // The ordered variant keeps the members as they were sent, which the textual comparison below
    // needs; the plain type would sort them by name.
    const auto answer = nlohmann::ordered_json::parse(Answers()[0]);
    EXPECT_EQ(answer["corid"], "all-1");
    EXPECT_EQ(answer["message"]["task"], "cmd.hub.get_all_devices");
    EXPECT_EQ(answer["message"]["code"], 200);
    const auto& data = answer["message"]["data"];
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].dump(), R"({"name":"Front door","room":"3","id":31,"address":7,"channel":0,"lockState":true,)"
                              R"("batteryPercentage":"95","timestamp":"2026-12-15 10:00:00 +0100"})");
    EXPECT_EQ(data[1]["address"], 12);
    EXPECT_TRUE(LogHas(">GetAllDevices"));
    EXPECT_TRUE(WaitUntil([&] { return List()["GetAllDevices"] == json::array(); })) << List().dump();

    // Dropped without an answer: another device type, an address list that is not texts.
    Cloud(R"({"resp_to":"sensors","message":{"task":"cmd.hub.get_all_devices","parameters":{"device_type":"sensor"}}})");
    Cloud(R"({"resp_to":"bad-list","message":{"task":"cmd.hub.get_all_devices","parameters":{"device_type":"lock","address":[7]}}})");
    ASSERT_TRUE(log_.WaitFor("Can't read the address list [7]"));

    // A hub without such locks answers with an empty list; members of the wrong type read as zero.
    SetDevices(R"([{"id":"forty","model":"zw_134_2_1","room":"hall"}])");
    Cloud(R"({"resp_to":"all-2","timeout":30000,"message":{"task":"cmd.hub.get_all_devices","parameters":{"device_type":"lock"}}})");
    ASSERT_TRUE(WaitAnswers(2));
    const auto empty = json::parse(Answers()[1]);
    EXPECT_EQ(empty["corid"], "all-2");
    EXPECT_EQ(empty["message"]["code"], 200);
    EXPECT_EQ(empty["message"]["reason"], "OK");
    EXPECT_EQ(empty["message"]["data"], json::array());
    EXPECT_TRUE(LogHas("Can't fully read the hub core's device list: device[0].id: expected an integer, found a string"));
    EXPECT_EQ(Answers().size(), 2u);
    EXPECT_EQ(StoreFile("list.json").find("sensors"), std::string::npos);
}

// A poll fetches the device list and sends one report request to each lock of the model, in list
// order. The sensor between the two locks gets none.
TEST_F(LocksTest, PollAsksEveryLockOfTheModelForAReport) {
    StartConnected();
    handler_->PollLocks();
    ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, 2));
    const auto polls = LockCommands();
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0");
    // The second lock has group 2 in the list, yet it is polled on channel 0: the poll takes only
    // the device address from the entry.
    EXPECT_EQ(polls[1].topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:12_0");
    EXPECT_EQ(polls[0].payload, R"({"type":"cmd.lock.get_report","serv":"door_lock","val_t":"null","val":null,)"
                                R"("tags":null,"props":{},"ver":"","corid":"","src":"-","ctime":"","uid":""})");
    EXPECT_TRUE(LogHas("<cron> Polling locks"));
    // The device list came fresh from the hub core, on the inventory client's own request.
    ASSERT_TRUE(lockPeer_.WaitFor(kCoreCmds, 1));
    const auto requests = lockPeer_.Received(kCoreCmds);
    ASSERT_EQ(requests.size(), 1u);
    // The poll uses the inventory client's response topic, which keeps its list apart from the
    // replies that answer cloud commands.
    EXPECT_EQ(json::parse(requests[0].payload)["resp_to"], api_.ResponseTopic());

    // No lock of the model: nothing published. A hub core that does not answer: an error line.
    SetDevices(R"([{"id":40,"model":"zw_134_2_1","fimp":{"address":"9"}}])");
    handler_->PollLocks();
    ASSERT_TRUE(lockPeer_.WaitFor(kCoreCmds, 2));
    ASSERT_TRUE(WaitUntil([&] { return log_.Count("<cron> Polling locks") == 2; }));
    // Without a callback the hub core stays silent, so the next list request can only time out.
    lockPeer_.OnMessage(nullptr);
    // The count is taken before the poll, so only a time-out caused by that poll can satisfy the
    // wait.
    const std::size_t timeouts = log_.Count("request timed out");
    handler_->PollLocks();
    ASSERT_TRUE(WaitUntil([&] { return log_.Count("request timed out") > timeouts; }));
    EXPECT_EQ(LockCommands().size(), 2u);
    EXPECT_EQ(log_.Count("<cron> Polling locks"), 2u) << "logged for the list without locks, not for the failure";
}

// Replaces the wall clock so that the test sets the time of day. At 00:00:59 nothing may be sent;
// one second later, at 00:01:00, both locks must be polled.
TEST_F(LocksTest, DailyPollRunsAtOneMinutePastMidnightLocalTime) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 16;
    tm.tm_min = 0;
    tm.tm_sec = 59;
    // A negative value lets mktime work out whether daylight saving applies, so the moment is
    // right in whatever time zone the test runs. Months count from 0, which makes 11 December.
    tm.tm_isdst = -1;
    const auto before = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    // The clock function holds its own share of this value, so it stays usable even if the handler
    // reads the time after the test body has ended. It is atomic because the test changes it while
    // the handler may be reading it.
    auto now = std::make_shared<std::atomic<std::chrono::system_clock::rep>>(before.time_since_epoch().count());
    timings_.wall_clock = [now] { return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now->load())); };
    StartConnected();
    EXPECT_TRUE(LogHas("<cron> Scheduled lock polling every day at 00:01"));
    EXPECT_TRUE(LockCommands().empty());
    *now = (before + std::chrono::seconds(1)).time_since_epoch().count();
    // Two locks of the model are in the default list, so one run of the poll gives two commands;
    // the check below would notice a run that had already been repeated.
    ASSERT_TRUE(lockPeer_.WaitFor(kLockCmds, 2));
    EXPECT_EQ(LockCommands().size(), 2u);
    EXPECT_EQ(json::parse(LockCommands()[0].payload)["type"], "cmd.lock.get_report");
}

}  // namespace
}  // namespace lokmar::bridge
