/*
 * Runs the daemon end to end and judges it by what can be seen from outside: exit status, standard
 * output and error, the log file, the files in its work directory and its messages on the hub bus.
 * Nearly every test starts the built binary as a child process on a temporary directory; the one
 * with the broker down at the start drives a Daemon object in the test process instead. The
 * helpers write the defaults, from which the first start makes the live configuration, and play
 * the hub core and the cloud bridge so that start-up can finish. The log doubles as the clock:
 * tests wait for a certain line or bus message before they send a signal or a command, so that the
 * daemon is in a known state by then.
 */
#include "app/daemon.h"

#include <gtest/gtest.h>

#include <tuple>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "bus/hub_message.h"
#include "fake_cloud.h"
#include "test_support.h"

namespace lokmar {
namespace {

using namespace lokmar::test;
using bus::HubMessage;
using bus::Json;

// A work directory whose defaults point at the given broker.
void PrepareWorkDir(const TempDir& dir, const std::string& broker_uri, const std::string& extra = "") {
    // `extra` is pasted in just before the closing brace, so it is either empty or starts with a
    // comma. Only the defaults are written: the first start has to copy them to data/config.json.
    // The trace level makes the log as talkative as it gets, which the searches for leaked secrets
    // rely on.
    WriteText(dir / "defaults/config.json",
              R"({"mqtt_server_uri":")" + broker_uri +
                  R"(","mqtt_server_username":"lokmar","mqtt_server_password":"secret-pw","mqtt_client_id_prefix":"lokmar_it",)"
                  R"("log_file":")" + (dir / "log/lokmar.log") +
                  R"(","log_level":"trace","poll_time_sec":30,"security_key":"secret-key","debug_mode":true)" + extra + "}");
    // The daemon does not create data/ itself: without it a start ends with status 2, as
    // StartUpErrorsNameThePathAndWhatToDo expects.
    std::filesystem::create_directories(dir / "data");
}

// Plays the hub core (the site load, with one device) and the cloud bridge (the hub's identity).
void ServeSite(RawPeer& core) {
    core.Subscribe("pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1");
    core.Subscribe("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1");
    // The handler keeps a reference to `core`, so the peer must outlive every message it may still
    // get.
    core.OnMessage([&core](const RawMessage& m) {
        const HubMessage req = HubMessage::FromBytes(m.payload);
        // A reply goes to the topic named in the request's response_to and carries the request's
        // uid as its corid, which ties it to the request.
        if (req.type == "cmd.clbridge.get_diagnostics") {
            core.Publish(req.response_to, R"({"type":"evt.clbridge.diagnostics_report","serv":"clbridge","val_t":"object",)"
                                          R"("val":{"HubId":"hub-1","SiteId":"site-1","BackendVersion":3},"corid":")" +
                                              req.uid + "\"}");
            return;
        }
        // Other commands on these topics get no answer at all.
        if (req.type != "cmd.pd7.request") return;
        core.Publish(req.response_to,
                     R"({"type":"evt.pd7.response","serv":"vinculum","val_t":"object","val":{"errors":null,"cmd":"get",)"
                     R"("param":{"device":[{"id":1,"model":"zw_270_9_1"}],"thing":[],"room":[],"area":[]},"success":true},)"
                     R"("corid":")" + req.uid + "\"}");
    });
}

// Declared here because the test of header-bound values uses it ahead of its definition further
// down.
std::size_t LogCount(const TempDir& dir, const std::string& what);

// The version the build was given, as --version prints it on its first line.
std::string VersionOfThisBuild() {
    // The checks here are EXPECT, not ASSERT: a failing ASSERT returns without a value, which a
    // function returning a string does not allow.
    Process p({LOKMAR_BINARY, "--version"});
    EXPECT_EQ(p.Wait(), 0);
    const std::string first = p.Stdout().substr(0, p.Stdout().find('\n'));
    // The prefix with its space is 13 characters long, so "qorva-lokmar 1.2.3" yields "1.2.3".
    return first.rfind("qorva-lokmar ", 0) == 0 ? first.substr(13) : "(none)";
}

TEST(Daemon, VersionSaysWhatTheBuildIsAndChangesNothing) {
    // The option is taken with one dash, with two, and with an explicit value.
    for (const char* option : {"--version", "-version", "--version=true"}) {
        TempDir cwd;
        // The work directory given does not exist and must not be made: it would lie inside `cwd`,
        // which has to be empty at the end.
        Process p({LOKMAR_BINARY, option, "-c", cwd / "work"}, cwd.path());
        EXPECT_EQ(p.Wait(), 0) << option;
        // regex_match covers the whole output, so a missing, extra or reordered line fails as
        // surely as a malformed one.
        EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex("qorva-lokmar [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                             "commit: ([0-9a-f]{7,40}|unknown)\n"
                                                             "compiler: (GCC|clang) [^\n]+\n"
                                                             "architecture: [a-z0-9_]+\n")))
            << p.Stdout();
        EXPECT_EQ(p.Stderr(), "") << option;
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << option;
    }
}

