// User code commands and the lock reports that answer them, over a real broker with the test
// playing the lock and the fake shard server playing the cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "bridge_fixture.h"
#include "cloud/cloud_message.h"

namespace lokmar::bridge {
namespace {

using namespace lokmar::test;
using nlohmann::json;

// The trailing # takes in whatever lock address follows, so commands for 7_0, 8_0 or an empty
// address land under one key in arrival order. The same string must be used to subscribe, to wait
// and to read back.
constexpr char kCommands[] = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:user_code/#";

// A test issues a command with Send, looks at what reached the lock with LockGot, plays the lock's
// reply with ConfigReport, AccessReport or Report, and then checks the cloud's side with Answer
// and the store with PendingBecomes.
class UserCodesTest : public BridgeFixture {
protected:
    // The lock's subscription is in place before a test calls StartConnected, so no command can go
    // out unheard. The base set-up has to run first because hub_ comes from it.
    void SetUp() override {
        BridgeFixture::SetUp();
        hub_.Subscribe(kCommands);
    }

    // params is spliced in as raw JSON, so callers pass a complete object. corid and task are put
    // between quotes without escaping; a test that needs quotes inside an id writes its message by
    // hand. The timeout of 30000 is the number ExpectAnswer looks for in the answer.
    static std::string Command(const std::string& task, const std::string& corid, const std::string& params) {
        return R"({"resp_to":")" + corid + R"(","timeout":30000,"message":{"task":")" + task + R"(","parameters":)" +
               params + "}}";
    }

    // Sends a cloud command and waits until it is pending; its command to the lock follows at once.
    void Send(const std::string& task, const std::string& corid, const std::string& params) {
        // ASSERT macros return from the function they stand in, which is why the helpers using
        // them are void. A failure here ends Send and is recorded, while the calling test runs on.
        ASSERT_TRUE(shard_.SendText(Command(task, corid, params)));
        // These names are the keys of the store's lists. A task that is neither set nor get falls
        // through to the clear list.
        const std::string list = task == "cmd.usercode.set" ? "CmdUsercodeSet"
                                 : task == "cmd.usercode.get" ? "CmdUsercodeGet"
                                                              : "CmdUsercodeClear";
        // Only the list of this task is searched, so an id already pending under another task does
        // not end the wait early. Returning after the entry is stored keeps the list in the order
        // of the Send calls and lets a report published next find its request.
        ASSERT_TRUE(WaitUntil([&] {
            const auto p = Pending(list);
            return std::find(p.begin(), p.end(), corid) != p.end();
        })) << corid;
    }
    // at() throws when command i has not arrived, so wait with hub_.WaitFor(kCommands, i + 1)
    // first. The index counts commands of the three kinds together, including the get that follows
    // a clear.
    RawMessage LockGot(std::size_t i) { return hub_.Received(kCommands).at(i); }

