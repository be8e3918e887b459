// Schedule entries: the command to the lock's schedule_entry service in the hub's local time, the
// get_report that follows it, and the single answer to the cloud.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "bridge_fixture.h"

namespace lokmar::bridge {
namespace {

using namespace lokmar::test;
using nlohmann::json;

// The trailing wildcard matches the address level, so this one subscription collects the set and
// the get_report in the order they were sent, and would also show a command sent to an unexpected
// address.
constexpr char kCommands[] = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:schedule_entry/#";
constexpr char kReports[] = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:schedule_entry/ad:7_0";
constexpr std::int64_t kFrom = 1700000000;  // 2023-11-14 22:13:20 UTC

// Sets the process's time zone for one scope.
class ScopedTimeZone {
public:
    // TZ belongs to the whole process, so the bridge running inside the test converts times in
    // this zone until the scope ends.
    explicit ScopedTimeZone(const char* tz) {
        // The old value is copied before Set runs, because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        Set(tz);
    }
    // An absent TZ is removed again instead of being set to some value, so later tests see the
    // environment they would have had.
    ~ScopedTimeZone() { old_ ? Set(old_->c_str()) : Unset(); }
    static void Set(const char* tz) {
        setenv("TZ", tz, 1);
        // The C library need not reread TZ on each conversion; tzset makes the new value take
        // effect.
        tzset();
    }
    static void Unset() {
        unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// Accepts the 8-4-4-4-12 text form of a UUID in lower case. The version and variant digits are not
// checked.
bool LooksLikeScheduleId(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both ways: a hyphen out of place, and another character where a hyphen belongs.
        if (hyphen != (s[i] == '-')) return false;
        if (!hyphen && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        // isxdigit also accepts A to F, so upper case needs a check of its own.
        if (std::isupper(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

class ScheduleTest : public BridgeFixture {
protected:
    // Subscribes before a test calls StartConnected, so that not even the first command can be
    // missed.
    void SetUp() override {
        BridgeFixture::SetUp();
        hub_.Subscribe(kCommands);
    }

    // Both arguments are pasted in unescaped: `params` must be a complete JSON object and `corid`
    // must need no escaping. A failed send ends only this helper, not the calling test.
    void Schedule(const std::string& params, const std::string& corid = "r-1") {
        ASSERT_TRUE(shard_.SendText(R"({"resp_to":")" + corid +
                                    R"(","timeout":30000,"message":{"task":"cmd.schedule_entry.set","parameters":)" +
                                    params + "}}"));
    }
    // `i` counts sets and get_reports together, from 0. When the command never comes, the test is
    // marked failed and a null value is returned instead of indexing past the end.
    json LockGot(std::size_t i) {
        EXPECT_TRUE(hub_.WaitFor(kCommands, i + 1)) << "command " << i;
        const auto got = hub_.Received(kCommands);
        return i < got.size() ? json::parse(got[i].payload) : json();
    }
    // Answers only: the close frame of a stop is recorded too.
    std::size_t Answers() {
        std::size_t n = 0;
        // Opcode 1 is a text frame; a close frame has opcode 8 and adds nothing.
        for (const auto& f : shard_.Frames(0)) n += f.opcode == 1;
        return n;
    }
    void Report(const std::string& val_t, const std::string& val) {
        hub_.Publish(kReports, R"({"type":"evt.schedule_entry.report","serv":"schedule_entry","val_t":")" + val_t +
                                   R"(","val":)" + val + "}");
    }
};

TEST_F(ScheduleTest, SetThenGetReportThenOneAnswerThatNothingRepeats) {
    ScopedTimeZone utc("UTC0");
    StartConnected();
    // `from` goes out as a number and `to` as a string, so both forms are covered.
    Schedule(R"({"address":"7_0","slot":4,"from":)" + std::to_string(kFrom) + R"(,"to":")" +
             std::to_string(kFrom + 86400) + R"("})");
    ASSERT_TRUE(hub_.WaitFor(kCommands, 2));
    const auto got = hub_.Received(kCommands);
    EXPECT_EQ(got[0].topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:schedule_entry/ad:7_0");
    EXPECT_EQ(got[1].topic, got[0].topic);
    // The uids differ on every run, so they are read from the payloads and put into the expected
    // texts; everything else is compared byte for byte.
    const std::string set_uid = json::parse(got[0].payload)["uid"];
    const std::string get_uid = json::parse(got[1].payload)["uid"];
    // The cloud's slot 4 becomes user_id 4, while the lock's own slot is 1. With UTC as local
    // time, kFrom gives year 23, month 11, day 14, 22:13; its 20 seconds are dropped. 86400
    // seconds later only the day changes, to 15.
    EXPECT_EQ(got[0].payload,
              R"({"type":"cmd.schedule_entry.set","serv":"schedule_entry","val_t":"int_map","val":{"day_end":15,)"
              R"("day_start":14,"hour_end":22,"hour_start":22,"minute_end":13,"minute_start":13,"month_end":11,)"
              R"("month_start":11,"slot":1,"user_id":4,"year_end":23,"year_start":23},"tags":null,"props":{},"ver":"",)"
              R"("corid":"","src":"qorva-lokmar","ctime":"","uid":")" + set_uid + R"("})");
    EXPECT_EQ(got[1].payload,
              R"({"type":"cmd.schedule_entry.get_report","serv":"schedule_entry","val_t":"object",)"
              R"("val":{"slot":1,"user_id":4},"tags":null,"props":{},"ver":"","corid":"","src":"qorva-lokmar",)"
              R"("ctime":"","uid":")" + get_uid + R"("})");

    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s));
    EXPECT_EQ(shard_.Frames(0)[0].data,
              "{\n    \"corid\": \"r-1\",\n    \"message\": {\n        \"task\": \"cmd.schedule_entry.set\",\n"
              "        \"code\": \"200\",\n        \"reason\": \"ok\"\n    }\n}");

