/*
 * Runs the configuration check on prepared work directories and compares its status, its two
 * output streams and the directory's contents with what is expected; a separate test checks how a
 * path of keys and indexes is turned into an offset in JSON text. In the table test a case starts
 * from the shipped defaults, its setup then adds, damages or removes files, and a snapshot before
 * and after the run shows whether anything on disk changed. Expected texts write D for the work
 * directory, which is filled in at run time. The offset test works on strings and touches no
 * files.
 */
#include "app/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "test_support.h"
#include "util/json_locate.h"

namespace lokmar {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// Every file under `dir` with its bytes and permission bits, to see that a check changed nothing.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // The map sorts by path, so two snapshots compare equal whatever order the iterator visits the
    // entries in. The mode goes in as a decimal number: a file of mode 0600 holding "x" becomes
    // "384:x".
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // The entry itself: a link may lead nowhere, or back to itself.
        const auto st = fs::symlink_status(e.path());
        const std::string mode = std::to_string(static_cast<unsigned>(st.permissions()));
        // A link is recorded by the text of its target and is not followed, so the case with a
        // link to itself can be recorded too. Whatever is neither a link nor a regular file gets
        // the ":dir" mark.
        out[e.path().string()] = fs::is_symlink(st)        ? mode + ":link:" + fs::read_symlink(e.path()).string()
                                 : fs::is_regular_file(st) ? mode + ":" + ReadText(e.path().string())
                                                           : mode + ":dir";
    }
    return out;
}

// The two streams are kept apart so that a message sent to the wrong one fails the case.
struct Outcome {
    int status;
    std::string ok, problems;
};

Outcome Check(const std::string& work_dir) {
    std::ostringstream ok, problems;
    const int status = RunConfigurationCheck(work_dir, ok, problems);
    return {status, ok.str(), problems.str()};
}

// The shipped files, as a first start finds them.
void ShippedDefaults(const TempDir& dir) {
    // The files come from the source tree, so the cases that expect "ok" for them also fail when a
    // shipped file itself stops passing the check.
    fs::create_directories(dir / "defaults");
    for (const char* f : {"config.json", "app-manifest.json"})
        fs::copy_file(fs::path(LOKMAR_SOURCE_DIR) / "defaults" / f, dir / (std::string("defaults/") + f));
}