    // val goes in as raw JSON and has to fit val_t: an object of strings for "str_map", while
    // "object" may also hold numbers, booleans and arrays. The lock is named only by the end of
    // the topic.
    void Report(const std::string& lock, const std::string& type, const std::string& val_t, const std::string& val) {
        hub_.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:user_code/ad:" + lock,
                     R"({"type":")" + type + R"(","serv":"user_code","val_t":")" + val_t + R"(","val":)" + val + "}");
    }
    // With an empty user_id the report names no set or get, which leaves the slot and the lock
    // address to find a pending clear.
    void ConfigReport(const std::string& lock, const std::string& user_id, const std::string& slot,
                      const std::string& status) {
        Report(lock, "evt.usercode.config_report", "str_map",
               R"({"alias":"Pin )" + slot + R"(","slot":")" + slot + R"(","user_id":")" + user_id +
                   R"(","user_status":")" + status + R"("})");
    }
    // The lock is fixed to 7_0 and the digits under identification stand for a typed code. One
    // test searches the log for exactly these digits, so change them in both places.
    void AccessReport(const std::string& event, const std::string& slot) {
        Report("7_0", "evt.usercode.access_report", "str_map",
               R"({"alias":"Pin","event":")" + event + R"(","id_type":"pin","identification":"86420","permission":"granted","slot":")" +
                   slot + R"("})");
    }
    // Reports are handled one at a time in arrival order: once this one was handled, so was
    // every report sent before it.
    void Barrier() {
        // The counter gives each barrier its own log line to wait for, and the closing # keeps
        // "barrier-1#" from being found inside "barrier-12#". The event is not code_added, so the
        // barrier itself answers no pending set.
        const std::string event = "barrier-" + std::to_string(++barriers_) + "#";
        AccessReport(event, "0");
        ASSERT_TRUE(log_.WaitFor(event));
    }

    // Frames are counted per connection: after a reconnect the first answer is Answer(0, 1). If
    // the frame does not come within 5 s the failure is recorded and a null value is returned
    // instead of reading past the end.
    json Answer(std::size_t i, std::size_t conn = 0) {
        EXPECT_TRUE(shard_.WaitFrames(conn, i + 1, 5s)) << "answer " << i;
        const auto frames = shard_.Frames(conn);
        return i < frames.size() ? json::parse(frames[i].data) : json();
    }
    std::vector<std::string> Pending(const std::string& list) {
        std::vector<std::string> out;
        // Parsing runs without exceptions: text that is not valid JSON gives a discarded value,
        // which is not an object, so the result is an empty list and the polling callers simply
        // try again.
        const json doc = json::parse(StoreFile("list.json"), nullptr, false);
        if (doc.is_object() && doc[list].is_array())
            for (const auto& e : doc[list]) out.push_back(e["corid"]);
        return out;
    }
    // An answer leaves before the store is written.
    bool PendingBecomes(const std::string& list, const std::vector<std::string>& want) {
        // The whole vector is compared, so the order of the ids counts as well as their presence.
        // Tests rely on this to check how removal rearranges a list.
        if (WaitUntil([&] { return Pending(list) == want; })) return true;
        ADD_FAILURE() << list << " holds " << testing::PrintToString(Pending(list));
        return false;
    }
    // Checks the parts common to the answers of the three tasks. The data of a get and the
    // timestamp are left to the tests that care about them.
    static void ExpectAnswer(const json& a, const std::string& corid, const std::string& task, int code,
                             const std::string& reason) {
        EXPECT_EQ(a["corid"], corid) << a;
        EXPECT_EQ(a["timeout"], 30000) << a;
        EXPECT_EQ(a["message"]["task"], task) << a;
        EXPECT_EQ(a["message"]["code"], code) << a;
        EXPECT_EQ(a["message"]["reason"], reason) << a;
    }

    // gtest builds a new fixture object for each test, so the numbering starts at barrier-1# every
    // time.
    int barriers_ = 0;
};

// Follows one set the whole way. The correlation id c-1 goes to the lock as user_id and the pin as
// code; the config report brings the user_id back, and that is how the pending set is found again.
TEST_F(UserCodesTest, SetIsStoredWithoutItsPinSentAsTheFixedCommandAndAnsweredByTheConfigReport) {
    StartConnected();
    Send("cmd.usercode.set", "c-1", R"({"address":"7_0","slot":"3","pin":"4711"})");
    ASSERT_TRUE(hub_.WaitFor(kCommands, 1));
    const RawMessage cmd = LockGot(0);
    EXPECT_EQ(cmd.topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:user_code/ad:7_0");
    // The full text is compared, so the key order, the empty fields and the constant ctime belong
    // to what the lock must receive. A change to the serialisation shows up here even if the JSON
    // stays equivalent.
    EXPECT_EQ(cmd.payload,
              R"({"type":"cmd.usercode.set","serv":"user_code","val_t":"str_map","val":{"alias":"Pin 3","code":"4711",)"
              R"("id_type":"pin","slot":"3","user_id":"c-1","user_status":"enabled"},"tags":null,"props":{},"ver":"",)"
              R"("corid":"","ctime":"2019-04-30T10:42:45+0200","uid":""})");
    EXPECT_TRUE(log_.WaitFor(">CmdUsercodeSet - Address: 7_0 Slot: 3"));
    // Send has already seen the entry in the store, so it can be read without another wait. The
    // request gave the slot as the string "3"; the store holds the number 3.
    const json stored = json::parse(StoreFile("list.json"))["CmdUsercodeSet"][0];
    EXPECT_EQ(stored["pin"], "");
    EXPECT_EQ(stored["userstatus"], "enabled");
    EXPECT_EQ(stored["slot"], 3);
    EXPECT_NEAR(stored["timestamp"].get<double>(), cloud::NowUnix(), 2);

    ConfigReport("7_0", "c-1", "3", "enabled");
    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s));
    const std::string text = shard_.Frames(0)[0].data;
    // The timestamp is the one part of the answer not known beforehand. It is read from the
    // answer, put into the expected text, and checked against the clock on its own below. As a
    // long long it prints without decimals, so fractional seconds in the answer would fail the
    // comparison.
    const long long ts = json::parse(text)["timestamp"];
    EXPECT_EQ(text, "{\n    \"corid\": \"c-1\",\n    \"timeout\": 30000,\n    \"timestamp\": " + std::to_string(ts) +
                        ",\n    \"message\": {\n        \"task\": \"cmd.usercode.set\",\n        \"code\": 200,\n"
                        "        \"reason\": \"OK\"\n    }\n}");
    EXPECT_NEAR(static_cast<double>(ts), cloud::NowUnix(), 2);
    EXPECT_TRUE(PendingBecomes("CmdUsercodeSet", {}));
    for (const char* line : {"New msg with type: evt.usercode.config_report", "Corid match! CmdUsercodeSet",
                             "Req: user_status: enabled, slot: 3, address: 7_0",
                             "Res: user_status: enabled, slot: 3, address: 7_0", "Sending response to shard-server"})
        EXPECT_TRUE(LogHas(line)) << line;
}

