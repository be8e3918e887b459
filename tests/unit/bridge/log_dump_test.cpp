/*
 * Checks how log lines are dated, picked out by time and packed for sending. One reader expects
 * the stamp after exactly five characters and logs what it tried to parse; a quiet one also takes
 * coloured text and JSON lines. The selector returns the lines of a file inside a time window,
 * each with a line feed in front, and reports failure as a non-empty text. The compressor's output
 * is decoded again and compared with its input.
 */
#include "bridge/log_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dump_decode.h"
#include "test_support.h"

namespace lokmar::bridge {
namespace {

using namespace lokmar::test;

constexpr LogDateTime kStamp{2024, 5, 17, 8, 3, 9};

TEST(LogDump, GetDateFromLineReadsTheStampAtTheSixthCharacter) {
    struct Case {
        std::string line;
        bool found;
    };
    // The length limit counts bytes, but the position counts characters: "ÄÖÜ€x" is five
    // characters in 10 bytes, so its stamp starts at byte 10. Five clefs and a cut stamp make 20 +
    // 15 = 35 bytes, enough to pass the length limit, yet only 15 characters remain where a stamp
    // needs 19.
    const std::vector<Case> cases = {
        {"INFO[2024-05-17T08:03:09] rest", true},
        {"INFO[2024-05-17T08:03:09]abcd", true},             // 29 bytes
        {"INFO[2024-05-17T08:03:09]abc", false},             // 28 bytes: never
        {"ÄÖÜ€x2024-05-17T08:03:09 after five characters", true},
        {"ÄÖÜ€2024-05-17T08:03:09 only four characters before", false},
        {"𝄞𝄞𝄞𝄞𝄞2024-05-17T08:0", false},                 // long enough in bytes, too short after five characters
        {"INFO[2024-05-17 08:03:09] blank for T ", false},
        {"INFO[2024-13-17T08:03:09] month 13 ......", false},
        {"INFO[2023-02-29T08:03:09] no leap day ......", false},
        {"INFO[2024-02-29T08:03:09] leap day ............", true},
        {"INFO[2024-05-17T24:03:09] hour 24 ............", false},
        {"INFO[2024-05-17T08:60:09] minute 60 ..........", false},
        {"INFO[2024-05-17T08:03:60] second 60 ..........", false},
        {"INFO[+024-05-17T08:03:09] sign ...............", false},
        {"INFO[just some text, no time stamp at all]", false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const auto t = GetDateFromLine(c.line);
        ASSERT_EQ(t.ok(), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(t.error(), "");
            EXPECT_EQ(t->hour, 8) << c.line;
            EXPECT_EQ(log.Lines().size(), 1u);
            EXPECT_TRUE(log.Contains(c.line.substr(c.line.find("20"), 19))) << "the stamp read is logged";
        } else {
            EXPECT_EQ(t.error(), "Unable to parse date from line") << c.line;
        }
    }
    EXPECT_EQ(*GetDateFromLine("INFO[2024-05-17T08:03:09] rest"), kStamp);
    EXPECT_EQ(GetDateFromLine("INFO[2024-02-29T23:59:59] ......")->day, 29);

    LogCapture log;
    (void)GetDateFromLine("INFO[2024-05-17T08:03:09]abc");
    EXPECT_TRUE(log.Lines().empty()) << "a short line is refused silently";
    (void)GetDateFromLine("INFO[2024-05-17T25:03:09] hour 25 ......");
    ASSERT_EQ(log.Lines().size(), 1u) << "a stamp that does not parse is logged";
    EXPECT_NE(log.Lines()[0].find("2024-05-17T25:03:09"), std::string::npos);
}

TEST(LogDump, LineTimestampReadsTheApplicationsTextAndJsonLinesQuietly) {
    struct Case {
        std::string line;
        std::optional<LogDateTime> want;
    };
    // Fractions of a second are dropped, so these still equal kStamp. JSON lines are dated by
    // their "time" string, which must have a blank where plain lines have a T; a stamp inside
    // "msg" is ignored. A line that starts with '{' but is not JSON falls back to the plain
    // layout.
    const std::vector<Case> cases = {
        {"\x1b[36mINFO\x1b[0m[2024-05-17T08:03:09.12] Sending response to shard-server           ", kStamp},
        {"\x1b[31mERRO\x1b[0m[2024-05-17T08:03:09] x                                            ", kStamp},
        {"INFO[2024-05-17T08:03:09.5] uncoloured                                  ", kStamp},
        {R"({"level":"info","msg":"x","time":"2024-05-17 08:03:09.123"})", kStamp},
        {R"({"level":"info","msg":"INFO[2023-01-01T00:00:00]","time":"2024-05-17 08:03:09"})", kStamp},
        {R"({"level":"info","msg":"x","time":"2024-05-17T08:03:09"})", std::nullopt},
        {R"({"level":"info","msg":"no time at all, but long enough"})", std::nullopt},
        {R"({"time":17})", std::nullopt},
        {"{xxxx2024-05-17T08:03:09 not JSON, the plain layout", kStamp},
        {"\x1b[36mINFO\x1b[0m[2024-05-17T08:03:0", std::nullopt},
        {"", std::nullopt},
    };
    LogCapture log;
    for (const auto& c : cases) EXPECT_EQ(LineTimestamp(c.line), c.want) << c.line;
    EXPECT_TRUE(log.Lines().empty());
}

TEST(LogDump, CompressStringIsOneZlibStreamAtTheDefaultLevelInPaddedBase64) {
    // zlib's header 78 9C marks the default level; the empty input's stream is 8 bytes, 12 characters.
    EXPECT_EQ(compressString(""), "eJwDAAAAAAE=");

    std::string binary;
    // The pattern starts with a NUL and includes bytes above 0x7f, so text handling that stops at
    // a NUL would show up.
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) ^ (i >> 3)));
    for (const std::string& text : {std::string("\n"), std::string("\nab"), std::string("\nabc"),
                                    std::string(200000, 'x'), binary}) {
        const std::string encoded = compressString(text);
        EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
        const auto bytes = Base64Decode(encoded);
        ASSERT_TRUE(bytes) << "standard alphabet with padding";
        ASSERT_GE(bytes->size(), 2u);
        EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x78);
        EXPECT_EQ(static_cast<unsigned char>((*bytes)[1]), 0x9c);
        EXPECT_EQ(ZlibInflate(*bytes), text) << "exactly one stream";
    }
}

