/*
 * Tests the configuration record through a start, a load, an update and a save, with most weight
 * on what is reported when something is wrong. Init deals with directories and the first copy of
 * the defaults, LoadFromFile reads the live file and turns the problems that Decode finds into
 * lines of text, and FromJson applies an already parsed update. An empty string means success
 * throughout, and a failed load must leave the record unchanged. One test also compares the key
 * table of the documentation page and the shipped defaults with the keys and values the program
 * has.
 */
#include "base/configs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "base/file_util.h"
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
    // Ignoring SIGXFSZ has to come first: its default action ends the process, whereas with the
    // signal ignored the write that goes past the limit fails with an error code.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        // Lowers the soft limit and keeps the hard one, so that the destructor is allowed to raise
        // it again without privileges.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Undone in reverse order: restoring the handler while the low limit still held would leave a
    // moment in which a write could end the process. The limit is process-wide, so hold the object
    // for no longer than the call under test.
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
    // Lists one level, without descending. An empty `except` matches no entry, so then the whole
    // directory is listed.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != except) out.push_back(e.path().filename());
    return out;
}

// The test of the first start compares the copy with this text byte for byte and then reads the
// password and the 30 back.
const char* const kDefaults =
    R"({"mqtt_server_uri":"tcp://localhost:1883","mqtt_server_password":"pw","poll_time_sec":30,"debug_mode":true})";

TEST(Configs, FirstStartCopiesDefaultsOwnerOnlyAndSavesOnlyTheLiveFile) {
    TempDir dir;
    WriteText(dir / "defaults/config.json", kDefaults);
    mkdir((dir / "data").c_str(), 0755);
    Configs c;
    // Needs both directories made above. It leaves the values unread: they come with LoadFromFile.
    ASSERT_EQ(c.Init(dir.path()), "");
    EXPECT_EQ(c.path, dir / "data/config.json");
    EXPECT_EQ(ReadText(c.path), kDefaults);
    EXPECT_EQ(ModeOf(c.path), 0600u);
    ASSERT_EQ(c.LoadFromFile(), "");
    EXPECT_EQ(c.MqttPassword, "pw");
    EXPECT_EQ(c.PollTimeSec, 30);

    // Gives the live file a value the defaults lack, so that a save to the wrong file would be
    // seen in either of the next two checks.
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
    // The path is set even though the copy fails, as the next line expects.
    EXPECT_NE(c.Init(dir.path()), "");
    EXPECT_EQ(c.path, dir / "data/config.json");
    mkdir((dir / "defaults").c_str(), 0755);
    mkdir((dir / "defaults/config.json").c_str(), 0755);
    // The join adds the work directory to the front of the whole message, not just to a path. The
    // text names both ends of the copy and the two ways out, since the reader may have neither a
    // live file nor usable defaults.
    EXPECT_EQ(c.Init(dir.path()), dir / "defaults/config.json is not a regular file: the defaults are copied to " +
                                      (dir / "data/config.json") + " when it is missing; put a configuration file there, "
                                      "or restore the defaults");
}