// A set is found by the reported user id alone. Status, slot and lock then decide between 200 and
// 500, so a wrong slot is an answer with an error and not a report that is passed over.
TEST_F(UserCodesTest, SetAnswersFollowTheReportedStatusSlotAndLock) {
    StartConnected();
    // lock, slot and status are what the report says, not what was asked: the request is slot 3 at
    // 7_0 in each case.
    struct Case {
        const char* corid;
        const char* lock;
        const char* slot;
        const char* status;
        int code;
        std::string reason;
    };
    // The first case agrees with the request and the others differ from it in one value each, so
    // each error text can be tied to its cause.
    const std::vector<Case> cases = {
        {"ok", "7_0", "3", "enabled", 200, "OK"},
        {"status", "7_0", "3", "disabled", 500, "Error: 'user_status' in response is set to: disabled"},
        {"slot", "7_0", "4", "enabled", 500, "Error: slot or address in response does not match the request"},
        {"lock", "8_0", "3", "enabled", 500, "Error: slot or address in response does not match the request"},
    };
    // The sets are pending together with the same slot and lock, so a report can only be told
    // apart by its id.
    for (std::size_t i = 0; i < cases.size(); ++i)
        Send("cmd.usercode.set", cases[i].corid, R"({"address":"7_0","slot":3,"pin":"1"})");
    // A pending clear of the reported slot and lock is not reached once a set matched by its id.
    Send("cmd.usercode.clear", "clear-8", R"({"address":"8_0","slot":3})");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Waiting for the answer before the next report goes out ties frame i to case i.
        ConfigReport(cases[i].lock, cases[i].corid, cases[i].slot, cases[i].status);
        ExpectAnswer(Answer(i), cases[i].corid, "cmd.usercode.set", cases[i].code, cases[i].reason);
    }
    EXPECT_TRUE(PendingBecomes("CmdUsercodeSet", {})) << "a mismatch is answered and removed too";
    EXPECT_TRUE(PendingBecomes("CmdUsercodeClear", {"clear-8"}));
    EXPECT_TRUE(LogHas("Res: user_status: enabled, slot: 3, address: 8_0"));
}

// Once the cloud's JSON is decoded, the id, slot and pin contain quotes and commas. Pasted as they
// are into the command, the pin would end its own string and add a second user_status set to
// disabled.
TEST_F(UserCodesTest, RequestValuesCannotAddOrChangeKeysOfTheCommand) {
    StartConnected();
    ASSERT_TRUE(shard_.SendText(R"({"resp_to":"c\",\"code\":\"0000","message":{"task":"cmd.usercode.set",)"
                                R"("parameters":{"address":"7_0","slot":"3\",\"alias\":\"x","pin":"12\",\"user_status\":\"disabled"}}})"));
    ASSERT_TRUE(hub_.WaitFor(kCommands, 1));
    const json val = json::parse(LockGot(0).payload)["val"];
    // The six keys are alias, code, id_type, slot, user_id and user_status. A repeated key would
    // not raise this number, because parsing keeps one value per key, so the values are checked as
    // well.
    EXPECT_EQ(val.size(), 6u) << val;
    // The raw string has real backslashes in it: the lock gets the value with its quotes in
    // escaped form, still held within a single string.
    EXPECT_EQ(val["code"], R"(12\",\"user_status\":\"disabled)");
    EXPECT_EQ(val["user_id"], R"(c\",\"code\":\"0000)");
    EXPECT_EQ(val["user_status"], "enabled");
    EXPECT_EQ(val["slot"], "0") << "a slot that does not parse is 0";
    EXPECT_EQ(val["alias"], "Pin 0");
}