// The check reads what a start would read, says what is wrong and where, and touches nothing; the
// daemon started on the same directory refuses it the same way.
TEST(Daemon, ConfigurationCheckExitsZeroWhenSoundAndTwoOnProblems) {
    // The shipped defaults are used as they are, so this also proves that they pass the daemon's
    // own check.
    TempDir dir;
    std::filesystem::copy(std::filesystem::path(LOKMAR_SOURCE_DIR) / "defaults", dir / "defaults",
                          std::filesystem::copy_options::recursive);
    {
        Process p({LOKMAR_BINARY, "-t", "-c", dir.path()});
        EXPECT_EQ(p.Wait(), 0);
        EXPECT_EQ(p.Stdout(), (dir / "defaults/config.json") + ": ok\n" + (dir / "defaults/app-manifest.json") + ": ok\n");
        EXPECT_EQ(p.Stderr(), "");
        EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "the check copied the defaults";
    }
    // From here on there is a live file, and the check reads it in place of the default one.
    WriteText(dir / "data/config.json", "{\n\"poll_time_sec\": 1e20,\n\"debug_mode\": \"no\"}");
    const std::string before = ReadText(dir / "data/config.json");
    // Positions are line and column, both counted from 1, of the value and not of its key. On the
    // second line the quoted key takes columns 1 to 15, the colon 16 and the space 17, so 1e20
    // stands at 18. Both faults are listed: the first does not end the check.
    const std::string problems = (dir / "data/config.json") +
                                 ":2:18: poll_time_sec: out of range: expected an integer from -2147483648 to 2147483647\n" +
                                 (dir / "data/config.json") + ":3:15: debug_mode: expected a boolean, found a string\n";
    {
        Process p({LOKMAR_BINARY, "-t", "-c", dir.path()});
        EXPECT_EQ(p.Wait(), 2);
        EXPECT_EQ(p.Stderr(), problems);
        // The manifest is still examined and reported after the configuration has failed.
        EXPECT_EQ(p.Stdout(), (dir / "defaults/app-manifest.json") + ": ok\n");
        EXPECT_EQ(ReadText(dir / "data/config.json"), before);
    }
    // A start gives the same lines as the check, but on standard output and after the work
    // directory line, where the check writes them to standard error.
    Process start({LOKMAR_BINARY, "-c", dir.path()});
    EXPECT_EQ(start.Wait(), 2);
    EXPECT_EQ(start.Stdout(), "Work dir  " + dir.path() + "\n" + problems);
}

TEST(Daemon, RefusedCommandLinesPrintUsageAndExit2BeforeAnythingElse) {
    // Asking for help counts as a refused command line too. The pair "-t", "-h" shows that a good
    // option before a bad one does not save the line, and the last two cases that stray words are
    // not taken for a work directory.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-x"}, {"-c"}, {"-h"}, {"-help"}, {"--help"}, {"-t=maybe"}, {"-t", "-h"},
                                                                   {"-t", "/var/lib/qorva-lokmar"}, {"data"}}) {
        TempDir cwd;
        std::vector<std::string> argv{LOKMAR_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        // Run from an empty directory, so that anything created by a relative path would show up
        // in the last check.
        Process p(argv, cwd.path());
        EXPECT_EQ(p.Wait(), 2) << args[0];
        EXPECT_EQ(p.Stdout(), "") << args[0];
        EXPECT_NE(p.Stderr().find("  -c string\n    \tWork dir\n"), std::string::npos) << p.Stderr();
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "nothing was created for " << args[0];
    }
}

TEST(Daemon, ConfigurationThatCannotBePreparedStopsWithStatus2) {
    {
        // There is a data directory but no defaults, so the copy has nothing to read.
        TempDir dir;
        std::filesystem::create_directories(dir / "data");
        Process p({LOKMAR_BINARY, "-c", dir.path()});
        EXPECT_EQ(p.Wait(), 2);
        const std::string out = p.Stdout();
        EXPECT_EQ(out.rfind("Work dir  " + dir.path() + "\n", 0), 0u) << out;
        EXPECT_GT(out.size(), ("Work dir  " + dir.path() + "\n").size()) << "the copy error follows";
        EXPECT_EQ(out.back(), '\n') << "a line of its own";
        // After the line saying the defaults are being copied, which goes there before logging is set up.
        const std::string err = p.Stderr();
        // Takes the last line of the text: the search starts at the character before the closing
        // newline and so finds the end of the line before. With a single line rfind gives npos,
        // and npos + 1 wraps to 0, which takes the whole text.
        EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), "Can't copy config file.\n") << err;
        EXPECT_NE(p.Stderr().find("Can't copy config file."), std::string::npos) << p.Stderr();
        // A copy that failed must leave no empty or partial file, which the next start would take
        // for the live configuration.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "data"));
    }
    {
        TempDir dir;
        // The number is in quotes on purpose: a string of digits is refused, not converted. Its
        // column is 20, after two spaces, a quoted key of 15, a colon and a space.
        WriteText(dir / "data/config.json", "{\"log_file\":\"" + (dir / "x.log") + "\",\n  \"poll_time_sec\": \"30\"}");
        // The option is also accepted with two dashes and its value after an equals sign.
        Process p({LOKMAR_BINARY, "--c=" + dir.path()});
        EXPECT_EQ(p.Wait(), 2);
        // The reason names the file, the line and column and what was expected, and ends its line;
        // the verdict is a line of its own on standard error.
        EXPECT_EQ(p.Stdout(), "Work dir  " + dir.path() + "\n" + (dir / "data/config.json") +
                                  ":2:20: poll_time_sec: expected an integer, found a string\n");
        EXPECT_EQ(p.Stderr(), "Can't load config file.\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "x.log")) << "no log file before the configuration is loaded";
    }
    // A wrong address: one line naming the file, the key and the fault, before anything starts.
    for (const auto& [key, value, fault] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"mqtt_server_uri", "tcp://127.0.0.1:70000", "the port is outside 1 to 65535"},
             {"server_uri", "https://cloud.example/?a=1", "a query (?) is not allowed"}}) {
        TempDir dir;
        WriteText(dir / "data/config.json", "{\"" + key + "\":\"" + value + "\",\"log_file\":\"" + (dir / "x.log") + "\"}");
        Process p({LOKMAR_BINARY, "-c", dir.path()});
        EXPECT_EQ(p.Wait(), 2) << value;
        // The value starts after the brace, the quoted key and the colon, hence the key's length
        // plus 5: column 20 for mqtt_server_uri and 15 for server_uri.
        const std::string line = (dir / "data/config.json") + ":1:" + std::to_string(key.size() + 5) + ": " + key + ": " + fault + "\n";
        const std::string out = p.Stdout();
        // Only the end of the output is compared. The min keeps the start position from wrapping
        // below zero when the output is shorter than the expected line.
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), line.size())), line) << out;
        EXPECT_NE(p.Stderr().find("Can't load config file."), std::string::npos) << p.Stderr();
        EXPECT_FALSE(std::filesystem::exists(dir / "x.log"));
    }
    // Files the parser refuses with other kinds of error than a syntax error.
    for (const std::string& text : std::vector<std::string>{R"({"poll_time_sec":1e400})", R"({"log_level":-1e400})",
                                   R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
        // 1e400 is too large for a double, and 100000 nested arrays would exhaust the stack of a
        // parser that recurses without a limit. Each must end in the ordinary refusal with status
        // 2, not in a crash.
        TempDir dir;
        WriteText(dir / "data/config.json", text);
        Process p({LOKMAR_BINARY, "-c", dir.path()});
        EXPECT_EQ(p.Wait(), 2) << text.substr(0, 40);
        EXPECT_NE(p.Stderr().find("Can't load config file."), std::string::npos) << p.Stderr();
    }
}