// Only a live file that does not exist is replaced by the defaults; anything else in its way is
// named, with what to do, by the step that meets it.
TEST(Configs, APathInTheWayIsNamedWithWhatToDo) {
    // The two messages belong to two steps: Init complains about directories, the load about what
    // stands in the live file's place. When `init` is empty, Init must succeed, and `load` is then
    // compared.
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> setup;
        std::string init;  // with D for the work directory
        std::string load;
    };
    const std::vector<Case> cases = {
        {"config.json a directory", [](const TempDir& d) { std::filesystem::create_directories(d / "data/config.json"); }, "",
         "D/data/config.json is a directory, not the configuration file: remove it, and the next start copies the defaults there"},
        {"data a file", [](const TempDir& d) { WriteText(d / "data", "x"); }, "",
         "D/data/config.json cannot be examined: Not a directory: a part of the path is a file where a directory should be"},
        {"config.json a link to itself",
         [](const TempDir& d) {
             std::filesystem::create_directories(d / "data");
             // A relative target is resolved in the link's own directory, so this link leads to
             // itself.
             std::filesystem::create_symlink("config.json", d / "data/config.json");
         },
         "", "D/data/config.json cannot be examined: Too many levels of symbolic links: a symbolic link on the way leads back to itself"},
        {"config.json a FIFO", [](const TempDir& d) {
             // Opening a FIFO for reading normally waits for a writer, and there is none here, so
             // the load has to look at the type of the file before it opens it; otherwise this
             // case would hang.
             std::filesystem::create_directories(d / "data");
             // A failure here returns from the lambda and not from the test, so the checks below
             // would still run.
             ASSERT_EQ(mkfifo((d / "data/config.json").c_str(), 0600), 0);
         }, "",
         "D/data/config.json is not a regular file: put the configuration file in its place, or remove it, and the next start "
         "copies the defaults there"},
        {"no data directory", [](const TempDir&) {},
         "the data directory D/data does not exist: create it, writable by the user the daemon runs as", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The defaults are in place in each case but no data directory is made, so a case that
        // needs one creates it itself, and the last case can do without.
        WriteText(dir / "defaults/config.json", kDefaults);
        c.setup(dir);
        // Puts the real path in the place of each D that a slash follows. The position then moves
        // past the inserted path, so a "D/" formed by the end of that path and the slash is not
        // replaced again.
        auto with_dir = [&](std::string text) {
            for (std::size_t at = 0; (at = text.find("D/", at)) != std::string::npos; at += dir.path().size())
                text.replace(at, 1, dir.path());
            return text;
        };
        Configs cfg;
        EXPECT_EQ(cfg.Init(dir.path()), with_dir(c.init));
        // After a failed Init there is nothing sensible to load, so the second step is left out.
        if (c.init.empty()) {
            EXPECT_EQ(cfg.LoadFromFile(), with_dir(c.load));
        }
    }
    Configs cfg;
    // A missing work directory is told apart from a missing data directory in it, because the
    // remedy differs: one is a wrong -c argument, the other a directory to create.
    EXPECT_EQ(cfg.Init("/nonexistent-work-dir"),
              "the work directory /nonexistent-work-dir does not exist: give -c the directory that holds defaults/ and data/");
}

TEST(Configs, WorkDirectoryPathsAreCleaned) {
    Configs c;
    // A work directory of "./" must give plain relative names, without the dot and slash.
    c.WorkDir = "./";
    EXPECT_EQ(c.GetDataDir(), "data");
    EXPECT_EQ(c.GetDefaultDir(), "defaults");
    EXPECT_EQ(JoinPath("/x/", "data", "config.json"), "/x/data/config.json");
    // Here "b/.." cancels out, the doubled slash shrinks to one and the "./" of the second part
    // goes, which leaves "a/c/d".
    EXPECT_EQ(JoinPath("a//b/../c", "./d"), "a/c/d");
}

TEST(Configs, DecodeRules) {
    struct Case {
        const char* json;
        bool ok;
    };
    // Types are strict: "30" and 30.5 are not integers, and "true" is not a boolean. 2147483648 is
    // one above the 32-bit maximum, -2147483648 exactly the minimum. Null and unknown keys do not
    // fail a load.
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
        // Values that no case contains, so that a field changed by a failed load would stand out.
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
    // Not mentioned in the update below, so it shows that FromJson changes the keys it is given
    // and leaves the others.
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
        // Differs for server_uri where slashes end the address: they are dropped, however many
        // there are.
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
        nlohmann::json file = {{c.key, c.value}, {"log_level", "warn"}};
        // dump() gives one compact line with the keys sorted, so the line is 1 and the column can
        // be computed. For mqtt_server_uri the text starts {"log_level":"warn", which is 20
        // characters; the 15 letters of the key, its two quotes and the colon follow, and the
        // value starts in column 20 + 15 + 3 + 1 = 39.
        const std::string text = file.dump();
        WriteText(dir / "config.json", text);
        // Where the value starts: after the quoted key and its colon (columns from 1).
        const std::size_t column = text.find("\"" + c.key + "\":") + c.key.size() + 3 + 1;
        Configs cfg;
        cfg.path = dir / "config.json";
        // Both fields get addresses found in no case, to tell a value that was taken from one that
        // was left alone.
        cfg.MqttServerURI = "tcp://before:1";
        cfg.ServerURI = "https://before";
        const std::string err = cfg.LoadFromFile();
        if (c.fault.empty()) {
            EXPECT_EQ(err, "") << c.value;
            EXPECT_EQ(c.key == "server_uri" ? cfg.ServerURI : cfg.MqttServerURI, c.taken.empty() ? c.value : c.taken);
        } else {
            EXPECT_EQ(err, cfg.path + ":1:" + std::to_string(column) + ": " + c.key + ": " + c.fault) << c.value;
            EXPECT_EQ(cfg.LogLevel, "") << "a failed load changes nothing: " << c.value;
            EXPECT_EQ(cfg.MqttServerURI, "tcp://before:1");
            EXPECT_EQ(cfg.ServerURI, "https://before");
            // The same check through an update, which names no file.
            Configs update;
            // An update arrives already parsed, so there is no text to take a line and column
            // from; the prefix is a plain "config".
            EXPECT_EQ(update.FromJson(file), "config: " + c.key + ": " + c.fault) << c.value;
        }
    }
    // An absent key is not checked: it keeps what the record holds.
    Configs kept;
    // Would fail the address check if it were given, so the empty result proves that the check
    // looks at the keys of the update and not at the record.
    kept.MqttServerURI = "broker";
    EXPECT_EQ(kept.FromJson(nlohmann::json::parse(R"({"log_level":"warn"})")), "");
}