// One id is pending in two lists for the same slot and lock. Nothing in the report can tell them
// apart, so only the order in which the lists are tried decides who is answered.
TEST_F(UserCodesTest, GetIsAnsweredWithTheSlotDataAndBeforeASetSharingItsId) {
    StartConnected();
    Send("cmd.usercode.set", "shared", R"({"address":"7_0","slot":3,"pin":"1"})");
    Send("cmd.usercode.get", "shared", R"({"address":"7_0","slot":3})");
    ASSERT_TRUE(hub_.WaitFor(kCommands, 2));
    EXPECT_EQ(LockGot(1).payload,
              R"({"type":"cmd.usercode.get","serv":"user_code","val_t":"str_map","val":{"slot":"3"},"tags":null,)"
              R"("props":{},"ver":"","corid":"","ctime":"2019-04-30T10:42:45+0200","uid":""})");
    EXPECT_TRUE(log_.WaitFor(">CmdUsercodeGet - Task: get Address: 7_0 Slot: 3"));

    ConfigReport("7_0", "shared", "3", "enabled");
    const json get = Answer(0);
    ExpectAnswer(get, "shared", "cmd.usercode.get", 200, "OK");
    // The data holds these four keys. The pin test sends a report with an extra code key and
    // expects its value nowhere in the frames to the cloud.
    EXPECT_EQ(get["message"]["data"].dump(), R"({"alias":"Pin 3","slot":"3","user_id":"shared","user_status":"enabled"})");
    EXPECT_TRUE(LogHas("Corid match! CmdUsercodeGet"));
    EXPECT_TRUE(PendingBecomes("CmdUsercodeGet", {}));
    // One report answers one request: the set with the same id stays until the lock reports again.
    EXPECT_TRUE(PendingBecomes("CmdUsercodeSet", {"shared"}));

    ConfigReport("7_0", "shared", "3", "enabled");
    ExpectAnswer(Answer(1), "shared", "cmd.usercode.set", 200, "OK");
    EXPECT_FALSE(Answer(1)["message"].contains("data"));
}

// A clear sends two commands to the same topic, the clear and then a get for the slot. The config
// report brought by that get shows whether the slot is free, and it is matched by slot and lock
// because it need not carry the clear's id.
TEST_F(UserCodesTest, ClearIsReadBackAndAnsweredByTheSlotStatus) {
    StartConnected();
    Send("cmd.usercode.clear", "clr-1", R"({"address":"7_0","slot":4})");
    ASSERT_TRUE(hub_.WaitFor(kCommands, 1));
    EXPECT_EQ(LockGot(0).payload,
              R"({"type":"cmd.usercode.clear","serv":"user_code","val_t":"str_map","val":{"id_type":"pin","slot":"4"},)"
              R"("tags":null,"props":{},"ver":"","corid":"","ctime":"2019-04-30T10:42:45+0200","uid":""})");
    ASSERT_TRUE(hub_.WaitFor(kCommands, 2)) << "the read-back";
    EXPECT_EQ(json::parse(LockGot(1).payload)["type"], "cmd.usercode.get");
    EXPECT_EQ(LockGot(1).topic, LockGot(0).topic);
    EXPECT_TRUE(log_.WaitFor(">CmdUsercodeGet - Task: clear Address: 7_0 Slot: 4"));
    EXPECT_TRUE(LogHas(">CmdUsercodeClear - sent to address: 7_0 at slot: 4"));
    EXPECT_TRUE(LogHas("Checking if CmdUsercodeClear was a success"));
    EXPECT_TRUE(PendingBecomes("CmdUsercodeGet", {})) << "the read-back is not recorded";
    // "disabled" means success for a clear, while the same status is an error for a set.
    ConfigReport("7_0", "", "4", "disabled");
    ExpectAnswer(Answer(0), "clr-1", "cmd.usercode.clear", 200, "OK");
    EXPECT_TRUE(LogHas("Slot and address match! CmdUsercodeClear"));

    Send("cmd.usercode.clear", "clr-2", R"({"address":"7_0","slot":4})");
    // The id "someone" belongs to no pending request, so the match falls to slot 4 at 7_0. The
    // slot is still enabled, which makes the answer a 500; the clear is removed from the list all
    // the same.
    ConfigReport("7_0", "someone", "4", "enabled");
    ExpectAnswer(Answer(1), "clr-2", "cmd.usercode.clear", 500, "Code has not been cleared.");
    EXPECT_TRUE(PendingBecomes("CmdUsercodeClear", {}));
}

