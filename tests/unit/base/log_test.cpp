/*
 * Tests the process-wide logger from a call such as Info down to the bytes that reach the log file
 * or standard error. A test usually calls Setup with a path, level and format, writes lines, then
 * reads the output back, with time stamps replaced by a fixed mark so that whole lines can be
 * compared. Because the logger is shared by the whole process, the fixture shuts it down around
 * each test and gives each test its own directory. Sinks receive the bare messages beside the
 * formatted output, which lets the tests check levels and order.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lokmar::logx {
namespace {
namespace fs = std::filesystem;

const std::string kEsc = "\x1b";

// Gives an empty string for a missing file as well as for an empty one, so an empty result alone
// doesn't prove that the file exists.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces every text-line time stamp "[2006-01-02T15:04:05.999]" with "[T]" so lines compare exactly.
// The pattern also rejects trailing zeros in the milliseconds.
std::string UntimeText(const std::string& s) {
    // A whole second has no fraction at all, and 50 ms must read .05. A stamp ending in .050
    // doesn't match, stays in the text and makes the comparison fail.
    static const std::regex re(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?\] )");
    return std::regex_replace(s, re, "[T] ");
}

// JSON stamps have a blank between date and time where text lines have a T, hence the separate
// pattern.
std::string UntimeJson(const std::string& s) {
    static const std::regex re(R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,2}[1-9])?")");
    return std::regex_replace(s, re, "\"time\":\"T\"");
}

// The caller passes the length in characters, not bytes: ten two-byte letters need 34 blanks,
// though they fill 20 bytes. The count must not exceed 44, as the unsigned subtraction would wrap
// round.
std::string Pad(const std::string& msg, std::size_t chars) { return msg + std::string(44 - chars, ' '); }

// Points standard error at a temporary file for the life of the object.
class StderrCapture {
public:
    StderrCapture() {
        std::string tmpl = (fs::temp_directory_path() / "logerr-XXXXXX").string();
        // mkstemp writes the final name into the template, so the path can only be taken after
        // this call.
        fd_ = ::mkstemp(tmpl.data());
        path_ = tmpl;
        // Keeps a second descriptor for the real standard error, which the destructor needs to put
        // it back.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
        fs::remove(path_);
    }
    // Opens the file anew by its path, so reading neither moves the write position nor ends the
    // capture.
    std::string Text() const { return ReadAll(path_); }

private:
    int fd_ = -1, saved_ = -1;
    fs::path path_;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears whatever logger setup an earlier test in the same process has left behind.
        Shutdown();
        std::string tmpl = (fs::temp_directory_path() / "log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The logger lets go of its file before the directory is deleted.
        Shutdown();
        fs::remove_all(dir_);
    }
    std::string LogFile() const { return (dir_ / "app.log").string(); }
    // Everything written to the log file so far.
    std::string Logged() {
        // After this the logger is back on standard error, so later lines no longer reach the
        // file. Call Logged last, or run Setup again afterwards.
        Shutdown();
        return ReadAll(LogFile());
    }

    fs::path dir_;
};

TEST(LogLevel, NamesAreParsedCaseInsensitivelyAndUnknownOnesSelectDebug) {
    struct Case {
        std::string name;
        std::optional<Level> parsed;
    };
    const Case cases[] = {
        {"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"Error", Level::Error},
        {"warn", Level::Warning}, {"WaRn", Level::Warning}, {"warning", Level::Warning},
        {"WARNING", Level::Warning}, {"info", Level::Info}, {"debug", Level::Debug},
        {"TrAcE", Level::Trace}, {"bogus", std::nullopt}, {"", std::nullopt},
        {" info", std::nullopt}, {"warnings", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.name + "'");
        // An output value left untouched would show up in the checks below for the accepted names
        // other than panic.
        Level out = Level::Panic;
        EXPECT_EQ(ParseLevel(c.name, out), c.parsed.has_value());
        if (c.parsed) {
            EXPECT_EQ(out, *c.parsed);
        }

        // Moves the level away from the last case's result. Otherwise "bogus", which follows
        // "TrAcE" and must give Debug, could not be told from a Setup that leaves the level alone
        // in a run of unknown names.
        SetLevel(Level::Panic);
        EXPECT_EQ(logx::Setup("", c.name, "text"), "");
        EXPECT_EQ(GetLevel(), c.parsed.value_or(Level::Debug));
    }
    Shutdown();
    // Shutdown also resets the level; the last case had left it at Debug.
    EXPECT_EQ(GetLevel(), Level::Info);
}

// A blank goes in only where both neighbours are non-texts: 1, 2 gives "1 2", but 1, "x", 2 gives
// "1x2". Single characters count as non-texts here, which is why 'a' and the byte 66 come out as
// "a B".
TEST(LogSprint, JoinsValuesWithABlankOnlyBetweenTwoNonTexts) {
    EXPECT_EQ(Sprint(), "");
    EXPECT_EQ(Sprint(7), "7");
    EXPECT_EQ(Sprint("id=", 5, " ok"), "id=5 ok");
    EXPECT_EQ(Sprint(1, 2, 3), "1 2 3");
    EXPECT_EQ(Sprint(1, "x", 2), "1x2");
    EXPECT_EQ(Sprint(std::string("a"), std::string_view("b")), "ab");
    EXPECT_EQ(Sprint(true, 3, false), "true 3 false");
    EXPECT_EQ(Sprint(UINT64_MAX, "/", std::int16_t{-3}, INT64_MIN), "18446744073709551615/-3 -9223372036854775808");
    // One-byte values are characters, other numbers as a stream writes them.
    EXPECT_EQ(Sprint('a', std::int8_t{66}, 1.5, 2, "x", 1e21), "a B 1.5 2x1e+21");
}

TEST_F(LogTest, TextLineHasColourShortNameTimeAndPaddedMessage) {
    ASSERT_EQ(logx::Setup(LogFile(), "trace", "text"), "");
    const std::pair<Level, std::string> heads[] = {
        {Level::Panic, "31mPANI"}, {Level::Fatal, "31mFATA"}, {Level::Error, "31mERRO"}, {Level::Warning, "33mWARN"},
        {Level::Info, "36mINFO"},  {Level::Debug, "37mDEBU"}, {Level::Trace, "37mTRAC"},
    };
    std::string expected;
    for (const auto& [level, head] : heads) {
        Write(level, "m");
        // The name is cut to four letters and the colour is reset before the time stamp. The
        // message "m" gets 43 blanks to fill its 44 columns, and one more blank always ends the
        // line.
        expected += kEsc + "[" + head + kEsc + "[0m[T] " + Pad("m", 1) + " \n";
    }
    EXPECT_EQ(UntimeText(Logged()), expected);
}

TEST_F(LogTest, TextMessageIsPaddedByCharactersAndNeverCut) {
    ASSERT_EQ(logx::Setup(LogFile(), "info", "text"), "");
    const std::string exact(44, 'x');
    const std::string longer = std::string(50, 'y') + "]";
    std::string umlauts;
    for (int i = 0; i < 10; ++i) umlauts += "\xc3\xbc";  // ü, two bytes each
    struct Case {
        std::string msg, field;
    };
    // The field is at least 44 characters wide. "line\n" loses its break and gets 40 blanks.
    // "two\n\n" keeps one break, shown as a backslash and an n, so it counts five characters and
    // gets 39.
    const Case cases[] = {
        {"", Pad("", 0)},
        {exact, exact},
        {longer, longer},
        {umlauts, Pad(umlauts, 10)},
        {"\xe2\x82\xac\xf0\x9f\x94\x92", Pad("\xe2\x82\xac\xf0\x9f\x94\x92", 2)},  // 3- and 4-byte characters
        {"line\n", Pad("line", 4)},
        {"two\n\n", Pad("two\\n", 5)},  // only one trailing break goes; the other is written escaped
    };
    std::string expected;
    for (const auto& c : cases) {
        Info(c.msg);
        expected += kEsc + "[36mINFO" + kEsc + "[0m[T] " + c.field + " \n";
    }
    EXPECT_EQ(UntimeText(Logged()), expected);
}

TEST_F(LogTest, ControlCharactersInTextLinesAreEscapedSoOneCallIsOneLine) {
    ASSERT_EQ(logx::Setup(LogFile(), "info", "text"), "");
    // A value that tries to start a line of its own, with a time stamp and colour codes.
    const std::string forged = "\n" + kEsc + "[36mINFO" + kEsc + "[0m[2026-12-15T10:00:00.5] forged line";
    // All pieces are texts and join without blanks. The final carriage return must appear escaped,
    // since only a trailing line break is dropped.
    Info("topic ", "x", forged, "\r");
    // The backslash and n near the end are already two plain characters and pass through
    // unchanged, so in the file they look just like an escaped line break.
    Warn("all: \x01\x02\t\x0b\x0c\r\x1b\x1f\x7f" " end \\n \xc3\xbc");
    const std::string logged = Logged();
    std::istringstream lines(logged);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // Must be fatal, because the checks below index both lines.
    ASSERT_EQ(got.size(), 2u) << logged;
    const std::string shown = "topic x\\n\\x1b[36mINFO\\x1b[0m[2026-12-15T10:00:00.5] forged line\\r";
    // The line's own time stamp is the first one; the forged one stays inside the message.
    EXPECT_EQ(got[0].rfind(kEsc + "[36mINFO" + kEsc + "[0m[", 0), 0u) << got[0];
    // UntimeText would replace the forged stamp too, so the line's own head is cut off by hand at
    // the first "] ". The message is longer than 44 characters, which leaves just the closing
    // blank.
    EXPECT_EQ(got[0].substr(got[0].find("] ") + 2), shown + " ");
    const std::string all = "all: \\x01\\x02\\t\\x0b\\x0c\\r\\x1b\\x1f\\x7f end \\n \xc3\xbc";
    EXPECT_EQ(UntimeText(got[1] + "\n"), kEsc + "[33mWARN" + kEsc + "[0m[T] " + all + " \n");
    EXPECT_EQ(logged.find('\r'), std::string::npos);
    EXPECT_EQ(logged.find('\x7f'), std::string::npos);
    // Only the daemon's own colour codes are raw escape characters: two pairs per line.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\x1b'), 4);
}

TEST_F(LogTest, ReopenStartsANewFileAtThePathAfterTheOldOneWasMovedAway) {
    ASSERT_EQ(logx::Setup(LogFile(), "info", "text"), "");
    Info("before");
    // A rename doesn't affect an open descriptor, so the logger goes on writing to the moved file
    // until Reopen opens the path again.
    fs::rename(LogFile(), dir_ / "app.log.1");
    Info("still into the moved file");
    Reopen();
    Info("after");
    const std::string moved = ReadAll(dir_ / "app.log.1");
    EXPECT_NE(moved.find("before"), std::string::npos);
    EXPECT_NE(moved.find("still into the moved file"), std::string::npos);
    EXPECT_EQ(moved.find("after"), std::string::npos);
    const std::string fresh = Logged();
    EXPECT_EQ(fresh.find("before"), std::string::npos);
    // Reopen logs this line itself, and it lands in the new file.
    EXPECT_NE(fresh.find("Log file reopened"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("after"), std::string::npos);
    // The new file is readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(fs::status(LogFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Without a log file there is nothing to reopen; lines stay on standard error.
    StderrCapture err;
    // Setup is needed again because Logged has shut the logger down.
    ASSERT_EQ(logx::Setup("", "info", "text"), "");
    Reopen();
    Info("on stderr");
    EXPECT_NE(err.Text().find("on stderr"), std::string::npos);
}

TEST_F(LogTest, JsonLineHasLevelMessageTimeInOrderWithEscapes) {
    ASSERT_EQ(logx::Setup(LogFile(), "trace", "json"), "");
    std::string expected;
    for (Level l : {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info, Level::Debug, Level::Trace}) {
        Write(l, "m");
        expected += std::string("{\"level\":\"") + LevelName(l) + "\",\"msg\":\"m\",\"time\":\"T\"}\n";
    }
    Warn("<a href=\"x\"> & \\ \t\xc3\xbc\n");
    // Raw strings don't interpret escapes, so the bytes of the two-byte letter sit in an ordinary
    // literal between two raw ones.
    expected += R"({"level":"warning","msg":"\u003ca href=\"x\"\u003e \u0026 \\ \t)"
                "\xc3\xbc"
                R"(","time":"T"})"
                "\n";
    EXPECT_EQ(UntimeJson(Logged()), expected);
}

TEST_F(LogTest, EmptyFileKeepsStandardErrorAndOnlyExactJsonSelectsJson) {
    const std::pair<std::string, bool> formats[] = {{"json", true}, {"JSON", false}, {"Json", false}, {"", false}};
    for (const auto& [format, json] : formats) {
        SCOPED_TRACE("'" + format + "'");
        // Made anew for each format, so every comparison starts from an empty file.
        StderrCapture err;
        ASSERT_EQ(logx::Setup("", "info", format), "");
        Info("hi");
        // Once set up, text lines are coloured even though standard error is not a terminal.
        EXPECT_EQ(json ? UntimeJson(err.Text()) : UntimeText(err.Text()),
                  json ? R"({"level":"info","msg":"hi","time":"T"})"
                         "\n"
                       : kEsc + "[36mINFO" + kEsc + "[0m[T] " + Pad("hi", 2) + " \n");
        Shutdown();
    }
}

TEST_F(LogTest, UnusableLogFileIsReportedAndLinesStayOnStandardError) {
    std::ofstream(dir_ / "plain") << "not a directory";
    StderrCapture err;
    // A regular file stands where a directory is needed, so the open fails whatever the user's
    // rights. The colour codes expected below show that the text setup takes effect despite the
    // reported error.
    EXPECT_NE(logx::Setup((dir_ / "plain" / "app.log").string(), "info", "text"), "");
    Info("still here");
    EXPECT_EQ(UntimeText(err.Text()), kEsc + "[36mINFO" + kEsc + "[0m[T] " + Pad("still here", 10) + " \n");
}

TEST_F(LogTest, WhatIsNotAFileOfOursAtTheLogPathIsRefusedWithoutWaiting) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;
    };
    // Opening a FIFO for writing normally blocks until a reader appears, so a Setup that waited
    // would hang the test here. The links cover an existing file, a missing target and a device.
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a link to a file",
         [](const fs::path& p) {
             std::ofstream(p.string() + ".target") << "";
             ASSERT_EQ(symlink((p.string() + ".target").c_str(), p.c_str()), 0);
         }},
        {"a link to nowhere", [](const fs::path& p) { ASSERT_EQ(symlink("/nonexistent/x.log", p.c_str()), 0); }},
        {"a device", [](const fs::path& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        // The distance from the start of the array is the case's index, giving case-0.log,
        // case-1.log and so on, so nothing left by one case is in the way of the next.
        const fs::path path = dir_ / (std::string("case-") + std::to_string(&c - cases) + ".log");
        c.place(path);
        StderrCapture err;
        EXPECT_NE(logx::Setup(path.string(), "info", "text"), "") << c.name;
        Info("still here");
        EXPECT_NE(err.Text().find("still here"), std::string::npos) << c.name;
        Shutdown();
    }
}

TEST_F(LogTest, BeforeSetupAndAfterShutdownPlainInfoLinesGoToStandardError) {
    // Trace and JSON differ from the defaults in both respects. After Shutdown the hidden debug
    // line and the plain text lines prove that level and format were both reset.
    ASSERT_EQ(logx::Setup(LogFile(), "trace", "json"), "");
    Shutdown();
    StderrCapture err;  // a file, not a terminal: no colour codes
    Debug("hidden");
    Info("shown");
    Error("bad");
    EXPECT_EQ(UntimeText(err.Text()), "INFO[T] " + Pad("shown", 5) + " \nERRO[T] " + Pad("bad", 3) + " \n");
    EXPECT_EQ(ReadAll(LogFile()), "");
}

TEST_F(LogTest, OnlyLinesAtOrAboveTheLevelAreWrittenAndTheLevelCanChange) {
    // Declared before the sink, which refers to it, and so destroyed after it.
    std::vector<Level> seen;
    ScopedSink sink([&](Level l, const std::string&) { seen.push_back(l); });
    ASSERT_EQ(logx::Setup(LogFile(), "warn", "text"), "");
    const Level all[] = {Level::Panic, Level::Fatal, Level::Error, Level::Warning,
                         Level::Info,  Level::Debug, Level::Trace};
    for (Level l : all) Write(l, "x");
    // The sink gets only lines that pass the level: the four from Panic to Warning.
    EXPECT_EQ(seen, (std::vector<Level>{Level::Panic, Level::Fatal, Level::Error, Level::Warning}));

    seen.clear();
    SetLevel(Level::Trace);
    for (Level l : all) Write(l, "x");
    EXPECT_EQ(seen, std::vector<Level>(std::begin(all), std::end(all)));
    std::istringstream lines(Logged());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    // Four lines from the first round at warn and seven from the second at trace, so both rounds
    // went to the same file.
    EXPECT_EQ(count, 4u + 7u);
}

// Messages of the text lines in `text`, in order.
std::vector<std::string> Messages(const std::string& text) {
    // The lazy group leaves the padding to the final " *", so blanks at the end of a message
    // itself are lost as well.
    static const std::regex line_re(R"(\x1b\[36mINFO\x1b\[0m\[T\] (.*?) *)");
    std::vector<std::string> out;
    std::istringstream in(UntimeText(text));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // A line that doesn't fit is kept with a mark instead of skipped, so the caller's
        // comparison fails and shows it.
        out.push_back(std::regex_match(line, m, line_re) ? m[1].str() : "unexpected: " + line);
    }
    return out;
}

TEST_F(LogTest, HeldLinesWaitForTheirFlushThenLeaveTogetherAndTheRestLeaveWhenTheThreadEnds) {
    ASSERT_EQ(logx::Setup(LogFile(), "info", "text"), "");
    std::vector<std::string> sunk;
    ScopedSink sink([&](Level, const std::string& msg) { sunk.push_back(msg); });
    int scheduled = 0;
    std::function<void()> flush;
    std::string before_flush, after_flush;
    std::thread holder([&] {
        // The callback is handed the flush function when a batch begins. "held one" triggers it
        // and "held two" joins the same batch. After the flush, "held at the end" starts a second
        // batch whose flush is never run, leaving it to the end of the thread.
        HoldLinesOnThisThread([&](std::function<void()> f) {
            ++scheduled;
            flush = std::move(f);
        });
        Info("held one");
        Info("held two");
        // Joined at once, so this line is already written when the file is read next, and the
        // shared vector is never used by two threads at a time.
        std::thread([] { Info("from another thread"); }).join();
        before_flush = ReadAll(LogFile());
        flush();
        after_flush = ReadAll(LogFile());
        Info("held at the end");
    });
    holder.join();
    using V = std::vector<std::string>;
    EXPECT_EQ(Messages(before_flush), V{"from another thread"}) << "held lines wait; others do not";
    EXPECT_EQ(Messages(after_flush), (V{"from another thread", "held one", "held two"}));
    EXPECT_EQ(Messages(Logged()), (V{"from another thread", "held one", "held two", "held at the end"}));
    EXPECT_EQ(scheduled, 2) << "one flush asked for per batch";
    EXPECT_EQ(sunk, (V{"held one", "held two", "from another thread", "held at the end"})) << "sinks see lines at once";
}

TEST_F(LogTest, ConcurrentWritersProduceOnlyWholeLines) {
    ASSERT_EQ(logx::Setup(LogFile(), "info", "text"), "");
    constexpr int kThreads = 8, kLines = 300;
    // Sinks are called one line at a time, in the order the lines are written, so a plain vector will do.
    std::vector<std::string> sunk;
    ScopedSink sink([&](Level, const std::string& msg) { sunk.push_back(msg); });
    std::atomic<bool> stop{false};
    // Level changes race with the writers; Info stays enabled throughout.
    std::thread toggler([&] {
        while (!stop) {
            SetLevel(Level::Trace);
            SetLevel(Level::Info);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            // Between 0 and 96 letters follow the numbers, so messages fall on both sides of the
            // 44-character width. With i = 100 there are 3, as 100 % 97 is 3.
            for (int i = 0; i < kLines; ++i) Info("t", t, " i", i, " ", std::string(static_cast<std::size_t>(i % 97), 'z'));
        });
    }
    for (auto& w : writers) w.join();
    // Set only after the writers are done, so the level keeps changing for as long as they write.
    stop = true;
    toggler.join();

    // The blank before the z group is part of the captured message. For i = 0 the message ends in
    // that blank, and it must be kept to equal what the sink received.
    static const std::regex line_re(R"(\x1b\[36mINFO\x1b\[0m\[T\] (t(\d+) i(\d+) (z*)) *)");
    std::set<std::pair<int, int>> seen;
    std::vector<std::string> in_file;
    std::istringstream in(UntimeText(Logged()));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        const int t = std::stoi(m[2]), i = std::stoi(m[3]);
        EXPECT_EQ(m[4].length(), i % 97) << line;
        // Measured from the start of the message: "t3 i100 zzz" has 11 characters, is padded to 44
        // and ends with one blank, which makes 45.
        EXPECT_EQ(line.size() - m.position(1), std::max<std::size_t>(m[1].length(), 44) + 1) << line;
        EXPECT_TRUE(seen.emplace(t, i).second) << "duplicate " << line;
        in_file.push_back(m[1]);
    }
    // With duplicates ruled out above, 8 * 300 = 2400 distinct pairs mean that no line was lost.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_TRUE(sunk == in_file) << "the sink saw the lines in another order than the file";
}

}  // namespace
}  // namespace lokmar::logx