    // The get_report is logged as it was written, keys in that order; the logged one and the one
    // sent are two messages, each with a uid of its own.
    std::vector<std::string> logged;
    for (const auto& line : log_.Lines())
        if (line.find(R"("type":"cmd.schedule_entry.get_report")") != std::string::npos) logged.push_back(line);
    ASSERT_EQ(logged.size(), 1u);
    const std::string logged_uid = json::parse(logged[0])["uid"];
    EXPECT_EQ(logged[0], R"({"serv":"schedule_entry","type":"cmd.schedule_entry.get_report","val_t":"object",)"
                         R"("val":{"slot":1,"user_id":4},"props":null,"tags":null,"src":"qorva-lokmar","ver":"1",)"
                         R"("uid":")" + logged_uid + R"("})");
    for (const std::string& id : {set_uid, get_uid, logged_uid}) EXPECT_TRUE(LooksLikeScheduleId(id)) << id;
    EXPECT_NE(set_uid, get_uid);
    EXPECT_NE(set_uid, logged_uid);
    EXPECT_NE(get_uid, logged_uid);

    // The lock's report finds the request answered already; reports that do not decode are logged.
    Report("object", R"({"slot":1,"user_id":4,"year_start":23})");
    Report("str_map", R"({"slot":"1","user_id":"4"})");
    Report("object", R"({"slot":"1","user_id":4})");
    Report("object", R"({})");
    // All four reports must have arrived before Stop, or the single-answer check below could pass
    // merely because a report was never handled.
    ASSERT_TRUE(WaitUntil([&] { return log_.Count("New msg with type: evt.schedule_entry.report") == 4; }));
    // This is a total over the four reports; it does not tell which two failed to decode.
    ASSERT_TRUE(WaitUntil([&] {
        return log_.Count("Failed to parse JSON into EvtScheduleGetResponse in ScheduleEntryHandler handleResponse") == 2;
    }));
    handler_->Stop();  // every task that could still answer has ended
    EXPECT_EQ(Answers(), 1u);
    EXPECT_EQ(peer().seh().PendingCount(), 0u);
}

TEST_F(ScheduleTest, StartAndEndAreTheHubsLocalTime) {
    StartConnected();
    struct Case {
        const char* tz;
        std::string params;
        std::vector<int> start, end;  // year-2000, month, day, hour, minute
    };
    const std::string from = std::to_string(kFrom), to = std::to_string(kFrom + 86400);
    // A POSIX zone string counts west as positive, so CET-1 is one hour ahead of UTC: 22:13
    // becomes 23:13. IST-5:30 moves it past midnight to 03:43 on the 15th. A missing `from` gives
    // 1 January of year 1 (1 - 2000 = -1999) whatever the zone, while a value that does not parse
    // gives the epoch, 1970 (-30).
    const std::vector<Case> cases = {
        {"UTC0", R"("from":)" + from + R"(,"to":)" + to, {23, 11, 14, 22, 13}, {23, 11, 15, 22, 13}},
        {"CET-1", R"("from":)" + from + R"(,"to":)" + to, {23, 11, 14, 23, 13}, {23, 11, 15, 23, 13}},
        {"IST-5:30", R"("from":")" + from + R"(","to":)" + to, {23, 11, 15, 3, 43}, {23, 11, 16, 3, 43}},
        {"CET-1", R"("to":)" + to, {-1999, 1, 1, 0, 0}, {23, 11, 15, 23, 13}},
        {"UTC0", R"("from":"soon","to":1.5)", {-30, 1, 1, 0, 0}, {-30, 1, 1, 0, 0}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ScopedTimeZone tz(cases[i].tz);
        Schedule(R"({"address":"7_0","slot":)" + std::to_string(i + 1) + "," + cases[i].params + "}");
        // Each request yields a set and a get_report, so request i has its set at index 2 * i; the
        // third request's is at 4.
        const json val = LockGot(2 * i)["val"];
        EXPECT_EQ(val["user_id"], i + 1);
        const std::vector<int> start = {val["year_start"], val["month_start"], val["day_start"], val["hour_start"],
                                        val["minute_start"]};
        const std::vector<int> end = {val["year_end"], val["month_end"], val["day_end"], val["hour_end"], val["minute_end"]};
        EXPECT_EQ(start, cases[i].start) << cases[i].tz << " " << cases[i].params;
        EXPECT_EQ(end, cases[i].end) << cases[i].tz << " " << cases[i].params;
        // Waiting here keeps the zone in force until this request is answered, and the next one
        // from starting early.
        ASSERT_TRUE(shard_.WaitFrames(0, i + 1, 5s)) << "one answer per request";
    }
    // Both lines come from the last case; the missing `from` in the fourth is not logged as a
    // parse failure.
    EXPECT_EQ(log_.Count("of the schedule request"), 2u) << "\"soon\" and 1.5 do not parse";
}

TEST_F(ScheduleTest, AddressesThatCouldChangeTheTopicAreRefused) {
    StartConnected();
    // The address becomes the last topic level, where a slash would add a level and + or # are
    // MQTT wildcards; "7" merely lacks its channel. Each address doubles as the correlation id, so
    // a wrong answer would name its case.
    for (const char* address : {"7", "7_0/x", "+_0", "7_#"})
        Schedule(R"({"address":")" + std::string(address) + R"(","slot":1,"from":1,"to":2})", address);
    // Sent last, so that its answer being the first frame shows that the four before it got none.
    Schedule(R"({"address":"7_0","slot":1,"from":1,"to":2})", "good");
    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s));
    ASSERT_TRUE(WaitUntil([&] {
        return log_.Count("Request does not contain both device address and channel. Example '7_0'") == 4;
    }));
    EXPECT_EQ(json::parse(shard_.Frames(0)[0].data)["corid"], "good");
    // The answer may reach the shard before the broker hands the hub the get_report it follows;
    // the bus keeps one sender's order, so nothing refused can come after it.
    ASSERT_TRUE(hub_.WaitFor(kCommands, 2));
    handler_->Stop();
    EXPECT_EQ(hub_.Received(kCommands).size(), 2u);
    EXPECT_EQ(Answers(), 1u);
}

TEST_F(ScheduleTest, OverlongCorrelationIdsAndAddressesAreRefused) {
    StartConnected();
    Schedule(R"({"address":"7_0","slot":1,"from":1,"to":2})", std::string(257, 'c'));
    // Two characters plus 63 zeros make 65 bytes, one over the limit.
    Schedule(R"({"address":"7_)" + std::string(63, '0') + R"(","slot":1,"from":1,"to":2})", "long-address");
    // Exactly 256 bytes is still accepted, which pins the limit from both sides together with the
    // 257 above.
    Schedule(R"({"address":"7_0","slot":1,"from":1,"to":2})", std::string(256, 'd'));
    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s));
    EXPECT_EQ(log_.Count("Refused cmd.schedule_entry.set: its correlation id is over 256 bytes"), 1u);
    EXPECT_EQ(log_.Count("Refused cmd.schedule_entry.set: its lock address is over 64 bytes"), 1u);
    EXPECT_EQ(json::parse(shard_.Frames(0)[0].data)["corid"], std::string(256, 'd'));
    ASSERT_TRUE(hub_.WaitFor(kCommands, 2));  // see above: the answer may come first
    handler_->Stop();
    EXPECT_EQ(hub_.Received(kCommands).size(), 2u) << "the set and get_report of the one kept";
    EXPECT_EQ(Answers(), 1u);
}

TEST_F(ScheduleTest, StopDuringTheWaitBeforeTheGetReportSendsNothingMore) {
    // An hour is far longer than the test may run, so Stop has to cut the wait short instead of
    // sitting it out.
    timings_.schedule_report_wait = 1h;
    StartConnected();
    Schedule(R"({"address":"7_0","slot":2})");
    ASSERT_TRUE(hub_.WaitFor(kCommands, 1));
    handler_->Stop();
    // Only the set went out: the interrupted wait leads to neither a get_report nor an answer, and
    // the request is not left pending.
    EXPECT_EQ(hub_.Received(kCommands).size(), 1u);
    EXPECT_EQ(Answers(), 0u);
    EXPECT_EQ(peer().seh().PendingCount(), 0u);
}

}  // namespace
}  // namespace lokmar::bridge