TEST_F(UserCodesTest, AddressesThatCouldChangeTheTopicAreRefused) {
    StartConnected();
    // "7" has no channel, a slash would add a level to the topic, and + and # are MQTT wildcards,
    // which a topic to publish on must not contain.
    const std::vector<std::string> bad = {"7", "7_0/x", "7_+", "#_0", "7_0/#"};
    for (const auto& address : bad) {
        // SendText is used directly because Send waits for the request to become pending, which a
        // refused one never does.
        for (const char* task : {"cmd.usercode.set", "cmd.usercode.get", "cmd.usercode.clear"})
            ASSERT_TRUE(shard_.SendText(Command(task, "bad", R"({"address":")" + address + R"(","slot":1,"pin":"1"})")));
    }
    // Without an address the command goes to an empty service address.
    Send("cmd.usercode.get", "no-address", R"({"slot":1})");
    ASSERT_TRUE(hub_.WaitFor(kCommands, 1));
    Send("cmd.usercode.set", "good", R"({"address":"7_0","slot":1,"pin":"1"})");
    ASSERT_TRUE(hub_.WaitFor(kCommands, 2));
    EXPECT_EQ(LockGot(0).topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:user_code/ad:");
    EXPECT_EQ(LockGot(1).topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:user_code/ad:7_0");
    // Five addresses with three tasks make fifteen refusals but five of these lines, since only
    // the set logs the reason.
    ASSERT_TRUE(WaitUntil([&] {
        return log_.Count("Address provided does not contain an underscore followed by a number e.g. '41_0'. The first "
                          "number being the address followed by the channel.") == bad.size();
    }));
    ASSERT_TRUE(log_.WaitFor(">CmdUsercodeSet - Address: 7_0 Slot: 1"));
    // The two lines belong to the commands that went out, the get without an address and the good
    // set.
    EXPECT_EQ(log_.Count(">CmdUsercode"), 2u) << "refused get and clear stop without a line";
    EXPECT_EQ(hub_.Received(kCommands).size(), 2u);
    EXPECT_TRUE(PendingBecomes("CmdUsercodeSet", {"good"}));
    EXPECT_TRUE(PendingBecomes("CmdUsercodeGet", {"no-address"}));
    EXPECT_TRUE(PendingBecomes("CmdUsercodeClear", {}));
}

TEST_F(UserCodesTest, OverlongCorrelationIdsAndAddressesAreRefusedAndNothingIsSentOrKept) {
    StartConnected();
    // One byte over the bound of 256. Each message breaks one bound only: the long id comes with a
    // good address and the long address with a short id, so each refusal has a single possible
    // reason.
    const std::string long_corid(257, 'c');
    const std::string long_address = "7_" + std::string(63, '0');  // 65 bytes
    for (const char* task : {"cmd.usercode.set", "cmd.usercode.get", "cmd.usercode.clear"}) {
        ASSERT_TRUE(shard_.SendText(Command(task, long_corid, R"({"address":"7_0","slot":1,"pin":"1"})")));
        ASSERT_TRUE(shard_.SendText(Command(task, "long-address", R"({"address":")" + long_address + R"(","slot":1,"pin":"1"})")));
    }
    for (const char* task : {"cmd.usercode.set", "cmd.usercode.get", "cmd.usercode.clear"}) {
        const std::string prefix = std::string("Refused ") + task + ": its ";
        // Six messages were sent, two for each task. Requiring exactly one line for each task and
        // reason shows that none was refused for the wrong cause or logged twice.
        EXPECT_TRUE(WaitUntil([&] { return log_.Count(prefix + "correlation id is over 256 bytes") == 1; })) << task;
        EXPECT_TRUE(WaitUntil([&] { return log_.Count(prefix + "lock address is over 64 bytes") == 1; })) << task;
    }
    // At the bounds the command goes out and is kept.
    const std::string corid(256, 'd');
    // 2 + 62 = 64 bytes, the longest address still accepted.
    const std::string address = "7_" + std::string(62, '0');
    Send("cmd.usercode.set", corid, R"({"address":")" + address + R"(","slot":1,"pin":"1"})");
    ASSERT_TRUE(hub_.WaitFor(kCommands, 1));
    EXPECT_EQ(LockGot(0).topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:user_code/ad:" + address);
    Barrier();
    EXPECT_EQ(hub_.Received(kCommands).size(), 1u) << "nothing refused went out";
    EXPECT_TRUE(PendingBecomes("CmdUsercodeSet", {corid}));
    EXPECT_TRUE(PendingBecomes("CmdUsercodeGet", {}));
    EXPECT_TRUE(PendingBecomes("CmdUsercodeClear", {}));
    EXPECT_EQ(log_.Count(">CmdUsercode"), 1u);
}

// A users report lists the occupied slots of one lock. A set is confirmed when its id is in the
// list. A clear is judged by its slot: missing from the list is success, present is failure.
TEST_F(UserCodesTest, UsersReportAnswersSetsByIdAndClearsOfItsLock) {
    StartConnected();
    // The sets ask for slot 2, yet the report shows set-a in slot 1 and set-c in slot 4 and both
    // are answered OK: this report compares the id and not the slot, unlike a config report. set-b
    // is not listed and stays pending.
    for (const char* corid : {"set-a", "set-b", "set-c"})
        Send("cmd.usercode.set", corid, R"({"address":"7_0","slot":2,"pin":"1"})");
    // The list starts as clr-3, clr-1, other-channel, other-lock. Removing clr-3 moves other-lock
    // to the front; removing clr-1 moves other-channel into second place. That gives the order
    // other-lock, other-channel expected below.
    Send("cmd.usercode.clear", "clr-3", R"({"address":"7_0","slot":3})");
    Send("cmd.usercode.clear", "clr-1", R"({"address":"7_0","slot":1})");
    Send("cmd.usercode.clear", "other-channel", R"({"address":"7_1","slot":3})");
    Send("cmd.usercode.clear", "other-lock", R"({"address":"8_0","slot":3})");

    Report("7_0", "evt.usercode.users_report", "object",
           R"({"device_id":7,"pin":[{"alias":"a","isEnabled":true,"slot":1,"userId":"set-a","code":"1"},)"
           R"({"alias":"b","isEnabled":true,"slot":2,"userId":"unknown"},{"alias":"c","isEnabled":true,"slot":4,"userId":"set-c"}]})");
    ASSERT_TRUE(shard_.WaitFrames(0, 4, 5s));
    std::vector<json> answers;
    for (std::size_t i = 0; i < 4; ++i) answers.push_back(Answer(i));
    // Sets in report order, then the clears of lock 7 channel 0 in list order.
    ExpectAnswer(answers[0], "set-a", "cmd.usercode.set", 200, "OK");
    ExpectAnswer(answers[1], "set-c", "cmd.usercode.set", 200, "OK");
    ExpectAnswer(answers[2], "clr-3", "cmd.usercode.clear", 200, "OK");
    ExpectAnswer(answers[3], "clr-1", "cmd.usercode.clear", 500, "Deletion Failed");
    // The line is logged for each listed slot that differs from the cleared one. For clr-3 the
    // slots 1, 2 and 4 differ, which makes three; for clr-1 the slots 2 and 4 differ, which makes
    // two, and slot 1 gives the one failure line.
    EXPECT_EQ(log_.Count("slot cleared successfully"), 3u + 2u);
    EXPECT_EQ(log_.Count("Error: PIN deletion failed, slot not cleared."), 1u);
    EXPECT_EQ(log_.Count("Sending response to shard-server"), 4u);
    EXPECT_TRUE(PendingBecomes("CmdUsercodeSet", {"set-b"}));
    // Removal moves the last entry into the gap.
    EXPECT_TRUE(PendingBecomes("CmdUsercodeClear", {"other-lock", "other-channel"}));

    // An empty list answers the remaining clears of its lock with success.
    Send("cmd.usercode.clear", "clr-9", R"({"address":"9_0","slot":3})");
    Report("9_0", "evt.usercode.users_report", "object", R"({"device_id":9,"pin":[]})");
    ExpectAnswer(Answer(4), "clr-9", "cmd.usercode.clear", 200, "OK");
    // Still five: with no entries to compare, the clear is answered without adding a line.
    EXPECT_EQ(log_.Count("slot cleared successfully"), 5u);
}

TEST_F(UserCodesTest, AccessReportCodeAddedAnswersOnlyTheFirstSetWithThatSlot) {
    StartConnected();
    Send("cmd.usercode.set", "first", R"({"address":"7_0","slot":5,"pin":"1"})");
    Send("cmd.usercode.set", "second", R"({"address":"7_0","slot":6,"pin":"1"})");
    Send("cmd.usercode.set", "third", R"({"address":"7_0","slot":7,"pin":"1"})");
    // None of these three is answered. "05" does not count as slot 5, slot 6 belongs to a set that
    // stands behind "first" in the list, and user_locked names the right slot but is not
    // code_added.
    AccessReport("code_added", "05");
    AccessReport("code_added", "6");
    AccessReport("user_locked", "5");
    Barrier();
    // Opcode 1 is a WebSocket text frame, the form an answer takes. Other frames, such as pings,
    // may be present and are allowed.
    for (const auto& f : shard_.Frames(0)) EXPECT_NE(f.opcode, 1) << f.data;
    EXPECT_TRUE(LogHas("user_locked"));

    // The lock is not compared: a report from any lock answers the first set of that slot.
    Report("12_0", "evt.usercode.access_report", "object",
           R"({"alias":"Pin","event":"code_added","id_type":"pin","identification":"86420","permission":"granted","slot":"5"})");
    ExpectAnswer(Answer(0), "first", "cmd.usercode.set", 200, "OK");
    // Removing "first" moves the last entry to the front, so "third" now stands before "second".
    EXPECT_TRUE(PendingBecomes("CmdUsercodeSet", {"third", "second"}));
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("86420"), std::string::npos) << line;
}

TEST_F(UserCodesTest, ReportsWhileTheConnectionIsDownSendAndWriteNothing) {
    StartConnected();
    Send("cmd.usercode.set", "set-1", R"({"address":"7_0","slot":5,"pin":"1"})");
    Send("cmd.usercode.clear", "clr-1", R"({"address":"7_0","slot":3})");
    ASSERT_TRUE(log_.WaitFor(">CmdUsercodeGet - Task: clear")) << "the clear is done with the store";
    const std::string before = StoreFile("list.json");
    ASSERT_TRUE(shard_.Drop(0));
    // The reports must not go out before the bridge has noticed the loss, or they would be handled
    // as if the session were still up.
    ASSERT_TRUE(WaitUntil([&] { return !peer().socket().IsConnected.load(); }));

    // The kinds of report that can answer a request are tried in turn: by id, by slot and lock, as
    // a users list, and as an access event.
    ConfigReport("7_0", "set-1", "5", "enabled");
    ConfigReport("7_0", "", "3", "disabled");
    Report("7_0", "evt.usercode.users_report", "object", R"({"device_id":7,"pin":[{"slot":5,"userId":"set-1"}]})");
    AccessReport("code_added", "5");
    Barrier();
    EXPECT_EQ(StoreFile("list.json"), before);
    EXPECT_FALSE(LogHas("Sending response to shard-server"));

    // Still pending: answered once the session is back.
    handler_->ConnectWebsocket();
    ASSERT_TRUE(shard_.WaitConnections(2, 5s));
    ASSERT_TRUE(WaitUntil([&] { return peer().socket().IsConnected.load(); }));
    ConfigReport("7_0", "", "3", "disabled");
    ExpectAnswer(Answer(0, 1), "clr-1", "cmd.usercode.clear", 200, "OK");
    // The report for set-1 came while the connection was down and is not replayed, so the set
    // waits for a new one.
    EXPECT_TRUE(PendingBecomes("CmdUsercodeSet", {"set-1"}));
}

TEST_F(UserCodesTest, AnswersThatFailToLeaveKeepTheirRequestsPending) {
    StartConnected();
    Send("cmd.usercode.set", "set-1", R"({"address":"7_0","slot":5,"pin":"1"})");
    Send("cmd.usercode.set", "set-2", R"({"address":"7_0","slot":6,"pin":"1"})");
    Send("cmd.usercode.clear", "clr-1", R"({"address":"7_0","slot":3})");
    ASSERT_TRUE(log_.WaitFor(">CmdUsercodeGet - Task: clear")) << "the clear is done with the store";
    const std::string before = StoreFile("list.json");
    // The connection is gone but the bridge has not noticed yet: every answer is tried and fails.
    ASSERT_TRUE(shard_.Drop(0));
    // The flag may be raised by hand only after the bridge has lowered it. Set sooner, it would be
    // lowered again when the loss is noticed, and no answer would be tried.
    ASSERT_TRUE(WaitUntil([&] { return !peer().socket().IsConnected.load(); }));
    peer().socket().IsConnected = true;

    ConfigReport("7_0", "set-1", "5", "enabled");
    Report("7_0", "evt.usercode.users_report", "object", R"({"device_id":7,"pin":[{"slot":6,"userId":"set-2"}]})");
    AccessReport("code_added", "5");
    Barrier();
    // Every request was tried: set-1 (again by the access report, unless its first try was still on
    // its way then), set-2 and clr-1 by the users report.
    const auto tried = log_.Count("Sending response to shard-server");
    EXPECT_GE(tried, 3u);
    EXPECT_LE(tried, 4u);
    EXPECT_EQ(StoreFile("list.json"), before) << "requests whose answers did not leave are still pending";

    // Lowered again so that the wait below sees the flag raised by the new session and not the one
    // set by hand.
    peer().socket().IsConnected = false;
    handler_->ConnectWebsocket();
    ASSERT_TRUE(shard_.WaitConnections(2, 5s));
    ASSERT_TRUE(WaitUntil([&] { return peer().socket().IsConnected.load(); }));
    ConfigReport("7_0", "set-1", "5", "enabled");
    ExpectAnswer(Answer(0, 1), "set-1", "cmd.usercode.set", 200, "OK");
    EXPECT_TRUE(PendingBecomes("CmdUsercodeSet", {"set-2"}));
    EXPECT_TRUE(PendingBecomes("CmdUsercodeClear", {"clr-1"}));
}

TEST_F(UserCodesTest, ThePinIsOnlyEverInTheSetCommandToTheLock) {
    const std::string pin = "975310";
    // At the most talkative level the search covers the trace lines too, and capturing starts
    // before the bridge connects so that the start of the session is included.
    logx::SetLevel(logx::Level::Trace);
    testing::internal::CaptureStdout();
    StartConnected();
    Send("cmd.usercode.set", "c-1", R"({"address":"7_0","slot":3,"pin":")" + pin + R"("})");
    Send("cmd.usercode.get", "c-2", R"({"address":"7_0","slot":3})");
    // A lock that echoes the code in every report it sends.
    Report("7_0", "evt.usercode.config_report", "str_map",
           R"({"alias":"Pin 3","slot":"3","user_id":"c-2","user_status":"enabled","code":")" + pin + R"("})");
    // Reports come as string maps or as objects alike.
    Report("7_0", "evt.usercode.config_report", "object",
           R"({"alias":"Pin 3","slot":"3","user_id":"c-1","user_status":"enabled","code":")" + pin + R"("})");
    ASSERT_TRUE(shard_.WaitFrames(0, 2, 5s));
    Send("cmd.usercode.clear", "c-3", R"({"address":"7_0","slot":3})");
    // The four are the set, the get, the clear and the get that reads the slot back.
    ASSERT_TRUE(hub_.WaitFor(kCommands, 4));
    // Only slot 2 is listed, so the clear of slot 3 succeeds and gives the third answer.
    Report("7_0", "evt.usercode.users_report", "object",
           R"({"device_id":7,"pin":[{"alias":"x","isEnabled":true,"slot":2,"userId":"u","code":")" + pin + R"("}]})");
    Report("7_0", "evt.usercode.access_report", "str_map",
           R"({"alias":"Pin 3","event":"code_used","id_type":"pin","identification":")" + pin + R"(","permission":"granted","slot":"3"})");
    ASSERT_TRUE(shard_.WaitFrames(0, 3, 5s));
    Barrier();
    // The bridge is stopped before the output is collected, so its last lines are in the captured
    // text.
    handler_->Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    logx::SetLevel(logx::Level::Info);

    EXPECT_EQ(out.find(pin), std::string::npos) << out;
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(pin), std::string::npos) << line;
    // The whole store directory is searched and not just list.json, so a file added later is
    // covered too.
    for (const auto& f : std::filesystem::recursive_directory_iterator(store_dir_.path()))
        if (f.is_regular_file()) {
            EXPECT_EQ(ReadText(f.path()).find(pin), std::string::npos) << f.path();
        }
    for (const auto& frame : shard_.Frames(0)) EXPECT_EQ(frame.data.find(pin), std::string::npos) << frame.data;
    // Counting the commands with the pin keeps the searches honest: exactly one must carry it,
    // which shows that the pin really went through the bridge.
    std::size_t carrying = 0;
    for (const auto& m : hub_.Received(kCommands)) {
        if (m.payload.find(pin) == std::string::npos) continue;
        ++carrying;
        const json cmd = json::parse(m.payload);
        EXPECT_EQ(cmd["type"], "cmd.usercode.set");
        EXPECT_EQ(cmd["val"]["code"], pin);
    }
    EXPECT_EQ(carrying, 1u);
    EXPECT_TRUE(LogHas("<MqttAd> Publishing msg to topic:")) << "trace lines were written";
}

}  // namespace
}  // namespace lokmar::bridge
