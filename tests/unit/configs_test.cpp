/*
 * Checks how settings get from a default file to a live one, through memory, and back to disk.
 * Init derives the live path from a work directory and seeds that file from the defaults;
 * LoadFromFile and FromJson fill the fields, and SaveToFile writes them out again. A load either
 * applies as a whole or leaves the fields as they were. The reporting forms are checked for masked
 * secrets, and the last test covers the file helpers. Tests that touch disk work in a TempDir of
 * their own.
 */
#include "app/configs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "app/file_util.h"
#include "test_support.h"

namespace lokmar {
namespace {

using test::ModeOf;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// Compared byte for byte after the copy, so Init has to copy the text as it is and not parse and
// rewrite it.
const char* const kDefaults =
    R"({"mqtt_server_uri":"tcp://localhost:1883","mqtt_server_password":"pw","poll_time_sec":30,"debug_mode":true})";

TEST(Configs, FirstStartCopiesDefaultsOwnerOnlyAndSavesOnlyTheLiveFile) {
    TempDir dir;
    WriteText(dir / "defaults/config.json", kDefaults);
    mkdir((dir / "data").c_str(), 0755);
    Configs c;
    ASSERT_EQ(c.Init(dir.path()), "");
    EXPECT_EQ(c.path, dir / "data/config.json");
    EXPECT_EQ(ReadText(c.path), kDefaults);
    // The live file holds the MQTT password, so neither group nor others may read it.
    EXPECT_EQ(ModeOf(c.path), 0600u);
    ASSERT_EQ(c.LoadFromFile(), "");
    EXPECT_EQ(c.MqttPassword, "pw");
    EXPECT_EQ(c.PollTimeSec, 30);

    c.LogLevel = "trace";
    // Changing a field after the load shows that the save goes to c.path: the defaults must still
    // equal kDefaults afterwards.
    ASSERT_EQ(c.SaveToFile(), "");
    EXPECT_EQ(ReadText(dir / "defaults/config.json"), kDefaults);
    EXPECT_NE(ReadText(c.path).find(R"("log_level":"trace")"), std::string::npos);
    EXPECT_EQ(ModeOf(c.path), 0600u);
}

TEST(Configs, InitFailsWhenDefaultsCannotBeCopied) {
    TempDir dir;
    mkdir((dir / "data").c_str(), 0755);
    Configs c;
    EXPECT_NE(c.Init(dir.path()), "");
    // The path is set even though Init failed, so a caller can still name the live file.
    EXPECT_EQ(c.path, dir / "data/config.json");
    mkdir((dir / "defaults").c_str(), 0755);
    mkdir((dir / "defaults/config.json").c_str(), 0755);
    // A directory exists under the right name, so this error differs from a plain missing file and
    // names the offending path.
    EXPECT_EQ(c.Init(dir.path()), dir / "defaults/config.json is not a regular file");
}

TEST(Configs, WorkDirectoryPathsAreCleaned) {
    Configs c;
    c.WorkDir = "./";
    EXPECT_EQ(c.GetDataDir(), "data");
    EXPECT_EQ(c.GetDefaultDir(), "defaults");
    EXPECT_EQ(JoinPath("/x/", "data", "config.json"), "/x/data/config.json");
    // Cleaning works on the joined text: "a//b/../c" shrinks to "a/c", and "./d" then adds just
    // "d".
    EXPECT_EQ(JoinPath("a//b/../c", "./d"), "a/c/d");
}

TEST(Configs, DecodeRules) {
    struct Case {
        const char* json;
        bool ok;
    };
    // 2147483648 is one above the largest 32-bit int and is refused, while -2147483648 is the
    // smallest and passes. Strings are not converted to numbers or booleans, unknown keys are
    // skipped whatever they hold, and null is accepted for a string.
    const Case cases[] = {
        {R"({"poll_time_sec":"30"})", false},
        {R"({"poll_time_sec":30.5})", false},
        {R"({"poll_time_sec":2147483648})", false},
        {R"({"poll_time_sec":-2147483648})", true},
        {R"({"debug_mode":"true"})", false},
        {R"({"log_level":5})", false},
        {R"({"unknown":{"deep":[1]},"log_level":"warn"})", true},
        {R"({"log_level":null})", true},
        {R"([1,2])", false},
        {R"({"log_level":"x"} trailing)", false},
        {"", false},
    };
    for (const auto& tc : cases) {
        TempDir dir;
        WriteText(dir / "c.json", tc.json);
        Configs c;
        c.path = dir / "c.json";
        // Values that differ from those in the cases, so a load that fails halfway cannot hide a
        // field it already changed.
        c.LogLevel = "info";
        c.PollTimeSec = 7;
        const std::string err = c.LoadFromFile();
        EXPECT_EQ(err.empty(), tc.ok) << tc.json << " -> " << err;
        if (!tc.ok) {
            EXPECT_EQ(c.LogLevel, "info") << "a failed load changes nothing: " << tc.json;
            EXPECT_EQ(c.PollTimeSec, 7) << tc.json;
        }
    }
    Configs c;
    c.LogFile = "kept";
    ASSERT_EQ(c.FromJson(nlohmann::json::parse(R"({"log_level":"warn","poll_time_sec":-5})")), "");
    EXPECT_EQ(c.LogFile, "kept") << "an absent key keeps its value";
    EXPECT_EQ(c.LogLevel, "warn");
    EXPECT_EQ(c.PollTimeSec, -5);
    Configs missing;
    missing.path = "/nonexistent/config.json";
    EXPECT_NE(missing.LoadFromFile(), "");
}

TEST(Configs, SaveWritesTheExactCompactForm) {
    TempDir dir;
    Configs c;
    c.path = dir / "config.json";
    c.WorkDir = "/ignored";
    c.InstanceAddress = "1";
    c.MqttServerURI = "tcp://localhost:1883";
    c.MqttUsername = "u<>";
    c.MqttPassword = "p&w";
    c.MqttClientIDPrefix = "qorva_lokmar";
    c.LogLevel = "info";
    c.PollTimeSec = 30;
    c.ServerURI = "https://cloud/a?b=1&c=2";
    c.SecurityKey = "key\"1";
    c.DebugMode = true;
    ASSERT_EQ(c.SaveToFile(), "");
    const std::string text = ReadText(c.path);
    std::smatch m;
    // The save stamps the current time, so the stamp is cut from the saved text, checked for its
    // form and then spliced into the expected string.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("configured_at":"([^"]*)")re")));
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << m[1];
    EXPECT_EQ(text,
              R"({"instance_address":"1","mqtt_server_uri":"tcp://localhost:1883","mqtt_server_username":"u\u003c\u003e",)"
              R"("mqtt_server_password":"p\u0026w","mqtt_client_id_prefix":"qorva_lokmar","log_file":"","log_level":"info",)"
              R"("log_format":"","poll_time_sec":30,"server_uri":"https://cloud/a?b=1\u0026c=2","security_key":"key\"1",)"
              R"("configured_at":")" + m[1].str() + R"(","configured_by":"auto","debug_mode":true})");
    Configs back;
    back.path = c.path;
    ASSERT_EQ(back.LoadFromFile(), "");
    EXPECT_EQ(back.SecurityKey, "key\"1");
    // The test did not set this field; "auto" comes from the save.
    EXPECT_EQ(back.ConfiguredBy, "auto");
}

TEST(Configs, ReportsMaskTheSecretsButNotEmptyOnes) {
    Configs c;
    c.path = "data/config.json";
    c.WorkDir = "./";
    c.MqttPassword = "hunter2";
    // An empty secret prints as empty, so a report still tells an unset key from a hidden one.
    c.SecurityKey = "";
    c.PollTimeSec = 30;
    c.DebugMode = true;
    EXPECT_EQ(c.LogString(),
              "{path:data/config.json InstanceAddress: MqttServerURI: MqttUsername: MqttPassword:******** "
              "MqttClientIDPrefix: WorkDir:./ LogFile: LogLevel: LogFormat: PollTimeSec:30 ServerURI: SecurityKey: "
              "ConfiguredAt: ConfiguredBy: DebugMode:true}");
    c.SecurityKey = "k";
    // One character gives the same mask as a longer secret, so the length does not show.
    EXPECT_EQ(c.ToJson(true)["security_key"], kSecretMask);
    EXPECT_EQ(c.ToJson(true)["mqtt_server_password"], kSecretMask);
    EXPECT_EQ(c.ToJson(false)["mqtt_server_password"], "hunter2");
}

TEST(FileUtil, CopyFileReplacesALongerDestinationExactly) {
    TempDir dir;
    WriteText(dir / "src", "short");
    // Without truncation the result would read "shorth longer previous content".
    WriteText(dir / "dst", "a much longer previous content");
    ASSERT_EQ(CopyFile(dir / "src", dir / "dst"), "");
    EXPECT_EQ(ReadText(dir / "dst"), "short");
    EXPECT_NE(CopyFile(dir / "missing", dir / "dst"), "");
    EXPECT_EQ(ReadText(dir / "dst"), "short") << "a failed examination leaves the destination alone";
    EXPECT_FALSE(FileExists(dir.path()));
    EXPECT_FALSE(FileExists(dir / "missing"));
    EXPECT_TRUE(FileExists(dir / "src"));
}

}  // namespace
}  // namespace lokmar