// Every problem of a file, in the order of the text, each with its line and column and what was
// expected there; none quotes a value, which may be a secret.
TEST(Configs, ProblemsNameTheFileLineColumnAndWhatWasExpected) {
    struct Case {
        std::string text;
        // An array, because decoding goes on after a wrong value and reports the later ones too;
        // text that is not valid JSON gives one problem, where parsing stopped.
        std::vector<std::string> problems;  // after "F:"
    };
    // Expected for whole numbers past either end and also for 1e20. By contrast 3e1 equals 30 but
    // is refused for its spelling, and 1e400 already fails as JSON because it does not fit a
    // double.
    const std::string range = "out of range: expected an integer from -2147483648 to 2147483647";
    // Columns count characters from 1: a tab is one, and so is the two-byte letter in "Küche",
    // which puts the array after it in column 44 instead of 45. In the nesting case the outer
    // object is level 1, so the 64th bracket, in column 5 + 64 = 69, opens level 65 and is the one
    // reported. A string without its closing quote is reported where it starts.
    const std::vector<Case> cases = {
        {"{\n  \"poll_time_sec\": 1e20\n}", {"2:20: poll_time_sec: " + range}},
        {"{\n  \"poll_time_sec\": 2147483648\n}", {"2:20: poll_time_sec: " + range}},
        {"{\"poll_time_sec\": -2147483649}", {"1:19: poll_time_sec: " + range}},
        {"{\"poll_time_sec\": 18446744073709551615}", {"1:19: poll_time_sec: " + range}},
        {"{\"poll_time_sec\": 30.5}", {"1:19: poll_time_sec: expected an integer, found a fractional number"}},
        {"{\"poll_time_sec\": 3e1}", {"1:19: poll_time_sec: expected an integer written without a decimal point or exponent"}},
        {"{\"poll_time_sec\": \"30\"}", {"1:19: poll_time_sec: expected an integer, found a string"}},
        {"{\"poll_time_sec\": 1e400}", {"1:19: not valid JSON: number out of range"}},
        {"{\"log_level\": \"info\",\n \"log_file\": 5,\n\t\"debug_mode\": \"true\"}",
         {"2:14: log_file: expected a string, found an integer", "3:16: debug_mode: expected a boolean, found a string"}},
        // A name with letters of more than one byte counts each letter once.
        {"{\"instance_address\": \"Küche\", \"log_level\": []}", {"1:44: log_level: expected a string, found an array"}},
        {"{\"mqtt_server_uri\": \"tcp://hub\",\n\"server_uri\": \"ftp://x\"}",
         {"1:21: mqtt_server_uri: no port", "2:15: server_uri: expected an http:// or https:// address"}},
        // The last of a repeated key counts, as the parser takes it.
        {"{\"debug_mode\": true,\n\"debug_mode\": 1}", {"2:15: debug_mode: expected a boolean, found an integer"}},
        {"[1]", {"1:1: expected an object, found an array"}},
        {"\n  \"x\"", {"2:3: expected an object, found a string"}},
        {"{\"log_level\": \"warn\",\n \"x\": tru}", {"2:10: not valid JSON: syntax error while parsing value - invalid literal"}},
        {"{\"security_key\": \"s3cret", {"1:18: not valid JSON: syntax error while parsing value - invalid string: missing closing quote"}},
        // A raw line break in a string: the place is the break itself.
        {"{\"log_file\": \"a\nb\"}",
         {"1:16: not valid JSON: syntax error while parsing value - invalid string: control character U+000A (LF) must be "
          "escaped to \\u000A or \\n"}},
        {"{\"log_level\": \"warn\" \"x\": 1}",
         {"1:22: not valid JSON: syntax error while parsing object - unexpected string literal; expected '}'"}},
        {"", {"1:1: not valid JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"}},
        {"{\"x\":" + std::string(64, '[') + "[" + std::string(65, ']') + "}", {"1:69: not valid JSON: nested deeper than 64 levels"}},
    };
    for (const auto& c : cases) {
        Configs cfg;
        // The texts do not contain this value, so the check after decoding can tell that nothing
        // was applied, not even the valid keys of a file that has one bad key.
        cfg.LogLevel = "before";
        std::vector<std::string> got;
        for (const auto& p : cfg.Decode(c.text, "F")) {
            EXPECT_EQ(p.file, "F");
            // Drops the "F:" in front, which is why the file name given to Decode has one letter.
            got.push_back(p.Text().substr(2));
        }
        EXPECT_EQ(got, c.problems) << c.text;
        EXPECT_EQ(cfg.LogLevel, "before") << "a file with problems changes nothing: " << c.text;
        // The marker stands in the unclosed string of one case, where a parser's own message might
        // quote the text read so far.
        for (const auto& g : got) EXPECT_EQ(g.find("s3cret"), std::string::npos) << g;
    }
    // LoadFromFile gives them one line each.
    TempDir dir;
    WriteText(dir / "config.json", "{\"log_file\": 5,\n\"debug_mode\": 0}");
    Configs cfg;
    cfg.path = dir / "config.json";
    // The lines are joined by a line feed with none after the last, and each repeats the full
    // path, so that a line still makes sense when it is read alone.
    EXPECT_EQ(cfg.LoadFromFile(), cfg.path + ":1:14: log_file: expected a string, found an integer\n" + cfg.path +
                                      ":2:15: debug_mode: expected a boolean, found an integer");
}