// Only a live file that does not exist sends the check to the defaults: run as a user who cannot
// look into data/, the check must not call the defaults ok while the start fails on the live file.
TEST(Daemon, ConfigurationCheckAsAUserWhoCannotLookIntoTheDataDirectory) {
    TempDir dir;
    std::filesystem::copy(std::filesystem::path(LOKMAR_SOURCE_DIR) / "defaults", dir / "defaults",
                          std::filesystem::copy_options::recursive);
    WriteText(dir / "data/config.json", R"({"mqtt_server_uri":"tcp://127.0.0.1:1883","debug_mode":true})");
    // The work directory and defaults/ are opened to everybody and data/ is closed to all but its
    // owner, so that data/ is the one directory the other user cannot enter.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "defaults").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "data").c_str(), 0700), 0);
    // Changing the user takes privileges. Where the tests run without them setpriv fails, and the
    // trial run below turns that into a skip.
    const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    {
        // The binary must be within reach of that user, or nothing here says anything.
        std::vector<std::string> argv = as_nobody;
        argv.insert(argv.end(), {LOKMAR_BINARY, "--version"});
        Process reach(argv);
        // GTEST_SKIP returns from the test, so none of the checks below run.
        if (reach.Wait() != 0) GTEST_SKIP() << "the binary cannot be run as nobody: " << reach.Stderr();
    }
    std::vector<std::string> check = as_nobody;
    check.insert(check.end(), {LOKMAR_BINARY, "-t", "-c", dir.path()});
    Process t(check);
    // "Permission denied" says nothing about whether the file exists. Treating it as "missing"
    // would send the check to the defaults and give a wrong ok.
    EXPECT_EQ(t.Wait(), 2);
    EXPECT_EQ(t.Stderr(), (dir / "data/config.json") + ": cannot be examined: Permission denied\n");
    EXPECT_EQ(t.Stdout(), (dir / "defaults/app-manifest.json") + ": ok\n");

    std::vector<std::string> start = as_nobody;
    start.insert(start.end(), {LOKMAR_BINARY, "-c", dir.path()});
    Process d(start);
    EXPECT_EQ(d.Wait(), 2);
    EXPECT_NE(d.Stdout().find((dir / "data/config.json") + " cannot be examined: Permission denied"), std::string::npos)
        << d.Stdout();
    // That message belongs to the copying of the defaults, which must not be tried when the live
    // file merely cannot be seen.
    EXPECT_EQ(d.Stderr().find("Config file doesn't exist"), std::string::npos) << d.Stderr();
    EXPECT_NE(d.Stderr().find("Can't load config file."), std::string::npos) << d.Stderr();
}

// A start that cannot prepare its configuration says which path is wrong and what to do.
TEST(Daemon, StartUpErrorsNameThePathAndWhatToDo) {
    // One broken work directory and what a start must say about it: `says` on standard output,
    // `verdict` as the last line on standard error.
    struct Case {
        const char* what;
        // It fills the temporary directory for the case; the path returned need not exist.
        std::function<std::string(const TempDir&)> setup;  // returns the -c value
        std::string says;                                   // with D for the work directory
        std::string verdict;
        bool copies;  // the Part's line on the copy of the defaults applies
    };
    const std::vector<Case> cases = {
        {"-c names a directory that does not exist", [](const TempDir& d) { return d / "nowhere"; },
         "the work directory D/nowhere does not exist: give -c the directory that holds defaults/ and data/",
         "Can't copy config file.", false},
        {"no data directory",
         [](const TempDir& d) {
             // The defaults are in place, so the missing data directory is the one thing wrong.
             WriteText(d / "defaults/config.json", "{}");
             return d.path();
         },
         "the data directory D/data does not exist: create it, writable by the user the daemon runs as",
         "Can't copy config file.", false},
        {"config.json a directory",
         [](const TempDir& d) {
             // A directory where the file belongs does exist, so it is not a missing file: no copy
             // is tried, and the verdict is about loading instead of copying.
             WriteText(d / "defaults/config.json", "{}");
             std::filesystem::create_directories(d / "data/config.json");
             return d.path();
         },
         "D/data/config.json is a directory, not the configuration file: remove it, and the next start copies the "
         "defaults there",
         "Can't load config file.", false},
        {"no defaults to copy",
         [](const TempDir& d) {
             // With data/ present the start gets as far as the copy, which is why only this case
             // expects the line announcing it.
             std::filesystem::create_directories(d / "data");
             return d.path();
         },
         "stat D/defaults/config.json: No such file or directory: the defaults are copied to D/data/config.json "
         "when it is missing; put a configuration file there, or restore the defaults",
         "Can't copy config file.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string work = c.setup(dir);
        Process p({LOKMAR_BINARY, "-c", work});
        EXPECT_EQ(p.Wait(), 2);
        std::string says = c.says;
        // Puts the real path in place of each D that stands before a slash. With /tmp/x, "D/data"
        // becomes "/tmp/x/data". The position then moves on by the length of the inserted path, so
        // that a "D/" within that path is not replaced in turn.
        for (std::size_t at = 0; (at = says.find("D/", at)) != std::string::npos; at += dir.path().size())
            says.replace(at, 1, dir.path());
        EXPECT_EQ(p.Stdout(), "Work dir  " + work + "\n" + says + "\n");
        const std::string err = p.Stderr();
        // Compares two truths: the line must be there when `copies` is true and must be absent
        // when it is false.
        EXPECT_EQ(err.find("Config file doesn't exist.Loading default config") != std::string::npos, c.copies) << err;
        EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), c.verdict + "\n") << err;
        // The user should read about the path and the remedy, not about the inner file operation
        // that happened to fail.
        EXPECT_EQ(err.find("rename"), std::string::npos) << err;
    }
}

