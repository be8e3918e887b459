/*
 * Checks a size-limited log writer against a real directory: what a write creates, when the full
 * file is moved aside under a time-stamped name, and which old backups get deleted. The writer
 * reads its time from the fixture's now_, so backup names are exact and time moves only when a
 * test moves it. Write returns an empty string on success and an error text otherwise, which is
 * why results are compared with "". The tests then compare the directory listing and file contents
 * with what the sizes and stamps call for.
 */
#include "base/rotating_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace lokmar::logx {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// sys_days counts in UTC, so the expected names do not depend on the machine's time zone. Change
// this together with kStartStamp, which spells out the same instant.
const system_clock::time_point kStart = sys_days{year{2026} / 12 / 15} + 12h + 123ms;
constexpr char kStartStamp[] = "2026-12-15T12-00-00.123";

class RotatingWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "rotw-XXXXXX").string();
        // mkdtemp replaces the six X's in the buffer itself, so dir_ can take the name only after
        // the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The lambda reads now_ at each call, so a test may advance the time after building the
    // writer. It holds a pointer to the fixture.
    RotatingWriter::ClockFn Clock() {
        return [this] { return now_; };
    }
    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        // Directory order is unspecified, hence the sort. '-' sorts before '.', so
        // "app-<stamp>.log" comes ahead of "app.log" in the expected lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // A missing file also reads as "", so an empty result alone does not prove that the file
    // exists.
    std::string Read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void Put(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }

    fs::path dir_;
    system_clock::time_point now_ = kStart;
};