// The key table of docs/configuration.md against the program: the keys of the file in their
// order, their types, the shipped values (defaults/config.json) and what an absent key leaves.
TEST(Configs, TheConfigurationPageDescribesTheKeysTheProgramKnows) {
    const std::string page = ReadText(std::string(LOKMAR_SOURCE_DIR) + "/docs/configuration.md");
    // A plain parse keeps object keys sorted, not in file order; the comparison at the end of the
    // test allows for that.
    const auto shipped = nlohmann::json::parse(ReadText(std::string(LOKMAR_SOURCE_DIR) + "/defaults/config.json"));
    // A record read from a file that holds one key only: every other key as a fresh record has it.
    Configs only_broker;
    ASSERT_TRUE(only_broker.Decode(R"({"mqtt_server_uri":"tcp://hub:1883"})", "F").empty());
    // Writing the record out and parsing it again gives both sides the same JSON type with sorted
    // keys.
    auto absent = nlohmann::json::parse(only_broker.ToJson(false).dump());
    // Puts back the one key that the file did set. What remains must equal a fresh record, so an
    // absent key leaves the fresh value, the same one the table's column for absent keys is
    // compared with below.
    absent["mqtt_server_uri"] = Configs().MqttServerURI;
    EXPECT_EQ(absent, nlohmann::json::parse(Configs().ToJson(false).dump()));
    EXPECT_FALSE(only_broker.DebugMode);
    EXPECT_EQ(only_broker.LogLevel, "");
    EXPECT_EQ(only_broker.PollTimeSec, 0);

    // The first `...` of a cell, read as JSON.
    auto literal = [](const std::string& cell) -> nlohmann::json {
        // A cell without a pair of backquotes, or with something between them that is not JSON,
        // gives a discarded value. That equals no real value, so a badly written cell fails its
        // comparison instead of throwing.
        const auto open = cell.find('`');
        const auto close = open == std::string::npos ? open : cell.find('`', open + 1);
        if (close == std::string::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
        return nlohmann::json::parse(cell.substr(open + 1, close - open - 1), nullptr, false);
    };
    const auto section = page.find("## Keys");
    ASSERT_NE(section, std::string::npos);
    std::vector<std::string> keys;
    // The section runs to the next second-level heading. The search starts one character on so as
    // to pass the section's own heading, and without a later heading the length is so large that
    // substr stops at the end of the page.
    std::istringstream lines(page.substr(section, page.find("\n## ", section + 1) - section));
    for (std::string line; std::getline(lines, line);) {
        // A row counts when its first cell opens with a backquote, which leaves out the heading
        // row and the ruler below it.
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        // The leading bar is cut off first, then the row is split at the bars and one blank is
        // taken from each side of a cell: " string " becomes "string". The page must therefore
        // keep exactly one blank there and use no bar inside a cell.
        for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell.substr(1, cell.size() - 2));
        // Fatal, because the cells are read by position below.
        ASSERT_GE(cells.size(), 5u) << line;
        const std::string key = cells[0].substr(1, cells[0].size() - 2);
        keys.push_back(key);
        const auto fresh = Configs().ToJson(false);
        // The key is already in the list, so the comparison of the lists after the loop fails and
        // shows it.
        if (!fresh.contains(key)) continue;  // reported below
        const auto& v = fresh[key];
        EXPECT_EQ(cells[1], v.is_string() ? "string" : v.is_boolean() ? "boolean" : "integer") << key;
        // A key missing from the shipped file reads as null here, so the row fails unless its cell
        // says null.
        EXPECT_EQ(literal(cells[2]), shipped.value(key, nlohmann::json())) << key << ": shipped value";
        EXPECT_EQ(literal(cells[3]), nlohmann::json::parse(v.dump())) << key << ": absent or null";
    }
    std::vector<std::string> known;
    const auto fresh = Configs().ToJson(false);
    for (const auto& [k, v] : fresh.items()) known.push_back(k);
    // Compared in order: the rows of the page have to follow the order in which ToJson writes the
    // keys.
    EXPECT_EQ(keys, known);
    std::vector<std::string> shipped_keys;
    for (const auto& [k, v] : shipped.items()) shipped_keys.push_back(k);
    // The shipped file was parsed into sorted keys, so the known ones are sorted to match. Adding
    // a key thus means changing the program, the page and defaults/config.json together.
    std::sort(known.begin(), known.end());
    EXPECT_EQ(shipped_keys, known) << "defaults/config.json holds every key";
}

TEST(Configs, SaveWritesTheExactCompactForm) {
    TempDir dir;
    Configs c;
    c.path = dir / "config.json";
    // Not expected anywhere in the saved text, as the work directory is no key of the file.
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
    // Captures the time of the save, which changes from run to run, for use in the expected text.
    // The match is fatal because the capture is read next. The form allowed is a date and time to
    // the second with Z or a numeric offset.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("configured_at":"([^"]*)")re")));
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << m[1];
    EXPECT_EQ(text,
              R"({"instance_address":"1","mqtt_server_uri":"tcp://localhost:1883","mqtt_server_username":"u\u003c\u003e",)"
              R"("mqtt_server_password":"p\u0026w","mqtt_client_id_prefix":"qorva_lokmar","log_file":"","log_level":"info",)"
              R"("log_format":"","poll_time_sec":30,"server_uri":"https://cloud/a\u0026b\u003cc\u003e","security_key":"key\"1",)"
              R"("configured_at":")" + m[1].str() + R"(","configured_by":"auto","debug_mode":true})");
    // A second record shows that the escaped quote comes back as a plain one and that the save
    // itself filled in "auto".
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
    // With the cap at 100 bytes the write starts and then fails, which is the situation to test; a
    // short key would let the save succeed.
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
             // The leftover has the wrong content and mode 0666. The save must take neither over,
             // as the load and the 0600 check further down show.
             WriteText(c.path + ".tmp", "half a conf");
             chmod((c.path + ".tmp").c_str(), 0666);
         },
         true},
        {"temporary name taken by a directory", [&] { mkdir((c.path + ".tmp").c_str(), 0755); }, false},
        {"write fails part-way", [] {}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Clears what the case before left, above all the directory under the temporary name,
        // which would block the next save.
        std::filesystem::remove_all(c.path + ".tmp");
        WriteText(c.path, old);
        // Set to 0644 so that the 0600 seen after a save cannot have been there before.
        chmod(c.path.c_str(), 0644);
        tc.setup();
        std::string err;
        {
            // Empty for the first two cases. The inner block ends the cap straight after the save,
            // before the next case has to write its files.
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
            // The temporary file must be gone after a success too, not just replaced.
            EXPECT_TRUE(OthersIn(dir.path(), "config.json").empty());
        } else {
            EXPECT_NE(err, "");
            EXPECT_EQ(ReadText(c.path), old) << "the previous file survives whole";
        }
    }
    // A failed write leaves no temporary file behind.
    std::filesystem::remove_all(c.path + ".tmp");
    {
        // A second failing write, starting without a temporary file, because the loop does not
        // look at what a failure leaves beside the old file.
        FileSizeLimit cap(100);
        EXPECT_NE(c.SaveToFile(), "");
    }
    EXPECT_TRUE(OthersIn(dir.path(), "config.json").empty());
}