// A value bound for a request header that could never be sent: refused by the check, by the start
// and by the hub's configuration command, never shown, and the daemon goes on.
TEST(Daemon, AHeaderBoundValueThatCouldNeverBeSentIsRefusedEverywhere) {
    const std::string long_key(70000, 'k');
    {
        TempDir dir;
        std::filesystem::copy(std::filesystem::path(LOKMAR_SOURCE_DIR) / "defaults", dir / "defaults",
                              std::filesystem::copy_options::recursive);
        // The brace, the first pair and its comma take 19 columns, the quoted key 14 and the colon
        // one, so the value stands at column 35.
        WriteText(dir / "data/config.json", R"({"debug_mode":true,"security_key":")" + long_key + "\"}");
        Process t({LOKMAR_BINARY, "-t", "-c", dir.path()});
        EXPECT_EQ(t.Wait(), 2);
        EXPECT_EQ(t.Stderr(), (dir / "data/config.json") + ":1:35: security_key: longer than 4096 bytes (70000)\n");
        Process start({LOKMAR_BINARY, "-c", dir.path()});
        EXPECT_EQ(start.Wait(), 2);
        EXPECT_NE(start.Stdout().find("security_key: longer than 4096 bytes"), std::string::npos) << start.Stdout();
        EXPECT_EQ(start.Stderr(), "Can't load config file.\n");
        // Searching for four letters of the key also catches a message that shows a shortened form
        // of it.
        EXPECT_EQ((start.Stdout() + t.Stdout()).find("kkkk"), std::string::npos) << "the value is never shown";
    }
    Broker broker;
    RawPeer core(broker.port());
    ServeSite(core);
    RawPeer ui(broker.port());
    ui.Subscribe("pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1");
    TempDir dir;
    PrepareWorkDir(dir, broker.uri());
    Process p({LOKMAR_BINARY, "-c", dir.path()});
    const std::string log_path = dir / "log/lokmar.log";
    // This line is logged once the site from ServeSite has been loaded, so the daemon is past its
    // start-up requests.
    ASSERT_TRUE(WaitUntil([&] { return ReadText(log_path).find("IsCacheEmpty: false") != std::string::npos; }, 10s))
        << ReadText(log_path) << p.Stderr();
    // The live file as the start made it from the defaults, with poll_time_sec at 30.
    const std::string before = ReadText(dir / "data/config.json");
    // Sends a command with any JSON text as its value: the message is built with a null value and
    // the ten characters "val":null in its text are then replaced. This relies on Serialize
    // writing no space after the colon; if the text were not found, replace would throw.
    auto send = [&](const std::string& type, const std::string& val_t, const std::string& val) {
        HubMessage m = HubMessage::New(type, "qorva-lokmar", val_t, nullptr);
        m.response_to = "pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1";
        std::string payload = m.Serialize();
        payload.replace(payload.find("\"val\":null"), 10, "\"val\":" + val);
        ui.Publish("pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:1", payload);
    };
    // Each command pairs a valid poll_time_sec with a bad key. A refusal must cover the whole
    // object: a poll time of 60 in the saved file would mean that half of it was applied.
    send("cmd.config.extended_set", "object", R"({"poll_time_sec":60,"security_key":")" + long_key + "\"}");
    // The raw literal passes the escapes on to the JSON parser, so the daemon sees a real carriage
    // return and line feed, which cannot stand inside a header value.
    send("cmd.config.extended_set", "object", R"({"poll_time_sec":60,"security_key":"a\r\nb"})");
    // The state request's answer comes after both were handled: they are answered by nothing.
    send("cmd.app.get_state", "null", "null");
    ASSERT_TRUE(ui.WaitFor("pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1", 1, 10s));
    // The first message to arrive on the reply topic is already the answer to the third command.
    EXPECT_EQ(Json::parse(ui.Received("pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1")[0].payload)["type"], "evt.app.manifest_report");
    EXPECT_EQ(LogCount(dir, "Can't parse configuration object"), 2u);
    EXPECT_EQ(ReadText(dir / "data/config.json"), before) << "nothing was saved";
    EXPECT_TRUE(p.Running());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // PrepareWorkDir writes no manifest, but the check examines that file as well, so it is added
    // before the check runs on the live file the commands left behind.
    std::filesystem::copy_file(std::filesystem::path(LOKMAR_SOURCE_DIR) / "defaults/app-manifest.json", dir / "defaults/app-manifest.json");
    Process t({LOKMAR_BINARY, "-t", "-c", dir.path()});
    EXPECT_EQ(t.Wait(), 0) << t.Stderr();
    EXPECT_EQ(t.Stderr(), "");
}

