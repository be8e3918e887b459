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
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string mode = std::to_string(static_cast<unsigned>(fs::status(e.path()).permissions()));
        out[e.path().string()] = e.is_regular_file() ? mode + ":" + ReadText(e.path().string()) : mode + ":dir";
    }
    return out;
}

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
    fs::create_directories(dir / "defaults");
    for (const char* f : {"config.json", "app-manifest.json"})
        fs::copy_file(fs::path(LOKMAR_SOURCE_DIR) / "defaults" / f, dir / (std::string("defaults/") + f));
}

TEST(ConfigurationCheck, ReadsWhatStartUpWouldAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> setup;
        int status;
        std::string ok;        // with D for the work directory
        std::string problems;  // with D for the work directory
    };
    const std::vector<Case> cases = {
        {"first start: the shipped defaults", [](const TempDir&) {}, 0,
         "D/defaults/config.json: ok\nD/defaults/app-manifest.json: ok\n", ""},
        {"a live file with two faults and a manifest entry of the wrong type",
         [](const TempDir& d) {
             WriteText(d / "data/config.json", "{\n  \"poll_time_sec\": 1e20,\n  \"mqtt_server_uri\": \"tcp://hub:0\"\n}\n");
             WriteText(d / "defaults/app-manifest.json", "{\"configs\": [{\"id\": \"a\"},\n  {\"id\": 7}]}");
         },
         2, "",
         "D/data/config.json:2:20: poll_time_sec: out of range: expected an integer from -2147483648 to 2147483647\n"
         "D/data/config.json:3:22: mqtt_server_uri: the port is outside 1 to 65535\n"
         "D/defaults/app-manifest.json:2:10: configs[1].id: expected a string, found an integer\n"},
        {"a sound live file; the defaults are not read then",
         [](const TempDir& d) {
             WriteText(d / "data/config.json", R"({"log_level":"warn"})");
             WriteText(d / "defaults/config.json", "broken");
         },
         0, "D/data/config.json: ok\nD/defaults/app-manifest.json: ok\n", ""},
        {"broken defaults at first start, no manifest",
         [](const TempDir& d) {
             WriteText(d / "defaults/config.json", "{\"log_level\": info}");
             fs::remove(d / "defaults/app-manifest.json");
         },
         2, "",
         "D/defaults/config.json:1:15: not valid JSON: syntax error while parsing value - invalid literal\n"
         "D/defaults/app-manifest.json: open D/defaults/app-manifest.json: No such file or directory\n"},
        {"a directory in the live file's place",
         [](const TempDir& d) { fs::create_directories(d / "data/config.json"); }, 2,
         "D/defaults/app-manifest.json: ok\n", "D/data/config.json: not a regular file\n"},
        {"a manifest list that is not a list",
         [](const TempDir& d) { WriteText(d / "defaults/app-manifest.json", "{\n\"init_flow\": {}}"); }, 2,
         "D/defaults/config.json: ok\n", "D/defaults/app-manifest.json:2:14: init_flow: expected a list, found an object\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ShippedDefaults(dir);
        c.setup(dir);
        const auto before = Snapshot(dir.path());
        const Outcome got = Check(dir.path());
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
    const std::string text = "{\"a\": [1, {\"b\": \"x,]}\"}, [2]],\n \"a\" : {\"c\": null}, \"d\\\"\": 0}";
    struct Case {
        json::Path path;
        std::optional<std::string> starts;  // the text at the value's start
    };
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
        ASSERT_EQ(at.has_value(), c.starts.has_value()) << json::PathText(c.path);
        if (at) {
            EXPECT_EQ(text.substr(*at, c.starts->size()), *c.starts) << json::PathText(c.path);
        }
    }
    const std::string list = "[1, {\"b\": \"x,]}\"}, [2, [3]]]";
    EXPECT_EQ(list.substr(*json::OffsetOf(list, {json::PathStep::Index(2), json::PathStep::Index(1)}), 3), "[3]");
    EXPECT_EQ(list.substr(*json::OffsetOf(list, {json::PathStep::Index(1), json::PathStep::Key("b")}), 3), "\"x,");
    EXPECT_FALSE(json::OffsetOf(list, {json::PathStep::Index(3)}));
    EXPECT_EQ(json::PathText({json::PathStep::Key("configs"), json::PathStep::Index(1), json::PathStep::Key("id")}), "configs[1].id");
}

}  // namespace
}  // namespace lokmar