TEST(Configs, FirstCopyOfTheDefaultsIsWholeOrAbsent) {
    TempDir dir;
    // Longer than 400 bytes against a cap of 100, so the copy breaks off in the middle.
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
    // No name is excluded, so a temporary file of the copy would be found as well as the live one.
    EXPECT_TRUE(OthersIn(dir / "data", "").empty());
    // The second try uses the same record and succeeds, because the failed one left no file that
    // could pass for a live configuration.
    ASSERT_EQ(c.Init(dir.path()), "");
    EXPECT_EQ(ReadText(c.path), defaults);
    EXPECT_EQ(ModeOf(c.path), 0600u);
}

TEST(Configs, FilesThatDoNotDecodeFailTheLoadAndNeverThrow) {
    // Far beyond the 64 levels allowed; without that limit such a text could exhaust the stack of
    // a recursive decoder.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // An overflowing number fails the file even under an unknown key, because the text itself is
    // refused before the keys are looked at. The integer is 2 to the 64th less 1, too large for
    // the field. The last text is an incomplete UTF-8 byte order mark, two bytes of three.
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
        // The deepest text has more than 200,000 characters, too many for a failure message.
        const std::string shown = text.substr(0, 60);
        TempDir dir;
        WriteText(dir / "c.json", text);
        Configs c;
        c.path = dir / "c.json";
        c.LogLevel = "info";
        c.PollTimeSec = 7;
        std::string err;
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
    // Left empty on purpose: the report below must show it as empty and not as masked, so that an
    // unset key can be told from a set one.
    c.SecurityKey = "";
    c.PollTimeSec = 30;
    c.DebugMode = true;
    // Seven letters give eight stars, so the mask does not follow the length of the secret. Unlike
    // the saved file, the report also has the path and the work directory.
    EXPECT_EQ(c.LogString(),
              "{path:data/config.json InstanceAddress: MqttServerURI: MqttUsername: MqttPassword:******** "
              "MqttClientIDPrefix: WorkDir:./ LogFile: LogLevel: LogFormat: PollTimeSec:30 ServerURI: SecurityKey: "
              "ConfiguredAt: ConfiguredBy: DebugMode:true}");
    c.SecurityKey = "k";
    EXPECT_EQ(c.ToJson(true)["security_key"], kSecretMask);
    EXPECT_EQ(c.ToJson(true)["mqtt_server_password"], kSecretMask);
    // Without masking the real password must come through.
    EXPECT_EQ(c.ToJson(false)["mqtt_server_password"], "hunter2");
}

TEST(FileUtil, CopyFileReplacesALongerDestinationExactly) {
    TempDir dir;
    WriteText(dir / "src", "short");
    // Longer than the source, to catch a copy that does not shorten the destination.
    WriteText(dir / "dst", "a much longer previous content");
    ASSERT_EQ(CopyFile(dir / "src", dir / "dst"), "");
    EXPECT_EQ(ReadText(dir / "dst"), "short");
    // The copy has to fail on the missing source before it opens the destination, or the good
    // content would be lost.
    EXPECT_NE(CopyFile(dir / "missing", dir / "dst"), "");
    EXPECT_EQ(ReadText(dir / "dst"), "short") << "a failed examination leaves the destination alone";
    // True is expected for a regular file alone: a directory gives false, like a missing path.
    EXPECT_FALSE(FileExists(dir.path()));
    EXPECT_FALSE(FileExists(dir / "missing"));
    EXPECT_TRUE(FileExists(dir / "src"));
}

}  // namespace
}  // namespace lokmar