TEST(Daemon, StartsAnswersDiscoveryListensOnItsTopicsAndStopsCleanly) {
    Broker broker;
    RawPeer core(broker.port());
    ServeSite(core);
    RawPeer ui(broker.port());
    // Subscribed before the daemon starts, so a report sent unasked during start-up would be
    // counted below as well.
    ui.Subscribe("pt:j1/mt:evt/rt:discovery");
    TempDir dir;
    PrepareWorkDir(dir, broker.uri());

    Process p({LOKMAR_BINARY, "-c", dir.path()});
    const std::string log_path = dir / "log/lokmar.log";
    ASSERT_TRUE(WaitUntil([&] { return ReadText(log_path).find("IsCacheEmpty: false") != std::string::npos; }, 10s))
        << ReadText(log_path) << p.Stderr();
    // Once logging is set up, everything else goes to the log file.
    EXPECT_EQ(p.Stdout(), "Work dir  " + dir.path() + "\n");

    struct stat st {};
    ASSERT_EQ(stat((dir / "data/config.json").c_str(), &st), 0);
    // The live file holds the broker password and the security key, so nobody but its owner may
    // read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string log = ReadText(log_path);
    // The defaults contain both values, and even at trace level the log may show them only as
    // asterisks.
    EXPECT_EQ(log.find("secret-pw"), std::string::npos);
    EXPECT_EQ(log.find("secret-key"), std::string::npos);
    EXPECT_NE(log.find("MqttPassword:******** "), std::string::npos);
    EXPECT_NE(log.find("SecurityKey:******** "), std::string::npos);
    // The first line names the build.
    EXPECT_NE(log.substr(0, log.find('\n')).find("qorva-lokmar " + VersionOfThisBuild() + " (commit "), std::string::npos) << log;
    // Each search starts where the previous line was found, which checks the order as well as the
    // presence. A line that is missing leaves the position alone, so the ones after it are still
    // tested.
    std::size_t at = 0;
    for (const std::string& line : std::vector<std::string>{"------------------Logging config ------------------",
                                   "Work directory : " + dir.path(), "Loaded config from path: see path below",
                                   "{path:" + dir.path() + "/data/config.json InstanceAddress:",
                                   "--------------Starting qorva-lokmar----------------",
                                   "--------------Connected to broker----------------", "IsCacheEmpty: false"}) {
        const auto pos = log.find(line, at);
        EXPECT_NE(pos, std::string::npos) << "in order: " << line;
        if (pos != std::string::npos) at = pos;
    }
    EXPECT_NE(log.find("\x1b[36mINFO\x1b[0m["), std::string::npos) << "coloured text lines in the file";

    // Any payload on the discovery topic is a request and gets exactly one report.
    ui.Publish("pt:j1/mt:cmd/rt:discovery", "anything at all");
    ASSERT_TRUE(ui.WaitFor("pt:j1/mt:evt/rt:discovery", 1));
    // Leaves time for a second report to arrive; without the pause the count of one would prove
    // little.
    std::this_thread::sleep_for(300ms);
    const auto reports = ui.Received("pt:j1/mt:evt/rt:discovery");
    ASSERT_EQ(reports.size(), 1u);
    const Json report = Json::parse(reports[0].payload);
    EXPECT_EQ(report["type"], "evt.discovery.report");
    EXPECT_EQ(report["serv"], "system");
    EXPECT_EQ(report["val_t"], "object");
    EXPECT_EQ(report["corid"], "");
    EXPECT_TRUE(report["tags"].is_null());
    EXPECT_TRUE(report["props"].is_null());
    // Comparing the text fixes the order of the keys too, and keeps null, "" and {} apart.
    EXPECT_EQ(report["val"].dump(),
              R"({"resource_name":"qorva-lokmar","resource_type":"app","resource_full_name":"","description":"",)"
              R"("author":")" LOKMAR_AUTHOR_FOR_TEST R"(","version":"1","package_name":"qorva-lokmar","state":"","app_info":{},)"
              R"("adapter_info":{"fw_version":"all","technology":"qorva-lokmar","hw_dependency":null,"network_management_type":""},)"
              R"("config_required":false,"configs":null,"props":null,"doc_url":"","is_instance_configurable":false,"instance_id":"1"})");

    // The app-control router answers on the hub's app topic.
    ui.Subscribe("pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1");
    HubMessage get_state = HubMessage::New("cmd.app.get_state", "qorva-lokmar", "null", nullptr);
    get_state.response_to = "pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1";
    ui.Publish("pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:1", get_state.Serialize());
    ASSERT_TRUE(ui.WaitFor("pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1", 1));
    const Json states = Json::parse(ui.Received("pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1")[0].payload)["val"];
    EXPECT_EQ(states["app"], "RUNNING");
    // Nothing here plays the cloud, so the connection does not get beyond this state although the
    // app itself is running.
    EXPECT_EQ(states["connection"], "CONNECTING");
    ui.Clear();

    // Every bridge topic reaches the daemon.
    for (std::string topic : bridge::LokmarHandler::Topics()) {
        // MQTT allows wildcards in subscriptions only, so a closing # is replaced by a concrete
        // last level before publishing.
        if (topic.back() == '#') topic.replace(topic.size() - 1, 1, "ad:7_0");
        // The empty object is no usable command: the log line about the topic is enough to prove
        // the subscription.
        ui.Publish(topic, "{}");
        EXPECT_TRUE(WaitUntil([&] { return ReadText(log_path).find("New msg from TOPIC: " + topic) != std::string::npos; }))
            << topic;
    }

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(ReadText(log_path).find("qorva-lokmar stopped"), std::string::npos);
}