TEST(ConfigurationCheck, ReadsWhatStartUpWouldAndChangesNothing) {
    struct Case {
        const char* name;
        // Runs after the defaults are in place, so it can overwrite or remove them as well as add
        // a live file.
        std::function<void(const TempDir&)> setup;
        // 0 when both files can be used, with or without warnings; 2 when at least one has a
        // problem.
        int status;
        std::string ok;        // with D for the work directory
        std::string problems;  // with D for the work directory
    };
    // A faulty file gets no ok line, but the other file is still checked and reported, so one
    // fault does not end the run. Warnings go to the problems stream while the file keeps its ok
    // line, which then carries their number.
    const std::vector<Case> cases = {
        {"first start: the shipped defaults", [](const TempDir&) {}, 0,
         "D/defaults/config.json: ok\nD/defaults/app-manifest.json: ok\n", ""},
        {"a live file with two faults and a manifest entry of the wrong type",
         [](const TempDir& d) {
             // Places are line:column, counted from 1. In the second line two blanks, the 15
             // characters of the quoted key, the colon and a blank come before the value, which
             // puts it at 2:20.
             WriteText(d / "data/config.json", "{\n  \"poll_time_sec\": 1e20,\n  \"mqtt_server_uri\": \"tcp://hub:0\"\n}\n");
             WriteText(d / "defaults/app-manifest.json", "{\"configs\": [{\"id\": \"a\"},\n  {\"id\": 7}]}");
         },
         2, "",
         "D/data/config.json:2:20: poll_time_sec: out of range: expected an integer from -2147483648 to 2147483647\n"
         "D/data/config.json:3:22: mqtt_server_uri: the port is outside 1 to 65535\n"
         "D/defaults/app-manifest.json:2:10: configs[1].id: expected a string, found an integer\n"},
        {"a sound live file; the defaults are not read then",
         [](const TempDir& d) {
             // The defaults are broken on purpose: an ok result shows that they were not read once
             // a live file exists.
             WriteText(d / "data/config.json", R"({"log_level":"warn","mqtt_server_uri":"tcp://hub:1883","debug_mode":true})");
             WriteText(d / "defaults/config.json", "broken");
         },
         0, "D/data/config.json: ok\nD/defaults/app-manifest.json: ok\n", ""},
        {"broken defaults at first start, no manifest",
         [](const TempDir& d) {
             // The missing quotes are the fault: the place given, column 15, is where the bare
             // word starts, not where the line ends.
             WriteText(d / "defaults/config.json", "{\"log_level\": info}");
             fs::remove(d / "defaults/app-manifest.json");
         },
         2, "",
         "D/defaults/config.json:1:15: not valid JSON: syntax error while parsing value - invalid literal\n"
         "D/defaults/app-manifest.json: open D/defaults/app-manifest.json: No such file or directory\n"},
        {"a directory in the live file's place",
         [](const TempDir& d) { fs::create_directories(d / "data/config.json"); }, 2,
         "D/defaults/app-manifest.json: ok\n", "D/data/config.json: not a regular file\n"},
        // Only a file that does not exist sends the check to the defaults; any other failure to
        // examine it is what start-up would stop on.
        {"data is a file, not a directory",
         [](const TempDir& d) { WriteText(d / "data", "x"); }, 2,
         "D/defaults/app-manifest.json: ok\n", "D/data/config.json: cannot be examined: Not a directory\n"},
        {"the live file a link to itself",
         [](const TempDir& d) {
             // The target is relative to the link's own directory, so the link names itself and
             // resolving it fails with a loop error instead of "does not exist".
             fs::create_directories(d / "data");
             fs::create_symlink("config.json", d / "data/config.json");
         },
         2, "D/defaults/app-manifest.json: ok\n", "D/data/config.json: cannot be examined: Too many levels of symbolic links\n"},
        // What the daemon can start with, but not do its work with: warnings, and the file is ok.
        {"an empty object: no broker address",
         [](const TempDir& d) { WriteText(d / "data/config.json", "{}"); }, 0,
         "D/data/config.json: ok (3 warnings)\nD/defaults/app-manifest.json: ok\n",
         "D/data/config.json: warning: mqtt_server_uri: not set: the daemon has no broker to connect to\n"
         "D/data/config.json: warning: server_uri: not set: with debug_mode off the daemon needs the cloud service's address\n"
         "D/data/config.json: warning: security_key: not set: with debug_mode off the shard address request carries no key\n"},
        {"an empty object in debug mode",
         [](const TempDir& d) { WriteText(d / "data/config.json", "{\"debug_mode\": true}"); }, 0,
         "D/data/config.json: ok (1 warning)\nD/defaults/app-manifest.json: ok\n",
         "D/data/config.json: warning: mqtt_server_uri: not set: the daemon has no broker to connect to\n"},
        {"unknown log level and format, and the cloud side on without its address and key",
         [](const TempDir& d) {
             // A key that is absent has no place in the text, so its warning carries no line and
             // column and is expected ahead of the placed ones. The empty server_uri is present,
             // so the same "not set" warning does have a place, 4:16.
             WriteText(d / "data/config.json",
                       "{\"mqtt_server_uri\": \"tcp://hub:1883\",\n \"log_level\": \"verbose\",\n \"log_format\": \"JSON\",\n"
                       " \"server_uri\": \"\", \"debug_mode\": false}");
         },
         0, "D/data/config.json: ok (4 warnings)\nD/defaults/app-manifest.json: ok\n",
         "D/data/config.json: warning: security_key: not set: with debug_mode off the shard address request carries no key\n"
         "D/data/config.json:2:15: warning: log_level: not a level name (panic, fatal, error, warn, warning, info, debug, "
         "trace): debug is used\n"
         "D/data/config.json:3:16: warning: log_format: neither \"json\" nor \"text\": the text format is used\n"
         "D/data/config.json:4:16: warning: server_uri: not set: with debug_mode off the daemon needs the cloud service's "
         "address\n"},
        // Bound for a request header: a value that could never be sent is refused, and never shown.
        {"a security key of 70,000 bytes",
         [](const TempDir& d) { WriteText(d / "data/config.json", "{\"security_key\": \"" + std::string(70000, 'k') + "\"}"); },
         2, "D/defaults/app-manifest.json: ok\n", "D/data/config.json:1:18: security_key: longer than 4096 bytes (70000)\n"},
        {"a security key with a line feed",
         [](const TempDir& d) { WriteText(d / "data/config.json", "{\"security_key\": \"sec\\nret\"}"); }, 2,
         "D/defaults/app-manifest.json: ok\n", "D/data/config.json:1:18: security_key: holds a control character at byte 3\n"},
        {"a manifest list that is not a list",
         [](const TempDir& d) { WriteText(d / "defaults/app-manifest.json", "{\n\"init_flow\": {}}"); }, 2,
         "D/defaults/config.json: ok\n", "D/defaults/app-manifest.json:2:14: init_flow: expected a list, found an object\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so that no file of an earlier case can decide which
        // configuration is read.
        TempDir dir;
        ShippedDefaults(dir);
        c.setup(dir);
        // Taken after the setup, so that the comparison at the end covers the check alone and not
        // the preparation.
        const auto before = Snapshot(dir.path());
        const Outcome got = Check(dir.path());
        // Replaces the D of each "D/" and leaves the slash, so "D/data" becomes the directory's
        // path followed by "/data".
        auto with_dir = [&](std::string text) {
            // Past each replacement: the directory's own random name may end in "D".
            for (std::size_t at = 0; (at = text.find("D/", at)) != std::string::npos; at += dir.path().size())
                text.replace(at, 1, dir.path());
            return text;
        };
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.ok, with_dir(c.ok));
        EXPECT_EQ(got.problems, with_dir(c.problems));
        EXPECT_EQ(Snapshot(dir.path()), before) << "the check created, copied or changed something";
    }
}

TEST(JsonLocate, OffsetsOfValuesByKeyAndIndex) {
    // The text holds the traps for a scanner that counts brackets and commas: a string with a
    // comma and closing brackets in it, a repeated key, blanks before a colon, and a key with an
    // escaped quote.
    const std::string text = "{\"a\": [1, {\"b\": \"x,]}\"}, [2]],\n \"a\" : {\"c\": null}, \"d\\\"\": 0}";
    struct Case {
        json::Path path;
        std::optional<std::string> starts;  // the text at the value's start
    };
    // The empty path stands for the whole document. A key with an escape is given as it is spelled
    // in the text, backslash included. An index step on an object finds nothing, just as an
    // unknown key does.
    const std::vector<Case> cases = {
        {{}, "{\"a\""},
        {{json::PathStep::Key("a")}, "{\"c\""},  // the last "a" counts
        {{json::PathStep::Key("a"), json::PathStep::Key("c")}, "null"},
        {{json::PathStep::Key("d\\\"")}, "0}"},
        {{json::PathStep::Key("x")}, std::nullopt},
        {{json::PathStep::Index(0)}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto at = json::OffsetOf(text, c.path);
        // Fatal, because the comparison below reads the expected start and may do so only when
        // both sides agree that there is one.
        ASSERT_EQ(at.has_value(), c.starts.has_value()) << json::PathText(c.path);
        if (at) {
            EXPECT_EQ(text.substr(*at, c.starts->size()), *c.starts) << json::PathText(c.path);
        }
    }
    const std::string list = "[1, {\"b\": \"x,]}\"}, [2, [3]]]";
    // Element 2 is "[2, [3]]" and its element 1 is "[3]". Getting there means passing over element
    // 1, whose string holds a comma and brackets that must not be counted.
    EXPECT_EQ(list.substr(*json::OffsetOf(list, {json::PathStep::Index(2), json::PathStep::Index(1)}), 3), "[3]");
    EXPECT_EQ(list.substr(*json::OffsetOf(list, {json::PathStep::Index(1), json::PathStep::Key("b")}), 3), "\"x,");
    // The list has three elements, so index 3 is the first one past the end.
    EXPECT_FALSE(json::OffsetOf(list, {json::PathStep::Index(3)}));
    EXPECT_EQ(json::PathText({json::PathStep::Key("configs"), json::PathStep::Index(1), json::PathStep::Key("id")}), "configs[1].id");
}

}  // namespace
}  // namespace lokmar