class SelectLogLinesTest : public ::testing::Test {
protected:
    // Without err the helper itself expects success; a caller that passes err checks the error
    // text on its own.
    std::string Select(const std::optional<LogDateTime>& from, const std::optional<LogDateTime>& to, std::int64_t last,
                       std::string* err = nullptr) {
        std::string excerpt;
        const std::string e = SelectLogLines(file_, from, to, last, &excerpt);
        if (err) *err = e;
        else EXPECT_EQ(e, "");
        return excerpt;
    }
    TempDir dir_;
    // Must stay below dir_: members are initialised in declaration order and this one uses dir_.
    std::string file_ = dir_ / "app.log";
};

TEST_F(SelectLogLinesTest, LinesAcrossReadsAndALastLineWithoutLineFeed) {
    // About 5 MiB, the rotation limit, with lines longer than one read here and there.
    std::string content, want_all, want_last3;
    std::vector<std::string> in_window;
    for (int i = 0; content.size() < 5 * 1024 * 1024; ++i) {
        const int minute = (i / 1000) % 60;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2024-05-17T08:%02d:09", minute);
        std::string line = "\x1b[36mINFO\x1b[0m[" + std::string(stamp) + ".5] line " + std::to_string(i) + " ";
        line += std::string(i % 997 == 0 ? 70000 : 60, 'a' + i % 26);
        content += line + "\n";
        // These lines have no stamp and are never expected in the result, even when the message
        // before them is selected.
        if (i % 13 == 0) content += "continuation of a message, no stamp here\n";
        if (minute >= 10 && minute <= 20) in_window.push_back(line);
    }
    // Minute 15 comes here after later minutes, so a search that stopped at the first stamp past
    // the window's end would miss this line.
    content += "\x1b[36mINFO\x1b[0m[2024-05-17T08:15:09] unterminated";
    in_window.push_back("\x1b[36mINFO\x1b[0m[2024-05-17T08:15:09] unterminated");
    WriteText(file_, content);
    for (const auto& l : in_window) want_all += "\n" + l;
    for (std::size_t i = in_window.size() - 3; i < in_window.size(); ++i) want_last3 += "\n" + in_window[i];

    // Both bounds are inclusive and compared in whole seconds: a line at 08:20:09.5 counts as
    // 08:20:09 and is still selected.
    const LogDateTime from{2024, 5, 17, 8, 10, 9}, to{2024, 5, 17, 8, 20, 9};
    EXPECT_EQ(Select(from, to, 0), want_all);
    // The count keeps the last matches in file order. Zero means no limit, while a negative count
    // or a missing end time selects nothing.
    EXPECT_EQ(Select(from, to, 3), want_last3);
    EXPECT_EQ(Select(from, to, -1), "");
    EXPECT_EQ(Select(from, std::nullopt, 0), "");
}

TEST_F(SelectLogLinesTest, AFileThatCannotBeReadIsAnError) {
    std::filesystem::create_directories(dir_ / "a-directory");
    // A FIFO is never waited on for a writer.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.log").c_str(), 0600), 0);
    for (const std::string& path : {dir_ / "missing.log", dir_ / "a-directory", dir_ / "fifo.log"}) {
        // The old content shows that a failed call clears the excerpt instead of leaving it as it
        // was.
        std::string excerpt = "stale";
        EXPECT_NE(SelectLogLines(path, std::nullopt, kStamp, 0, &excerpt), "") << path;
        EXPECT_EQ(excerpt, "");
    }
    WriteText(file_, "");
    std::string err;
    EXPECT_EQ(Select(std::nullopt, kStamp, 0, &err), "");
    EXPECT_EQ(err, "") << "an empty file is a file";
}

}  // namespace
}  // namespace lokmar::bridge