TEST(Daemon, HangUpReopensTheLogFileAndRepeatedStopSignalsDoNoHarm) {
    Broker broker;
    RawPeer core(broker.port());
    ServeSite(core);
    TempDir dir;
    PrepareWorkDir(dir, broker.uri());
    Process p({LOKMAR_BINARY, "-c", dir.path()});
    const std::string log_path = dir / "log/lokmar.log";
    ASSERT_TRUE(WaitUntil([&] { return ReadText(log_path).find("IsCacheEmpty: false") != std::string::npos; }, 10s))
        << ReadText(log_path) << p.Stderr();

    // An outside rotation moves the file away and asks for a new one.
    std::filesystem::rename(log_path, dir / "log/lokmar.log.1");
    // Renaming does not affect an open file: until it is told to reopen, the daemon would go on
    // writing to log.1.
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return ReadText(log_path).find("Log file reopened") != std::string::npos; }, 10s))
        << p.Stderr();
    EXPECT_TRUE(p.Running());
    EXPECT_EQ(ReadText(dir / "log/lokmar.log.1").find("Log file reopened"), std::string::npos);
    EXPECT_EQ(ModeOf(log_path), 0600u);
    // This time the file is still in its place. Finding both lines in it shows that reopening
    // appends and does not truncate.
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = ReadText(log_path);
        const auto first = log.find("Log file reopened");
        return first != std::string::npos && log.find("Log file reopened", first + 1) != std::string::npos;
    }, 10s));
    EXPECT_TRUE(p.Running());

    // Further signals may arrive while the shutdown is under way. They must neither kill the
    // process, which would change its status, nor start a second shutdown.
    p.Signal(SIGTERM);
    p.Signal(SIGTERM);
    p.Signal(SIGHUP);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
    const std::string log = ReadText(log_path);
    EXPECT_NE(log.find("qorva-lokmar stopped"), std::string::npos) << log;
    // The first and the last occurrence are the same, so the line was logged exactly once; the
    // check before it rules out that both are npos.
    EXPECT_EQ(log.find("qorva-lokmar stopped"), log.rfind("qorva-lokmar stopped"));
}

TEST(Daemon, BrokerDownAtStartIsLoggedAndTheBusCatchesUpLater) {
    // The port is chosen before anything listens on it: the first attempts are refused, and the
    // broker started later must use the same number.
    const int port = FreeLoopbackPort();
    TempDir dir;
    WriteText(dir / "defaults/config.json", R"({"mqtt_server_uri":"tcp://127.0.0.1:)" + std::to_string(port) +
                                                R"(","mqtt_client_id_prefix":"lokmar_f1","log_level":"debug","debug_mode":true})");
    std::filesystem::create_directories(dir / "data");
    LogCapture log;
    Timings t = FastTimings();
    // Start gives up waiting after two attempts and goes on, so the test can look at a daemon that
    // is running without a bus.
    t.connect_attempts = 2;
    Daemon d(t);
    ASSERT_EQ(d.Start(dir.path()), 0);
    EXPECT_TRUE(log.Contains("Can't connect to broker. Error:"));
    // Without a broker the site could not be requested, so the cache is still empty, and yet Start
    // has returned 0.
    EXPECT_TRUE(log.Contains("IsCacheEmpty: true"));
    EXPECT_EQ(d.lifecycle().AppState(), "RUNNING");
    EXPECT_EQ(d.lifecycle().ConnectionState(), "CONNECTING");

    // The broker comes up on the configured port: discovery works without a restart.
    TempDir bdir;
    WriteText(bdir / "m.conf", "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n");
    Process broker({"/usr/sbin/mosquitto", "-c", bdir / "m.conf"});
    ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker .", 10s));
    RawPeer ui(port);
    ui.Subscribe("pt:j1/mt:evt/rt:discovery");
    // A request published before the daemon has subscribed again is lost, so it is repeated until
    // a report comes back.
    EXPECT_TRUE(WaitUntil([&] {
        ui.Publish("pt:j1/mt:cmd/rt:discovery", "{}");
        return ui.WaitFor("pt:j1/mt:evt/rt:discovery", 1, 100ms);
    }));
    // RequestStop may run before the new thread has entered Run. The request must hold in either
    // order, or the join would wait forever.
    std::thread runner([&] { d.Run(); });
    d.RequestStop();
    runner.join();
    // Shutdown comes after Run has returned and while the broker is still up.
    d.Shutdown();
    broker.Signal(SIGTERM);
    broker.Wait();
}

