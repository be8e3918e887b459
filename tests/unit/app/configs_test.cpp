/*
 * Tests the configuration record: its first start from the defaults, loading and updating, the
 * checks on values and addresses, the exact saved form, and the masking of secrets in reports. The
 * tests work in temporary directories and follow the order a start uses: Init settles the path and
 * copies the defaults if needed, LoadFromFile then fills the record, and SaveToFile writes the
 * live file. Errors come back as text, with an empty string for success. Two rules run through the
 * cases: a failed load leaves the record as it was, and a failed write leaves the previous file
 * whole.
 */
#include "app/configs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "app/file_util.h"
#include "test_support.h"

namespace lokmar {
namespace {

using test::ModeOf;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// Caps the size of any file this process writes, so that a write fails part-way (EFBIG) as it would
// on a full disk.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, since by default SIGXFSZ ends the process;
    // once it is ignored, the write returns an error that the code under test can handle.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        // The soft limit alone is lowered. The hard limit stays, because a process without
        // privileges could not raise it again in the destructor.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    // The limit goes back first and the handler last, so there is no moment with the low limit and
    // the default, fatal signal action. The cap holds for the whole process, so keep the object's
    // scope to the call under test.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

// Names in a directory other than the given one.
std::vector<std::string> OthersIn(const std::string& dir, const std::string& except) {
    // Looks at one level and in no particular order; callers test for emptiness. With an empty
    // `except` nothing is left out, as no entry has an empty name.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != except) out.push_back(e.path().filename());
    return out;
}

// Compared byte for byte after the first copy, so the copy may not reformat it. The password and
// the 30 are values that differ from a fresh record and so show that the load took place.
const char* const kDefaults =
    R"({"mqtt_server_uri":"tcp://localhost:1883","mqtt_server_password":"pw","poll_time_sec":30,"debug_mode":true})";

TEST(Configs, FirstStartCopiesDefaultsOwnerOnlyAndSavesOnlyTheLiveFile) {
    TempDir dir;
    WriteText(dir / "defaults/config.json", kDefaults);
    mkdir((dir / "data").c_str(), 0755);
    Configs c;
    // Init settles the path and copies the file; the values arrive with the separate LoadFromFile
    // below.
    ASSERT_EQ(c.Init(dir.path()), "");
    EXPECT_EQ(c.path, dir / "data/config.json");
    EXPECT_EQ(ReadText(c.path), kDefaults);
    EXPECT_EQ(ModeOf(c.path), 0600u);
    ASSERT_EQ(c.LoadFromFile(), "");
    EXPECT_EQ(c.MqttPassword, "pw");
    EXPECT_EQ(c.PollTimeSec, 30);

    // Changing a value before the save makes the live file differ from the defaults, so the next
    // checks can tell which of the two was written.
    c.LogLevel = "trace";
    ASSERT_EQ(c.SaveToFile(), "");
    EXPECT_EQ(ReadText(dir / "defaults/config.json"), kDefaults);
    EXPECT_NE(ReadText(c.path).find(R"("log_level":"trace")"), std::string::npos);
    EXPECT_EQ(ModeOf(c.path), 0600u);
}

TEST(Configs, InitFailsWhenDefaultsCannotBeCopied) {
    TempDir dir;
    mkdir((dir / "data").c_str(), 0755);
    Configs c;
    // With no defaults to copy, Init fails, yet it has already set the path, which the next line
    // relies on.
    EXPECT_NE(c.Init(dir.path()), "");
    EXPECT_EQ(c.path, dir / "data/config.json");
    mkdir((dir / "defaults").c_str(), 0755);
    // A directory in the place of the defaults file exists but cannot be copied, which is a
    // different failure from a missing one. The same record is used again, so a failed Init may be
    // repeated.
    mkdir((dir / "defaults/config.json").c_str(), 0755);
    EXPECT_EQ(c.Init(dir.path()), dir / "defaults/config.json is not a regular file");
}

TEST(Configs, WorkDirectoryPathsAreCleaned) {
    Configs c;
    // The relative work directory must not leave a "./" in front of the joined paths.
    c.WorkDir = "./";
    EXPECT_EQ(c.GetDataDir(), "data");
    EXPECT_EQ(c.GetDefaultDir(), "defaults");
    EXPECT_EQ(JoinPath("/x/", "data", "config.json"), "/x/data/config.json");
    // Worked through: "a//b/../c" loses the doubled slash and the "b/.." pair to become "a/c", and
    // "./d" adds "d". The paths are cleaned as text; no such directories exist here.
    EXPECT_EQ(JoinPath("a//b/../c", "./d"), "a/c/d");
}

TEST(Configs, DecodeRules) {
    struct Case {
        const char* json;
        bool ok;
    };
    // The integer cases sit on the 32-bit edges: 2147483648 is one too many, while -2147483648 is
    // the lowest value taken. A null and an unknown key, however nested, are accepted; text after
    // the closing brace and an empty file are not.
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
        // Set beforehand to values that no case holds, so that a partly applied load would show.
        c.LogLevel = "info";
        c.PollTimeSec = 7;
        const std::string err = c.LoadFromFile();
        EXPECT_EQ(err.empty(), tc.ok) << tc.json << " -> " << err;
        if (!tc.ok) {
            EXPECT_EQ(c.LogLevel, "info") << "a failed load changes nothing: " << tc.json;
            EXPECT_EQ(c.PollTimeSec, 7) << tc.json;
        }
    }
    // FromJson merges into the record instead of replacing it. The -5 is taken as well: decoding
    // checks the type and the integer range, not whether the number makes sense as a time.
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

TEST(Configs, AddressesAreCheckedWhereTheyAreGivenAndAWrongOneNamesFileKeyAndFault) {
    struct Case {
        std::string key, value;
        std::string fault;  // "" when taken
        std::string taken = "";  // the value held afterwards when it differs from `value`
    };
    const std::vector<Case> cases = {
        {"mqtt_server_uri", "tcp://localhost:1883", ""},
        {"mqtt_server_uri", "tcp://[::1]:1", ""},
        {"mqtt_server_uri", "tcp://10.0.0.2:65535", ""},
        {"mqtt_server_uri", "mqtt://localhost:1883", ""},
        {"mqtt_server_uri", "tcp://localhost:0", "the port is outside 1 to 65535"},
        {"mqtt_server_uri", "tcp://localhost:70000", "the port is outside 1 to 65535"},
        {"mqtt_server_uri", "tcp://localhost:-1", "the port is not a number"},
        {"mqtt_server_uri", "tcp://localhost:1883x", "the port is not a number"},
        {"mqtt_server_uri", "tcp://localhost", "no port"},
        {"mqtt_server_uri", "tcp://:1883", "no host"},
        {"mqtt_server_uri", "tcp://user:pw@localhost:1883", "user information is not allowed"},
        {"mqtt_server_uri", "tcp://localhost:1883/x", "expected tcp://host:port, nothing after the port"},
        {"mqtt_server_uri", "ssl://localhost:8883", "expected tcp://host:port"},
        {"mqtt_server_uri", "", ""},  // not configured: what a record without the key is saved with
        {"server_uri", "https://cloud.example:8443/api", ""},
        {"server_uri", "http://127.0.0.1:8080", ""},
        {"server_uri", "", ""},  // no cloud service (debug mode)
        {"server_uri", "https://cloud.example/", "", "https://cloud.example"},
        {"server_uri", "https://cloud.example/api//", "", "https://cloud.example/api"},
        {"server_uri", "https://cloud.example/?x=1", "a query (?) is not allowed"},
        {"server_uri", "https://cloud.example#top", "a fragment (#) is not allowed"},
        {"server_uri", "https://key@cloud.example", "user information is not allowed"},
        {"server_uri", "https://cloud.example:0", "the port is outside 1 to 65535"},
        {"server_uri", "https:///hub", "no host"},
        {"server_uri", "ftp://cloud.example", "expected an http:// or https:// address"},
        {"server_uri", "cloud.example", "expected an http:// or https:// address"},
        {"server_uri", "https://cloud.example/a b", "holds a blank or a control character"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The list of pairs becomes a JSON object. The log level beside the address is valid in
        // each case, so it shows whether a bad address also keeps the good keys of the same file
        // from being applied.
        nlohmann::json file = {{c.key, c.value}, {"log_level", "warn"}};
        WriteText(dir / "config.json", file.dump());
        Configs cfg;
        cfg.path = dir / "config.json";
        // Starting values that pass the checks but match no case, so that both a value taken and a
        // value left alone can be recognised.
        cfg.MqttServerURI = "tcp://before:1";
        cfg.ServerURI = "https://before";
        const std::string err = cfg.LoadFromFile();
        if (c.fault.empty()) {
            EXPECT_EQ(err, "") << c.value;
            // The key picks the field to look at; the expected value is the one given, unless the
            // case names a cleaned form.
            EXPECT_EQ(c.key == "server_uri" ? cfg.ServerURI : cfg.MqttServerURI, c.taken.empty() ? c.value : c.taken);
        } else {
            EXPECT_EQ(err, "config " + cfg.path + ": " + c.key + ": " + c.fault) << c.value;
            EXPECT_EQ(cfg.LogLevel, "") << "a failed load changes nothing: " << c.value;
            EXPECT_EQ(cfg.MqttServerURI, "tcp://before:1");
            EXPECT_EQ(cfg.ServerURI, "https://before");
            // The same check through an update, which names no file.
            Configs update;
            EXPECT_EQ(update.FromJson(file), "config: " + c.key + ": " + c.fault) << c.value;
        }
    }
    // An absent key is not checked: it keeps what the record holds.
    Configs kept;
    kept.MqttServerURI = "broker";
    EXPECT_EQ(kept.FromJson(nlohmann::json::parse(R"({"log_level":"warn"})")), "");
}

TEST(Configs, SaveWritesTheExactCompactForm) {
    TempDir dir;
    Configs c;
    c.path = dir / "config.json";
    // Has no key in the expected text below: the work directory is not saved.
    c.WorkDir = "/ignored";
    c.InstanceAddress = "1";
    c.MqttServerURI = "tcp://localhost:1883";
    c.MqttUsername = "u<>";
    c.MqttPassword = "p&w";
    c.MqttClientIDPrefix = "qorva_lokmar";
    c.LogLevel = "info";
    c.PollTimeSec = 30;
    c.ServerURI = "https://cloud/a&b<c>";
    c.SecurityKey = "key\"1";
    c.DebugMode = true;
    ASSERT_EQ(c.SaveToFile(), "");
    const std::string text = ReadText(c.path);
    std::smatch m;
    // The save time cannot be known beforehand, so it is taken out of the text, checked for its
    // form and put into the expected string. The raw string needs its own delimiter because the
    // pattern itself contains a parenthesis followed by a quote.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("configured_at":"([^"]*)")re")));
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << m[1];
    EXPECT_EQ(text,
              R"({"instance_address":"1","mqtt_server_uri":"tcp://localhost:1883","mqtt_server_username":"u\u003c\u003e",)"
              R"("mqtt_server_password":"p\u0026w","mqtt_client_id_prefix":"qorva_lokmar","log_file":"","log_level":"info",)"
              R"("log_format":"","poll_time_sec":30,"server_uri":"https://cloud/a\u0026b\u003cc\u003e","security_key":"key\"1",)"
              R"("configured_at":")" + m[1].str() + R"(","configured_by":"auto","debug_mode":true})");
    // Reading the file back shows that the escapes decode to the original value, and that "auto"
    // comes from the save, as the test did not set it.
    Configs back;
    back.path = c.path;
    ASSERT_EQ(back.LoadFromFile(), "");
    EXPECT_EQ(back.SecurityKey, "key\"1");
    EXPECT_EQ(back.ConfiguredBy, "auto");
}

TEST(Configs, SaveReplacesTheFileWholeOrNotAtAll) {
    TempDir dir;
    Configs c;
    c.path = dir / "config.json";
    c.LogLevel = "debug";
    c.SecurityKey = std::string(400, 'k');  // longer than the size cap below
    const std::string old = R"({"log_level":"info"})";
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool saved;
    };
    const Case cases[] = {
        // A temporary file left by a crash, with wider permission bits, is no obstacle.
        {"stale temporary file",
         [&] {
             // Longer-lived traces of the old file would show in two ways: leftover text would
             // break the load below, and the wide mode would break the 0600 check.
             WriteText(c.path + ".tmp", "half a conf");
             chmod((c.path + ".tmp").c_str(), 0666);
         },
         true},
        {"temporary name taken by a directory", [&] { mkdir((c.path + ".tmp").c_str(), 0755); }, false},
        {"write fails part-way", [] {}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The directory case leaves its directory behind, and it would make the next save fail for
        // the wrong reason.
        std::filesystem::remove_all(c.path + ".tmp");
        WriteText(c.path, old);
        // Wider than what a save gives, so the 0600 found later must come from the save and not
        // from the file it replaced.
        chmod(c.path.c_str(), 0644);
        tc.setup();
        std::string err;
        {
            // Holds a cap for one case only. The block ends right after the save, so the limit is
            // back to normal before the checks and the next case's setup write files.
            std::optional<FileSizeLimit> cap;
            if (std::string(tc.name) == "write fails part-way") cap.emplace(100);
            err = c.SaveToFile();
        }
        if (tc.saved) {
            EXPECT_EQ(err, "");
            Configs back;
            back.path = c.path;
            ASSERT_EQ(back.LoadFromFile(), "");
            EXPECT_EQ(back.SecurityKey, c.SecurityKey);
            EXPECT_EQ(back.LogLevel, "debug");
            EXPECT_EQ(ModeOf(c.path), 0600u);
            // A successful save must also have used up its temporary file.
            EXPECT_TRUE(OthersIn(dir.path(), "config.json").empty());
        } else {
            EXPECT_NE(err, "");
            EXPECT_EQ(ReadText(c.path), old) << "the previous file survives whole";
        }
    }
    // A failed write leaves no temporary file behind.
    std::filesystem::remove_all(c.path + ".tmp");
    {
        // Repeats the failing write on a directory with no temporary file, because the loop checks
        // the old content but not what is left beside it.
        FileSizeLimit cap(100);
        EXPECT_NE(c.SaveToFile(), "");
    }
    EXPECT_TRUE(OthersIn(dir.path(), "config.json").empty());
}

TEST(Configs, FirstCopyOfTheDefaultsIsWholeOrAbsent) {
    TempDir dir;
    // More than 400 bytes, so the cap of 100 stops the copy after it has begun.
    const std::string defaults = R"({"security_key":")" + std::string(400, 'k') + "\"}";
    WriteText(dir / "defaults/config.json", defaults);
    mkdir((dir / "data").c_str(), 0755);
    Configs c;
    {
        FileSizeLimit cap(100);
        EXPECT_NE(c.Init(dir.path()), "");
    }
    // Nothing half-copied stays to fail every later start.
    EXPECT_FALSE(FileExists(dir / "data/config.json"));
    // The empty name excludes nothing, so a leftover temporary file of the copy would be found
    // too.
    EXPECT_TRUE(OthersIn(dir / "data", "").empty());
    // With the cap gone the same record starts normally, which it could not do if a cut-off file
    // were taken for a live one.
    ASSERT_EQ(c.Init(dir.path()), "");
    EXPECT_EQ(ReadText(c.path), defaults);
    EXPECT_EQ(ModeOf(c.path), 0600u);
}

TEST(Configs, FilesThatDoNotDecodeFailTheLoadAndNeverThrow) {
    // 100,000 levels would exhaust the stack of a decoder that recurses without a limit; the load
    // has to refuse the text instead of crashing.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // 1e400 is beyond the range of a double and fails the load even under an unknown key.
    // 18446744073709551615 fits an unsigned 64-bit integer but not the field. The last entry is a
    // UTF-8 byte order mark cut off after two of its three bytes.
    const std::string cases[] = {
        R"({"poll_time_sec":1e400})",
        R"({"poll_time_sec":-1e400})",
        R"({"log_level":1e400})",
        R"({"unknown":1e400,"log_level":"warn"})",
        R"({"poll_time_sec":18446744073709551615})",
        R"({"log_file":["a"]})",
        R"({"log_level":"warn","unknown":)" + deep + "}",
        R"({"log_level":"warn","unknown":)" + std::string(65, '[') + std::string(65, ']') + "}",
        R"({"log_level":"warn")",
        "\xef\xbb",
    };
    for (const auto& text : cases) {
        // Keeps a failure message short: the deepest case is over 200,000 characters long.
        const std::string shown = text.substr(0, 60);
        TempDir dir;
        WriteText(dir / "c.json", text);
        Configs c;
        c.path = dir / "c.json";
        c.LogLevel = "info";
        c.PollTimeSec = 7;
        std::string err;
        // If the call threw, err would stay empty and the next check would fail as well.
        EXPECT_NO_THROW(err = c.LoadFromFile()) << shown;
        EXPECT_NE(err, "") << shown;
        EXPECT_EQ(c.LogLevel, "info") << shown;
        EXPECT_EQ(c.PollTimeSec, 7) << shown;
    }
}

TEST(Configs, ReportsMaskTheSecretsButNotEmptyOnes) {
    Configs c;
    c.path = "data/config.json";
    c.WorkDir = "./";
    c.MqttPassword = "hunter2";
    c.SecurityKey = "";
    c.PollTimeSec = 30;
    c.DebugMode = true;
    // The mask has eight stars although the password has seven letters, so its length is not given
    // away. An empty secret stays empty, which lets a reader of the log see that it is not set.
    EXPECT_EQ(c.LogString(),
              "{path:data/config.json InstanceAddress: MqttServerURI: MqttUsername: MqttPassword:******** "
              "MqttClientIDPrefix: WorkDir:./ LogFile: LogLevel: LogFormat: PollTimeSec:30 ServerURI: SecurityKey: "
              "ConfiguredAt: ConfiguredBy: DebugMode:true}");
    c.SecurityKey = "k";
    EXPECT_EQ(c.ToJson(true)["security_key"], kSecretMask);
    EXPECT_EQ(c.ToJson(true)["mqtt_server_password"], kSecretMask);
    // The unmasked form must keep the real value.
    EXPECT_EQ(c.ToJson(false)["mqtt_server_password"], "hunter2");
}

TEST(FileUtil, CopyFileReplacesALongerDestinationExactly) {
    TempDir dir;
    WriteText(dir / "src", "short");
    // Longer than the source, so a copy that wrote over it without cutting it would leave a tail.
    WriteText(dir / "dst", "a much longer previous content");
    ASSERT_EQ(CopyFile(dir / "src", dir / "dst"), "");
    EXPECT_EQ(ReadText(dir / "dst"), "short");
    // The missing source has to be noticed before the destination is touched.
    EXPECT_NE(CopyFile(dir / "missing", dir / "dst"), "");
    EXPECT_EQ(ReadText(dir / "dst"), "short") << "a failed examination leaves the destination alone";
    // A directory does not count as an existing file.
    EXPECT_FALSE(FileExists(dir.path()));
    EXPECT_FALSE(FileExists(dir / "missing"));
    EXPECT_TRUE(FileExists(dir / "src"));
}

}  // namespace
}  // namespace lokmar
