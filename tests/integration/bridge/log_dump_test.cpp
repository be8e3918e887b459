/*
 * Checks the log dump command: given a time window and a line limit, the bridge answers with the
 * matching lines of its log file in encoded form. The fixture tests write a log file, start a
 * handler on it, send commands from a fake shard server and decode the answers. The parameterized
 * test does the same with the real daemon process in both log formats, working out the expected
 * lines itself from the log on disk. Answers are matched to requests by frame order on a
 * connection, so every test keeps track of how many frames came before.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_fixture.h"
#include "bus/hub_message.h"
#include "cloud/cloud_message.h"
#include "dump_decode.h"

namespace lokmar::bridge {
namespace {

using namespace lokmar::test;
using cloud::NowUnix;
using nlohmann::json;

// Local wall-clock "2006-01-02T15:04:05" of a Unix time, as the log lines write it.
std::string Local(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    // localtime_r uses the time zone of this process, so the stamps agree with the code under test
    // only while both run in the same zone.
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // The result is 19 characters plus the terminator, which fits the 32 byte buffer.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// A final newline adds no empty line at the end, but empty lines in between are kept, so the size
// is the number of log lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The newline goes before each line, not after it: {"a", "b"} gives "\na\nb", and no lines give an
// empty string. Decoded dumps are compared with this text byte for byte.
std::string Excerpt(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n" + l;
    return out;
}

// The parameters are pasted in unescaped between the braces, so callers pass bare JSON members
// such as "from":0,"to":"". The corid goes out as resp_to and is expected back as "corid" in the
// answer.
std::string DumpCommand(const std::string& corid, const std::string& parameters) {
    return R"({"resp_to":")" + corid + R"(","timeout":30000,"message":{"task":"cmd.system.dump_log","parameters":{)" +
           parameters + "}}}";
}

class LogDumpTest : public BridgeFixture {
protected:
    // The log file is set before Init and Start. Waiting for conn_ + 1 connections and then for
    // the connected flag makes sure that a command sent next has an open session to arrive on. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void StartWithLogFile(const std::string& path) {
        for (const auto& topic : bridge::LokmarHandler::Topics()) ASSERT_EQ(bus_.Subscribe(topic), "");
        Make();
        handler_->SetLogFile(path);
        handler_->Init();
        handler_->Start(100000);
        ASSERT_TRUE(shard_.WaitConnections(conn_ + 1, 5s));
        ASSERT_TRUE(WaitUntil([&] { return peer().socket().IsConnected.load(); }));
    }

    // Sends one command and returns its answer, the next frame on the current connection.
    json Ask(const std::string& command) {
        // Counted before sending, so that index n is the first frame to arrive after the command.
        // This holds only while nothing else sends frames on the connection.
        const std::size_t n = shard_.Frames(conn_).size();
        EXPECT_TRUE(shard_.SendText(command));
        if (!shard_.WaitFrames(conn_, n + 1, 10s)) {
            ADD_FAILURE() << "no answer to " << command;
            return json();
        }
        // The raw text is kept because parsing loses the indentation and the order of the keys,
        // which one test compares.
        last_answer_ = shard_.Frames(conn_).at(n).data;
        return json::parse(last_answer_);
    }

    // Only the path is set here; each test decides whether a file exists there.
    std::string log_file_ = store_dir_ / "app.log";
    // Index of the shard connection in use. The server goes on counting across handlers, so a test
    // that starts a second handler has to raise this first.
    std::size_t conn_ = 0;
    std::string last_answer_;
};

TEST_F(LogDumpTest, RequestFieldsSelectTheWindowAndTheLastLines) {
    const std::int64_t t = NowUnix() - 1000;
    // The stamp is looked for after five characters, not bytes: "ÄÖÜ€x" is five characters but ten
    // bytes, and its line is still expected. The stamps at t and t + 5 sit exactly on the limits,
    // t - 10 and t + 6 just outside.
    const std::string early = "INFO[" + Local(t - 10) + "] early line", at_from = "INFO[" + Local(t) + "] at from",
                      short28 = "INFO[" + Local(t + 1) + "]abc", middle = "INFO[" + Local(t + 2) + "] middle",
                      multibyte = "ÄÖÜ€x" + Local(t + 3) + " after five characters",
                      at_to = "WARN[" + Local(t + 5) + "] at to", after = "INFO[" + Local(t + 6) + "] after to",
                      future = "INFO[" + Local(NowUnix() + 3600) + "] an hour ahead";
    // Guards the length this line is there to test: 5 + 19 + 4 = 28. Its stamp, t + 1, lies in the
    // window, yet no case expects it, so a line this short must be passed over.
    ASSERT_EQ(short28.size(), 28u);
    // The month 13 line matters most in the case without "from": compared as plain text its stamp
    // would fall below the upper limit, so it stays out only if the date is really parsed.
    WriteText(log_file_, early + "\n" + at_from + "\n" + short28 + "\na line without any time stamp in it\n" +
                             "INFO[2024-13-01T00:00:00] month 13\n" + middle + "\n" + multibyte + "\n" + at_to + "\n" +
                             after + "\n" + future + "\n");
    StartWithLogFile(log_file_);

    const std::string from = R"("from":)" + std::to_string(t), to = R"("to":)" + std::to_string(t + 5);
    struct Case {
        std::string parameters;
        std::vector<std::string> want;
    };
    // Both limits are inclusive, and "lines" keeps the last matches: of the four lines from t to t
    // + 5, a limit of 2 leaves multibyte and at_to. A limit above the number of matches returns
    // them all, -1 returns none, and an unparsable limit counts as no limit. Numbers may also come
    // as strings.
    const std::vector<Case> cases = {
        {from + "," + to, {at_from, middle, multibyte, at_to}},
        {from + "," + to + R"(,"lines":1)", {at_to}},
        {from + "," + to + R"(,"lines":2)", {multibyte, at_to}},
        {R"("from":)" + std::to_string(t + 5) + R"(,"to":)" + std::to_string(t + 6) + R"(,"lines":3)", {at_to, after}},
        {from + "," + to + R"(,"lines":-1)", {}},
        {from + "," + to + R"(,"lines":"many")", {at_from, middle, multibyte, at_to}},
        {R"("from":")" + std::to_string(t) + R"(","to":")" + std::to_string(t + 5) + R"(","lines":"2")",
         {multibyte, at_to}},
        {from, {}},                                                    // no "to": nothing
        {from + R"(,"to":"")", {at_from, middle, multibyte, at_to, after}},  // empty "to": now
        {to, {early, at_from, middle, multibyte, at_to}},              // no "from": no lower limit
        {R"("from":"","to":)" + std::to_string(t), {early, at_from}},  // empty "from": 0
        {from + R"(,"to":"soon")", {}},                                // unparsable "to": 0
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The case index in the corid ties each answer to its own request, so a stray frame from
        // an earlier case shows up as a mismatch.
        const json answer = Ask(DumpCommand("dump-" + std::to_string(i), c.parameters));
        // Ask returns a null value when no answer comes, and indexing that as a const object is
        // not allowed, so the test stops here first.
        ASSERT_TRUE(answer.is_object()) << c.parameters;
        EXPECT_EQ(answer["corid"], "dump-" + std::to_string(i));
        EXPECT_EQ(answer["message"]["code"], 200);
        const auto excerpt = DecodeDump(answer["message"]["data"].get<std::string>());
        ASSERT_TRUE(excerpt) << c.parameters;
        EXPECT_EQ(*excerpt, Excerpt(c.want)) << c.parameters;
    }

    const std::string command =
        R"({"resp_to":"form","timeout":"7000","message":{"task":"cmd.system.dump_log","parameters":{)" + from + "," + to +
        R"(,"lines":1}}})";
    // Compares the exact text: four-space indent, fixed key order, and the timeout "7000" sent as
    // a string but returned as a number. Timestamp and data are copied from the answer itself, as
    // they can't be known beforehand.
    const json answer = Ask(command);
    EXPECT_EQ(last_answer_, "{\n    \"corid\": \"form\",\n    \"timeout\": 7000,\n    \"timestamp\": " +
                                std::to_string(answer["timestamp"].get<std::int64_t>()) +
                                ",\n    \"message\": {\n        \"task\": \"cmd.system.dump_log\",\n        \"code\": 200,\n"
                                "        \"reason\": \"OK\",\n        \"data\": \"" +
                                answer["message"]["data"].get<std::string>() + "\"\n    }\n}");
    EXPECT_NEAR(answer["timestamp"].get<double>(), static_cast<double>(NowUnix()), 2);
    EXPECT_TRUE(LogHas("Sending response to shard-server"));
    EXPECT_TRUE(LogHas(answer["message"]["data"].get<std::string>())) << "the encoded text is logged";
}

TEST_F(LogDumpTest, WithoutAReadableLogFileTheAnswerIs500) {
    const std::string command = DumpCommand("c", R"("from":0,"to":"")");
    auto expect_500 = [&](const std::string& what) {
        const json answer = Ask(command);
        EXPECT_EQ(answer["message"]["code"], 500) << what;
        EXPECT_EQ(answer["message"]["reason"], "Log file not available") << what;
        EXPECT_FALSE(answer["message"].contains("data")) << what;
        EXPECT_EQ(answer["corid"], "c");
    };
    StartWithLogFile(log_file_);
    expect_500("missing file");
    // Puts a directory where the file was missing while the handler keeps running, so the path has
    // to be examined anew for each request.
    std::filesystem::create_directories(log_file_);
    expect_500("a directory");

    handler_->Stop();
    handler_.reset();
    // The second handler opens a second connection on the same shard server, whose frames are
    // stored under index 1.
    conn_ = 1;
    StartWithLogFile("");
    expect_500("no log file configured");
}

TEST_F(LogDumpTest, WhileTheConnectionIsDownNothingIsSent) {
    WriteText(log_file_, "INFO[" + Local(NowUnix() - 100) + "] one line\n");
    StartWithLogFile(log_file_);
    ASSERT_TRUE(shard_.Drop(0));
    ASSERT_TRUE(WaitUntil([&] { return !peer().socket().IsConnected.load(); }));
    // With the connection gone the shard can't deliver a command, so it is handed straight to the
    // dump code on the peer's loop. The checks below follow at once and rely on the dump having
    // run when RunOnLoop returns.
    peer().RunOnLoop([&] {
        peer().logDump().CmdSystemDumpLog(std::make_shared<const cloud::Command>(DumpCommand("c", R"("to":"")")));
    });
    EXPECT_TRUE(LogHas("<flh> Log dump: 1 lines selected")) << "the dump ran";
    EXPECT_FALSE(LogHas("Sending response to shard-server"));
    EXPECT_TRUE(shard_.Frames(0).empty());
    // Still one connection, so the missing answer is not explained by a reconnect that took it
    // elsewhere.
    EXPECT_EQ(shard_.Connections(), 1u);
}

// Each dump may take megabytes: handed over all at once, a few of them would pass the bound on what
// may wait to be sent and cost the session. One at a time, each is answered and the session stays.
TEST_F(LogDumpTest, LargeDumpsAskedForTogetherLeaveOneAfterAnother) {
    // About 4 MiB of lines that hardly compress.
    std::string log;
    // A fixed non-zero seed gives the same digits on every run; zero would stay zero under these
    // shifts.
    std::uint64_t x = 88172645463325252ull;
    const std::string stamp = "INFO[" + Local(NowUnix() - 100) + "] ";
    // A line is 26 bytes of stamp, 8 * 16 = 128 hex digits and a newline, 155 in all, so the loop
    // ends after 27061 lines.
    while (log.size() < (4u << 20)) {
        log += stamp;
        for (int i = 0; i < 8; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
            log += hex;
        }
        log += "\n";
    }
    WriteText(log_file_, log);
    StartWithLogFile(log_file_);
    // All three requests go out before any answer is awaited, so the dumps compete for the send
    // queue. The answers must come back in the order of the requests.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shard_.SendText(DumpCommand("big-" + std::to_string(i), R"("from":0,"to":"")")));
    ASSERT_TRUE(shard_.WaitFrames(0, 3, 15s));
    for (int i = 0; i < 3; ++i) {
        const json answer = json::parse(shard_.Frames(0).at(i).data);
        EXPECT_EQ(answer["corid"], "big-" + std::to_string(i));
        EXPECT_EQ(answer["message"]["code"], 200);
        // 5 << 19 is 2621440 bytes, or 2.5 MiB, for a log of about 4 MiB.
        EXPECT_GT(answer["message"]["data"].get<std::string>().size(), 5u << 19) << "a dump of megabytes";
    }
    EXPECT_TRUE(peer().socket().IsConnected);
    EXPECT_EQ(shard_.Connections(), 1u);
    EXPECT_FALSE(LogHas("send queue full"));
}

// The real daemon with its configured log file: plays the hub core and the cloud bridge.
void ServeHub(RawPeer& core) {
    core.Subscribe("pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1");
    core.Subscribe("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1");
    // Each reply goes to the topic named in the request and carries the request's uid as corid;
    // other message types get no reply. The callback holds core by reference, so core has to
    // outlive it.
    core.OnMessage([&core](const RawMessage& m) {
        const bus::HubMessage req = bus::HubMessage::FromBytes(m.payload);
        if (req.type == "cmd.clbridge.get_diagnostics") {
            core.Publish(req.response_to, R"({"type":"evt.clbridge.diagnostics_report","serv":"clbridge","val_t":"object",)"
                                          R"("val":{"HubId":"hub-1","SiteId":"site-1","BackendVersion":3},"corid":")" +
                                              req.uid + "\"}");
        } else if (req.type == "cmd.pd7.request") {
            core.Publish(req.response_to,
                         R"({"type":"evt.pd7.response","serv":"vinculum","val_t":"object","val":{"errors":null,"cmd":"get",)"
                         R"("param":{"device":[],"thing":[],"room":[],"area":[]},"success":true},"corid":")" +
                             req.uid + "\"}");
        }
    });
}

// The stamp of one of the daemon's log lines, read here on its own terms: text lines
// "ESC[36mINFO ESC[0m[2006-01-02T15:04:05.999] ..." and JSON lines with "time" "2006-01-02 15:04:05.999".
std::optional<std::string> StampOf(const std::string& line) {
    static const std::regex text(R"(\x1b\[\d+m[A-Z]{4}\x1b\[0m\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)[.\]])");
    std::smatch m;
    // match_continuous ties the match to the start of the line, so a stamp quoted further along in
    // a message does not count.
    if (std::regex_search(line, m, text, std::regex_constants::match_continuous)) return m[1].str();
    // With exceptions turned off, text that is not JSON gives a discarded value, for which
    // is_object() is false.
    const json doc = json::parse(line, nullptr, false);
    if (doc.is_object() && doc.contains("time") && doc["time"].is_string()) {
        // Cuts the fraction and swaps the space for a T: "2006-01-02 15:04:05.999" becomes
        // "2006-01-02T15:04:05", the form Local writes. A shorter string fails the size check.
        std::string s = doc["time"].get<std::string>().substr(0, 19);
        if (s.size() == 19 && s[10] == ' ') {
            s[10] = 'T';
            return s;
        }
    }
    return std::nullopt;
}

// The parameter is the log_format value written to the daemon's configuration.
class DaemonLogDump : public ::testing::TestWithParam<std::string> {};

TEST_P(DaemonLogDump, AnswersWithTheLinesOfItsOwnLogInTheWindow) {
    Broker broker;
    RawPeer core(broker.port());
    ServeHub(core);
    FakeHttpServer http;
    FakeWsServer shard;
    http.Route("/hub/getKey", {{200, "hub-key-1"}});
    http.Route("/hub/getShardUrl", {{200, shard.Url()}});
    TempDir dir;
    const std::string log_path = dir / "log/lokmar.log";
    WriteText(dir / "defaults/config.json",
              R"({"mqtt_server_uri":")" + broker.uri() + R"(","mqtt_client_id_prefix":"lokmar_dump","log_file":")" +
                  log_path + R"(","log_level":"info","log_format":")" + GetParam() +
                  R"(","poll_time_sec":30,"server_uri":")" + http.BaseUrl() +
                  R"(","security_key":"configured-key","debug_mode":false})");
    std::filesystem::create_directories(dir / "data");

    // Declared after the broker, the servers and the directory, so it is destroyed before them.
    Process p({LOKMAR_BINARY, "-c", dir.path()});
    ASSERT_TRUE(shard.WaitConnections(1, 30s)) << ReadText(log_path) << p.Stderr();
    auto logged = [&](const std::string& s) {
        return WaitUntil([&] { return ReadText(log_path).find(s) != std::string::npos; }, 10s);
    };
    // The frame count is the running total on the connection, not the number of new frames.
    // Waiting for the log line as well makes sure it is on disk before the clock is read for the
    // window.
    auto init_info = [&](const std::string& heartbeat, std::size_t frames) {
        shard.SendText(R"({"resp_to":"i","timeout":1000,"message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":)" +
                       heartbeat + "}}}");
        EXPECT_TRUE(shard.WaitFrames(0, frames, 10s));
        EXPECT_TRUE(logged("updating the interval to " + heartbeat + " milliseconds"));
    };

    // Start-up lies before the window, one heartbeat change inside it, one after it.
    const std::int64_t started = NowUnix();
    // Stamps are compared in whole seconds, so the clock must leave the current second before the
    // window opens. If started is 100, the window begins at 101 and lines stamped 100 stay out.
    ASSERT_TRUE(WaitUntil([&] { return NowUnix() > started; }));
    const std::int64_t from = started + 1;
    init_info("600000", 1);
    const std::int64_t to = NowUnix();
    // The same wait at the other end: the second heartbeat change gets a stamp later than the
    // upper limit.
    ASSERT_TRUE(WaitUntil([&] { return NowUnix() > to; }));
    init_info("500000", 2);

    const std::size_t lines_before = SplitLines(ReadText(log_path)).size();
    shard.SendText(R"({"resp_to":"d","timeout":30000,"message":{"task":"cmd.system.dump_log","parameters":{"from":)" +
                   std::to_string(from) + R"(,"to":")" + std::to_string(to) + R"("}}})");
    ASSERT_TRUE(shard.WaitFrames(0, 3, 20s));
    const json answer = json::parse(shard.Frames(0)[2].data);
    EXPECT_EQ(answer["corid"], "d");
    EXPECT_EQ(answer["message"]["code"], 200);
    const auto excerpt = DecodeDump(answer["message"]["data"].get<std::string>());
    ASSERT_TRUE(excerpt);

    // Read again after the dump. Lines added since then are stamped later than the window and
    // don't change the expected text.
    const std::vector<std::string> lines = SplitLines(ReadText(log_path));
    std::vector<std::string> want;
    std::size_t stamped = 0;
    for (const auto& line : lines) {
        const auto stamp = StampOf(line);
        if (!stamp) continue;
        ++stamped;
        // Fixed-width stamps sort as text in time order, as "09:59:59" comes before "10:00:00".
        // With the fraction cut, a line at any point in the last second still counts.
        if (*stamp >= Local(from) && *stamp <= Local(to)) want.push_back(line);
    }
    const std::string want_text = Excerpt(want);
    EXPECT_NE(want_text.find("updating the interval to 600000"), std::string::npos) << want_text;
    EXPECT_EQ(want_text.find("updating the interval to 500000"), std::string::npos) << want_text;
    EXPECT_EQ(want_text.find("Starting qorva-lokmar"), std::string::npos) << want_text;
    EXPECT_EQ(*excerpt, want_text);
    // Makes sure StampOf really recognizes the daemon's format.
    EXPECT_GT(stamped, 20u);
    // Compares the growth during the dump with the log's earlier size: with 60 lines before, fewer
    // than 30 may be added.
    EXPECT_LT(lines.size() - lines_before, lines_before / 2) << "the dump does not log a line per line it reads";

    p.Signal(SIGTERM);
    // SIGTERM has to end in an orderly exit with status 0.
    EXPECT_EQ(p.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, DaemonLogDump, ::testing::Values("text", "json"));

}  // namespace
}  // namespace lokmar::bridge