// A work directory for a daemon with its cloud side on: the cloud service at `service_uri`.
void PrepareCloudWorkDir(const TempDir& dir, const std::string& broker_uri, const std::string& service_uri) {
    PrepareWorkDir(dir, broker_uri, R"(,"server_uri":")" + service_uri + R"(")");
    std::string cfg = ReadText(dir / "defaults/config.json");
    // PrepareWorkDir turns debug_mode on, and the cloud side needs it off. The text replaced is 17
    // characters long and must match what PrepareWorkDir writes, or replace throws.
    cfg.replace(cfg.find(R"("debug_mode":true)"), 17, R"("debug_mode":false)");
    WriteText(dir / "defaults/config.json", cfg);
}

std::size_t LogCount(const TempDir& dir, const std::string& what) {
    const std::string log = ReadText(dir / "log/lokmar.log");
    std::size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
}

// ThreadSanitizer runs a thread of its own in every process it watches.
#if defined(__SANITIZE_THREAD__)
constexpr int kToolThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The test is nested because a compiler without __has_feature could not parse the call within the
// #elif itself.
constexpr int kToolThreads = 1;
#else
constexpr int kToolThreads = 0;
#endif
#else
constexpr int kToolThreads = 0;
#endif

// Threads of a running process, from the kernel's own list.
int ThreadsOf(int pid) {
    // Each entry under task/ is one thread. The iterator throws if the process has already gone,
    // so this is called only while it runs.
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
    return n;
}

// The cloud side in each state where it waits on the cloud: a stop must end the process within 3 s
// in every one of them, the close frame getting at most one of them.
TEST(Daemon, AStopEndsTheProcessWithinThreeSecondsWhateverTheCloudIsWaitingFor) {
    enum class Cloud { KeyNeverAnswered, UpgradeNeverAnswered, ShardStopsReadingAnswers };
    for (const Cloud state : {Cloud::KeyNeverAnswered, Cloud::UpgradeNeverAnswered, Cloud::ShardStopsReadingAnswers}) {
        SCOPED_TRACE(static_cast<int>(state));
        Broker broker;
        RawPeer core(broker.port());
        ServeSite(core);
        FakeHttpServer http;
        FakeWsOptions o;
        o.stall_handshake = state == Cloud::UpgradeNeverAnswered;
        o.stop_reading = state == Cloud::ShardStopsReadingAnswers;
        FakeWsServer shard(o);
        // One state applies in each round; the steps before it are answered normally, so the
        // daemon gets as far as the wait under test.
        if (state == Cloud::KeyNeverAnswered)
            http.Stall("/hub/getKey");
        else
            http.Route("/hub/getKey", {{200, "hub-key"}});
        http.Route("/hub/getShardUrl", {{200, shard.Url()}});
        TempDir dir;
        PrepareCloudWorkDir(dir, broker.uri(), http.BaseUrl());
        Process p({LOKMAR_BINARY, "-c", dir.path()});
        switch (state) {
            // The request has reached the server and stays open, so the daemon is now waiting for
            // its answer.
            case Cloud::KeyNeverAnswered: ASSERT_TRUE(http.WaitRequests(1, 10s)); break;
            case Cloud::UpgradeNeverAnswered:
                ASSERT_TRUE(WaitUntil([&] { return ReadText(dir / "log/lokmar.log").find("Attempting to connect to websocket") != std::string::npos; }, 10s));
                std::this_thread::sleep_for(200ms);  // the upgrade request reaches the shard
                break;
            case Cloud::ShardStopsReadingAnswers:
                ASSERT_TRUE(shard.WaitConnections(1, 10s));
                // Three answers of almost a mebibyte each: more than the TCP buffers take, less than
                // the send queue's bound, so they wait to be written when the stop comes.
                for (int i = 0; i < 3; ++i)
                    shard.SendText(R"({"resp_to":")" + std::string(1000000, 'r') +
                                   R"(","timeout":5000,"message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":0}}})");
                // Three of these lines mean that all three commands have been taken up, so the
                // stop does not overtake them.
                ASSERT_TRUE(WaitUntil([&] { return LogCount(dir, "Restarting ticker") >= 3; }, 10s));
                break;
        }
        const auto asked = std::chrono::steady_clock::now();
        p.Signal(SIGTERM);
        // The wait is longer than the limit, so that a stop that is too slow is measured and
        // reported with its time.
        const int status = p.Wait(10s);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(status, 0) << p.Stderr();
        EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