TEST_F(RotatingWriterTest, FirstWriteCreatesParentsAndOwnerOnlyFile) {
    // The umask fixes the expected modes: directories get 0777 & ~022 = 0755, while a file created
    // with the usual 0666 would end up 0644 instead of 0600. It is process-wide, so it is restored
    // before the first assertion can leave the test.
    const mode_t old_mask = ::umask(022);
    RotatingWriter w(PathOf("a/b/app.log"), 100, 2, Clock());
    const std::string error = w.Write("hello\n");
    ::umask(old_mask);
    ASSERT_EQ(error, "");

    EXPECT_EQ(Read("a/b/app.log"), "hello\n");
    struct stat st {};
    ASSERT_EQ(::stat(PathOf("a/b/app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char* d : {"a", "a/b"}) {
        ASSERT_EQ(::stat(PathOf(d).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
    }
}

TEST_F(RotatingWriterTest, RotatesOnlyWhenTheWriteWouldExceedTheMaximum) {
    RotatingWriter w(PathOf("app.log"), 100, 2, Clock());
    ASSERT_EQ(w.Write(std::string(60, 'a')), "");
    ASSERT_EQ(w.Write(std::string(40, 'b')), "");  // exactly full is still fine
    EXPECT_EQ(Files(), std::vector<std::string>{"app.log"});

    // 100 + 1 bytes would pass the maximum, so the full file is moved aside first and "c" starts a
    // new one.
    ASSERT_EQ(w.Write("c"), "");
    const std::string backup = std::string("app-") + kStartStamp + ".log";
    EXPECT_EQ(Files(), (std::vector<std::string>{backup, "app.log"}));
    EXPECT_EQ(Read(backup), std::string(60, 'a') + std::string(40, 'b'));
    EXPECT_EQ(Read("app.log"), "c");
}

TEST_F(RotatingWriterTest, BackupNameKeepsTheExtensionAtTheEnd) {
    struct Case {
        std::string file, backup;
    };
    // The stamp goes before the last extension only: "app.tar.gz" splits into "app.tar" and ".gz",
    // and a name without a dot gets the stamp at its end.
    const Case cases[] = {
        {"app.log", std::string("app-") + kStartStamp + ".log"},
        {"app", std::string("app-") + kStartStamp},
        {"app.tar.gz", std::string("app.tar-") + kStartStamp + ".gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        RotatingWriter w(PathOf(c.file), 10, 2, Clock());
        ASSERT_EQ(w.Write("0123456789"), "");
        ASSERT_EQ(w.Write("x"), "");
        std::vector<std::string> expected = {c.backup, c.file};
        // The order differs by case: "app" sorts before its backup, "app.log" after it.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Files(), expected);
        EXPECT_EQ(w.BackupName(kStart), PathOf(c.backup));
    }
}

TEST_F(RotatingWriterTest, KeepsTheNewestTwoBackups) {
    RotatingWriter w(PathOf("app.log"), 10, 2, Clock());
    for (char c = 'a'; c <= 'e'; ++c) {
        ASSERT_EQ(w.Write(std::string(10, c)), "");
        now_ += 1s;
    }
    // Rotations happened before writes b, c, d, e, at start + 1s .. 4s; the two oldest are gone.
    EXPECT_EQ(Files(), (std::vector<std::string>{"app-2026-12-15T12-00-03.123.log", "app-2026-12-15T12-00-04.123.log",
                                                 "app.log"}));
    // A backup carries the time of its rotation, not of its content: the c's were written at +2s
    // and moved aside by the write of the d's at +3s.
    EXPECT_EQ(Read("app-2026-12-15T12-00-03.123.log"), std::string(10, 'c'));
    EXPECT_EQ(Read("app-2026-12-15T12-00-04.123.log"), std::string(10, 'd'));
    EXPECT_EQ(Read("app.log"), std::string(10, 'e'));
}

TEST_F(RotatingWriterTest, FirstWritePrunesByStampAndSparesOtherFiles) {
    const std::vector<std::string> backups = {"app-2025-01-01T00-00-00.000.log", "app-2025-06-01T00-00-00.000.log",
                                              "app-2026-01-01T00-00-00.000.log"};
    // Each name misses the backup pattern in some way: no stamp, another extension, another stem,
    // no milliseconds, a wrong ending, or a blank and colons in the stamp. None may be deleted or
    // counted towards the limit of two.
    const std::vector<std::string> others = {"app-notes.log", "app-2025-01-01T00-00-00.000.txt",
                                             "other-2020-01-01T00-00-00.000.log", "app-2025-01-01T00-00-00.log",
                                             "app-2025-01-01T00-00-00.0000og", "app-2025-01-01 00:00:00.000.log"};
    for (const auto& n : backups) Put(n, "old");
    for (const auto& n : others) Put(n, "keep");
    // File times run opposite to the stamps, so ordering by time would delete the wrong one.
    const auto t0 = fs::file_time_type::clock::now();
    for (std::size_t i = 0; i < backups.size(); ++i)
        fs::last_write_time(dir_ / backups[i], t0 - std::chrono::hours(static_cast<int>(i)));

    RotatingWriter w(PathOf("app.log"), 100, 2, Clock());
    // Nothing needs rotating here, so the pruning must come from the first write itself.
    ASSERT_EQ(w.Write("x"), "");

    std::vector<std::string> expected = {backups[1], backups[2], "app.log"};
    expected.insert(expected.end(), others.begin(), others.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Files(), expected);
}

TEST_F(RotatingWriterTest, FirstWriteAppendsUnlessTheFileWouldReachTheMaximum) {
    struct Case {
        std::size_t write_len;
        bool rotated;
    };
    // With 50 bytes already there, 49 more make 99 and are appended, but 50 more make exactly 100
    // and rotate. This is stricter than for later writes, which may fill the file to the maximum.
    const Case cases[] = {{49, false}, {50, true}, {51, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write_len);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const std::string old(50, 'o');
        const std::string fresh(c.write_len, 'n');
        Put("app.log", old);

        RotatingWriter w(PathOf("app.log"), 100, 2, Clock());
        ASSERT_EQ(w.Write(fresh), "");
        if (c.rotated) {
            const std::string backup = std::string("app-") + kStartStamp + ".log";
            EXPECT_EQ(Files(), (std::vector<std::string>{backup, "app.log"}));
            EXPECT_EQ(Read(backup), old);
            EXPECT_EQ(Read("app.log"), fresh);
        } else {
            EXPECT_EQ(Files(), std::vector<std::string>{"app.log"});
            EXPECT_EQ(Read("app.log"), old + fresh);
        }
    }
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
    // Three rotations fall on the same instant. A taken name moves the stamp on by a millisecond,
    // giving .123, .124 and .125, and the limit of five leaves all of them in place.
    RotatingWriter w(PathOf("app.log"), 4, 5, Clock());  // the clock never moves
    for (const char* chunk : {"aaaa", "bbbb", "cccc", "dddd"}) ASSERT_EQ(w.Write(chunk), "");

    EXPECT_EQ(Files(), (std::vector<std::string>{"app-2026-12-15T12-00-00.123.log", "app-2026-12-15T12-00-00.124.log",
                                                 "app-2026-12-15T12-00-00.125.log", "app.log"}));
    EXPECT_EQ(Read("app-2026-12-15T12-00-00.123.log"), "aaaa");
    EXPECT_EQ(Read("app-2026-12-15T12-00-00.124.log"), "bbbb");
    EXPECT_EQ(Read("app-2026-12-15T12-00-00.125.log"), "cccc");
    EXPECT_EQ(Read("app.log"), "dddd");
}

TEST_F(RotatingWriterTest, RefusesAWriteLargerThanTheMaximum) {
    {
        RotatingWriter fresh(PathOf("fresh.log"), 100, 2, Clock());
        EXPECT_NE(fresh.Write(std::string(101, 'x')), "");
        EXPECT_FALSE(fs::exists(dir_ / "fresh.log"));
    }
    RotatingWriter w(PathOf("app.log"), 100, 2, Clock());
    ASSERT_EQ(w.Write("abc"), "");
    // The refusal must come before any rotation, or "abc" would have moved to a backup.
    EXPECT_NE(w.Write(std::string(101, 'x')), "");
    EXPECT_EQ(Files(), std::vector<std::string>{"app.log"});
    EXPECT_EQ(Read("app.log"), "abc");
    // The writer stays usable, and a write of exactly the maximum is accepted.
    ASSERT_EQ(w.Write(std::string(100, 'y')), "");
    EXPECT_EQ(Read("app.log"), std::string(100, 'y'));
}

TEST_F(RotatingWriterTest, AFifoOrLinkPutInPlaceOfTheFileIsNeitherWaitedOnNorWrittenThrough) {
    // Nobody reads from this FIFO, so a plain blocking open for writing would hang the test.
    ASSERT_EQ(::mkfifo(PathOf("fifo.log").c_str(), 0600), 0);
    RotatingWriter fifo(PathOf("fifo.log"), 100, 2, Clock());
    EXPECT_NE(fifo.Write("abc"), "");

    std::ofstream(PathOf("target")) << "";
    fs::create_symlink(PathOf("target"), PathOf("link.log"));
    // The target is an ordinary writable file, so an open that followed the link would succeed and
    // put "abc" into it.
    RotatingWriter link(PathOf("link.log"), 100, 2, Clock());
    EXPECT_NE(link.Write("abc"), "");
    EXPECT_EQ(Read("target"), "");
}

}  // namespace
}  // namespace lokmar::logx