// A stop in each start-up step that waits on the hub bus: the broker's attempts and their pauses,
// the hub core's site and the cloud bridge's identity, each never answered. The process ends at
// once with status 0, and start-up goes no further: after the signal's line the log holds only
// the shutdown's own lines.
TEST(Daemon, AStopDuringEachStartUpWaitOnTheBusEndsStartUpThere) {
    // The waits in the order in which start-up meets them: the first two concern the connection to
    // the broker, the others a request sent over it.
    enum class Wait { BrokerSilent, BrokerRefusing, SiteRequest, HubInfoRequest };
    for (const Wait wait : {Wait::BrokerSilent, Wait::BrokerRefusing, Wait::SiteRequest, Wait::HubInfoRequest}) {
        SCOPED_TRACE(static_cast<int>(wait));
        TempDir dir;
        const std::string log_path = dir / "log/lokmar.log";
        auto logged = [&](const std::string& what) { return ReadText(log_path).find(what) != std::string::npos; };
        // Optional because the first two states must have no real broker; both objects are made
        // anew in each round.
        std::optional<Broker> broker;
        std::optional<RawPeer> core;
        int silent = -1;  // a broker that takes the connection and never answers it
        int port = 0;
        if (wait == Wait::BrokerSilent) {
            silent = BindLoopback(&port);
            // The kernel completes TCP connections for a listening socket by itself, so the daemon
            // connects although nothing has accepted it yet.
            ASSERT_EQ(::listen(silent, 4), 0);
        } else if (wait == Wait::BrokerRefusing) {
            port = FreeLoopbackPort();
        } else {
            broker.emplace();
            port = broker->port();
            core.emplace(port);
            core->Subscribe("pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1");
            core->Subscribe("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1");
            // The hub core answers when the identity is the wait; the cloud bridge never does.
            if (wait == Wait::HubInfoRequest) {
                // The handler refers to the peer inside the optional, which lives until the end of
                // this round.
                RawPeer& c = *core;
                core->OnMessage([&c](const RawMessage& m) {
                    const HubMessage req = HubMessage::FromBytes(m.payload);
                    if (req.type != "cmd.pd7.request") return;
                    c.Publish(req.response_to, R"({"type":"evt.pd7.response","serv":"vinculum","val_t":"object",)"
                                               R"("val":{"param":{"device":[]},"success":true},"corid":")" + req.uid + "\"}");
                });
            }
        }
        PrepareWorkDir(dir, "tcp://127.0.0.1:" + std::to_string(port));
        Process p({LOKMAR_BINARY, "-c", dir.path()});
        switch (wait) {
            case Wait::BrokerSilent: {
                // A pending connection makes the listening socket readable. Polling first limits
                // the wait to 10 s, where accept alone would block for good.
                pollfd pfd{silent, POLLIN, 0};
                ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the daemon never tried the broker";
                const int conn = ::accept(silent, nullptr, nullptr);
                ASSERT_GE(conn, 0);
                // The CONNECT packet has arrived: the attempt waits for its CONNACK.
                char byte = 0;
                ASSERT_EQ(::recv(conn, &byte, 1, 0), 1);
                // Closes the listening socket and keeps the accepted one in its place. It has to
                // stay open until the process has ended: closing it now would end the wait that is
                // being tested.
                silent = (::close(silent), conn);
                break;
            }
            case Wait::BrokerRefusing:
                ASSERT_TRUE(WaitUntil([&] { return logged("<MqttAd> Connection failed , retrying after 1 sec"); }, 10s));
                break;
            case Wait::SiteRequest:
                // No handler is set on the peer in this state, so the request arrives and stays
                // unanswered.
                ASSERT_TRUE(core->WaitFor("pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1", 1, 10s));
                break;
            case Wait::HubInfoRequest:
                ASSERT_TRUE(core->WaitFor("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1", 1, 10s)) << ReadText(log_path);
                break;
        }
        p.Signal(SIGTERM);
        // The limit is shorter than the waits could take if they ran their course, so the signal
        // has to cut them short.
        EXPECT_EQ(p.Wait(3s), 0) << "not ended within 3 s of the signal\n" << ReadText(log_path);
        if (silent >= 0) ::close(silent);

        const std::string log = ReadText(log_path);
        const auto signal_at = log.find("Signal 15 received, shutting down");
        ASSERT_NE(signal_at, std::string::npos) << log;
        // Starts at the line after the signal's own; what was logged before it is of no interest.
        std::istringstream after(log.substr(log.find('\n', signal_at) + 1));
        for (std::string line; std::getline(after, line);) {
            const bool shutdown_line = line.find("Stopping the ") != std::string::npos ||
                                       line.find("qorva-lokmar stopped") != std::string::npos;
            EXPECT_TRUE(shutdown_line) << "after the signal: " << line;
        }
        EXPECT_NE(log.find("qorva-lokmar stopped", signal_at), std::string::npos) << log;
    }
}

// The cloud session runs on the bridge's loop: the whole daemon keeps a small fixed set of threads,
// idle and under load.
TEST(Daemon, ACloudSessionRunsOnAFixedSmallSetOfThreads) {
    Broker broker;
    RawPeer core(broker.port());
    ServeSite(core);
    FakeHttpServer http;
    FakeWsServer shard;
    http.Route("/hub/getKey", {{200, "hub-key"}});
    http.Route("/hub/getShardUrl", {{200, shard.Url()}});
    TempDir dir;
    PrepareCloudWorkDir(dir, broker.uri(), http.BaseUrl());
    Process p({LOKMAR_BINARY, "-c", dir.path()});
    ASSERT_TRUE(shard.WaitConnections(1, 10s)) << ReadText(dir / "log/lokmar.log");
    // Waits until the work that follows the connection has been scheduled, so that the idle count
    // is not taken in the middle of start-up.
    ASSERT_TRUE(WaitUntil([&] { return LogCount(dir, "Scheduled lock polling") == 1; }, 10s));
    const int idle = ThreadsOf(p.pid());
    // ThreadSanitizer's own thread is allowed for on top of the daemon's six.
    EXPECT_LE(idle, 6 + kToolThreads) << "with the session open";
    for (int i = 0; i < 200; ++i)
        shard.SendText(R"({"resp_to":"c-)" + std::to_string(i) +
                       R"(","timeout":5000,"message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":0}}})");
    int most = idle;
    EXPECT_TRUE(WaitUntil([&] {
        // The count is taken before the condition is tested, so there is at least one sample even
        // if all the answers are already there.
        most = std::max(most, ThreadsOf(p.pid()));
        return shard.Frames(0).size() >= 200;
    }, 10s));
    // Two hundred commands must not add a single thread: a thread for each command or answer would
    // show as a higher count.
    EXPECT_EQ(most, idle) << "while serving";
    EXPECT_EQ(ThreadsOf(p.pid()), idle) << "after serving";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace lokmar
