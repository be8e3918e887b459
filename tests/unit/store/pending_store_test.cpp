/*
 * Tests a store that reads the pending request lists from db/Requests/list.json, keeps them in
 * memory and from then on writes the file rather than reading it. A test seeds, damages or blocks
 * that file, changes the lists through Update or Defer, then compares Snapshot, the memory side,
 * with the text on disk. Later writes go through a scheduler that the fixture supplies: it only
 * queues them, so a test picks the moment by calling an element of deferred_. Failures are staged
 * with damaged text, with directories in a file's place, or with a path too long for a rename. An
 * empty error text stands for success.
 */
#include "store/pending_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "store_fixtures.h"
#include "test_support.h"

namespace lokmar::store {
namespace {

using test::kListFile;
using test::ReadText;
using test::TempDir;
using test::WriteText;

class PendingStoreTest : public ::testing::Test {
protected:
    std::string File() { return ReadText(dir_ / "db/Requests/list.json"); }
    // Keeps the list's order, so comparisons check the order too. An absent list and an empty one
    // both give an empty vector.
    std::vector<std::string> LockSets(const AllRequests& all) {
        std::vector<std::string> out;
        if (all.CmdLockSet)
            for (const auto& e : *all.CmdLockSet) out.push_back(e.corid);
        return out;
    }

    // The order of these members matters: db_ is built from dir_ and pending_ from db_.
    // Destruction runs in reverse, so the store goes before the queue and the directory it uses.
    TempDir dir_;
    DocumentStore db_{dir_ / "db"};
    // Holds the writes the store has asked for, oldest first. Nothing removes an entry, even once
    // it has run, so the size counts the writes asked for since the test began.
    std::vector<std::function<void()>> deferred_;
    PendingStore pending_{db_, [this](std::function<void()> write) { deferred_.push_back(std::move(write)); }};
};

TEST_F(PendingStoreTest, ReadsTheFileOfTheCurrentFormAndWritesItBackByteForByte) {
    // Carried schedule lists and numbers at the ends of their range come back as they were.
    std::string today = kListFile;
    const std::string carried = R"("CmdScheduleEntrySet": null)";
    // The inserted text must be in the writer's own layout, tabs included, because the file is
    // compared byte for byte below. 18446744073709551615 is the largest unsigned 64-bit value: it
    // fits neither an int64 nor, exactly, a double, so a reader that went through either would
    // change it.
    today.replace(today.find(carried), carried.size(), R"("CmdScheduleEntrySet": [
		{
			"slot": 1,
			"big": 18446744073709551615,
			"odd": [
				true,
				"x"
			]
		}
	])");
    WriteText(dir_ / "db/Requests/list.json", today);
    const AllRequests read = pending_.Snapshot();
    EXPECT_EQ(LockSets(read), std::vector<std::string>{"c-1"});

    // A change and its undoing: the file is what it was.
    ASSERT_EQ(pending_.Update([](AllRequests& all) {
                  Append(all.CmdLockSet, CmdLockSetEntry{{"c-2", 1000, 1}, "7_1", false});
                  return true;
              }),
              "");
    EXPECT_NE(File().find("c-2"), std::string::npos) << "written before Update returned";
    ASSERT_EQ(pending_.Update([](AllRequests& all) {
                  return RemoveIf(all.CmdLockSet, [](const CmdLockSetEntry& e) { return e.corid == "c-2"; }) == 1;
              }),
              "");
    EXPECT_EQ(File(), today);

    // And the other way: what it writes, the reader of the current form reads.
    AllRequests back;
    // Reads through db_ and not through pending_, whose memory would hide a file that was written
    // wrongly.
    ASSERT_TRUE(ReadRequests(db_, &back).ok());
    EXPECT_EQ(back.ToJson(), read.ToJson());
}

TEST_F(PendingStoreTest, TheFileIsReadOnceThenOnlyWrittenAndDeferredChangesShareOneWrite) {
    WriteText(dir_ / "db/Requests/list.json", R"({"CmdLockSet":[{"corid":"a","timeout":1,"timestamp":1,"address":"7_0","lockState":true}]})");
    EXPECT_EQ(LockSets(pending_.Snapshot()), std::vector<std::string>{"a"});
    // Someone else's write after the start is not taken in.
    WriteText(dir_ / "db/Requests/list.json", R"({"CmdLockSet":[]})");
    EXPECT_EQ(LockSets(pending_.Snapshot()), std::vector<std::string>{"a"});

    for (const char* corid : {"b", "c"})
        pending_.Defer([corid](AllRequests& all) {
            Append(all.CmdLockSet, CmdLockSetEntry{{corid, 1, 1}, "7_0", true});
            return true;
        });
    EXPECT_EQ(LockSets(pending_.Snapshot()), (std::vector<std::string>{"a", "b", "c"})) << "in memory at once";
    EXPECT_EQ(File(), R"({"CmdLockSet":[]})") << "not written yet";
    ASSERT_EQ(deferred_.size(), 1u) << "one write for both";
    deferred_[0]();
    // The search text has a space after the colon, as the indented layout writes it. The compact
    // text seeded above has none, so a match also proves that the store wrote this file.
    EXPECT_NE(File().find(R"("corid": "c")"), std::string::npos);

    // A deferred write that an Update overtook does not write again.
    pending_.Defer([](AllRequests& all) { return RemoveIf(all.CmdLockSet, [](const auto& e) { return e.corid == "a"; }) == 1; });
    // The change itself reports false, but the removal deferred before it is still unwritten, so
    // Update writes all the same.
    ASSERT_EQ(pending_.Update([](AllRequests&) { return false; }), "") << "writes what was deferred";
    EXPECT_EQ(File().find(R"("corid": "a")"), std::string::npos);
    std::filesystem::remove(dir_ / "db/Requests/list.json");
    deferred_.back()();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "db/Requests/list.json"));
}

TEST_F(PendingStoreTest, AStopWritesWhatADeferredWriteWouldHaveAndCallsNobody) {
    WriteText(dir_ / "db/Requests/list.json", R"({"CmdLockSet":[{"corid":"a","timeout":1,"timestamp":1,"address":"7_0","lockState":true}]})");
    pending_.Defer([](AllRequests& all) { return RemoveIf(all.CmdLockSet, [](const auto& e) { return e.corid == "a"; }) == 1; });
    bool called = false;
    // Given a follow-up, Update leaves the write to the scheduler, so the removal of a and the new
    // b are both in memory only until WriteDue.
    pending_.Update(
        [](AllRequests& all) {
            Append(all.CmdLockSet, CmdLockSetEntry{{"b", 1, 1}, "7_0", true});
            return true;
        },
        [&](const std::string&) { called = true; });
    // The owner stops: its deferred write will never run.
    pending_.WriteDue();
    EXPECT_EQ(File().find(R"("corid": "a")"), std::string::npos) << "the removal is on disk";
    EXPECT_NE(File().find(R"("corid": "b")"), std::string::npos) << "and the request recorded with it";
    EXPECT_FALSE(called) << "its command is not sent at the stop";
    const std::string written = File();
    pending_.WriteDue();
    EXPECT_EQ(File(), written) << "nothing more to write";
}

TEST_F(PendingStoreTest, UpdatesReadyTogetherShareOneWriteAndTheirFollowUpsRunAfterItInOrder) {
    std::vector<std::string> ran;  // each follow-up: its name, the write's error, and what the file held
    // Builds a follow-up that records its name, whether it got an error and whether its own entry
    // was in the file when it ran, as in "b on disk" or "f failed". The name is captured by copy
    // because the parameter is gone when the store calls back. Checking exists first keeps a
    // missing file from being read.
    auto follow = [&](std::string name) {
        return [&, name](const std::string& err) {
            const bool on_disk = std::filesystem::exists(dir_ / "db/Requests/list.json") &&
                                 File().find(R"("corid": ")" + name + "\"") != std::string::npos;
            ran.push_back(name + (err.empty() ? "" : " failed") + (on_disk ? " on disk" : ""));
        };
    };
    auto add = [](std::string corid) {
        return [corid](AllRequests& all) {
            Append(all.CmdLockSet, CmdLockSetEntry{{corid, 1, 1}, "7_0", true});
            return true;
        };
    };
    pending_.Update(add("a"), follow("a"));
    pending_.Defer([](AllRequests& all) { return RemoveIf(all.CmdLockSet, [](const auto& e) { return e.corid == "a"; }) == 1; });
    pending_.Update(add("b"), follow("b"));
    pending_.Update([](AllRequests&) { return false; }, follow("c"));  // no change, still after the others
    pending_.Update(add("d"), follow("d"));
    EXPECT_TRUE(ran.empty()) << "nothing follows before the write";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "db/Requests/list.json"));
    EXPECT_EQ(LockSets(pending_.Snapshot()), (std::vector<std::string>{"b", "d"})) << "in memory at once";
    ASSERT_EQ(deferred_.size(), 1u) << "one write for the round";
    deferred_[0]();
    // The one write happens after all five changes, when memory holds b and d. So a, removed
    // meanwhile, and c, which added nothing, are recorded without "on disk", yet both keep their
    // place in the order.
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b on disk", "c", "d on disk"}));

    // With nothing waiting, a change that changes nothing goes on at once.
    ran.clear();
    pending_.Update([](AllRequests&) { return false; }, follow("e"));
    EXPECT_EQ(ran, std::vector<std::string>{"e"});
    EXPECT_EQ(deferred_.size(), 1u);

    // A failed write: every follow-up of its round still runs, in order, and learns of the failure.
    ran.clear();
    std::filesystem::remove(dir_ / "db/Requests/list.json");
    std::filesystem::create_directory(dir_ / "db/Requests/list.json.tmp");  // the temporary file's name is taken
    test::LogCapture log;
    pending_.Update(add("f"), follow("f"));
    pending_.Defer(add("g"));
    pending_.Update(add("h"), follow("h"));
    ASSERT_EQ(deferred_.size(), 2u);
    deferred_[1]();
    EXPECT_EQ(ran, (std::vector<std::string>{"f failed", "h failed"}));

    // A write made at once meanwhile serves the waiting follow-ups, and its failure reaches them too.
    ran.clear();
    pending_.Update(add("i"), follow("i"));
    EXPECT_NE(pending_.Update([](AllRequests&) { return false; }), "");
    // Clears the way before the queued function runs. A second write would now succeed and create
    // the file, so "i failed" and the missing file together show that i got the result of the
    // write Update made.
    std::filesystem::remove(dir_ / "db/Requests/list.json.tmp");
    ASSERT_EQ(deferred_.size(), 3u);
    deferred_[2]();
    EXPECT_EQ(ran, std::vector<std::string>{"i failed"});
    // Nothing due any more: no second write, and a later removal alone is logged when its write fails.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "db/Requests/list.json"));
    std::filesystem::create_directory(dir_ / "db/Requests/list.json.tmp");
    // Earlier failures may have logged the same name, so only a rise in the count proves anything.
    // A Defer has no follow-up to take the error, which leaves the log.
    const std::size_t errors_before = log.Count("list.json.tmp");
    pending_.Defer([](AllRequests& all) { return RemoveIf(all.CmdLockSet, [](const auto& e) { return e.corid == "i"; }) == 1; });
    ASSERT_EQ(deferred_.size(), 4u);
    deferred_[3]();
    EXPECT_GT(log.Count("list.json.tmp"), errors_before);
}

TEST_F(PendingStoreTest, AListHoldsAtMostAThousandEntriesTheOldestLeavingFirst) {
    test::LogCapture log;
    // g-0 to g-1000 are 1001 entries, one over the limit. Only the last update has to drop
    // something, and that is g-0, hence the single log message.
    for (int i = 0; i < 1001; ++i)
        ASSERT_EQ(pending_.Update([i](AllRequests& all) {
                      Append(all.CmdLockGet, CmdLockGetEntry{{"g-" + std::to_string(i), 1, 1}, "7_0"});
                      return true;
                  }),
                  "");
    const AllRequests all = pending_.Snapshot();
    ASSERT_EQ(all.CmdLockGet->size(), 1000u);
    EXPECT_EQ(all.CmdLockGet->front().corid, "g-1");
    EXPECT_EQ(all.CmdLockGet->back().corid, "g-1000");
    EXPECT_EQ(log.Count("Dropped the oldest 1 pending CmdLockGet request(s): at most 1000 wait in one list"), 1u);
}

TEST_F(PendingStoreTest, ADamagedFileIsMovedAsideAtTheStartAndTheListsStartEmpty) {
    WriteText(dir_ / "db/Requests/list.json", R"({"CmdLockSet":[{"corid":)");
    EXPECT_FALSE(pending_.Snapshot().CmdLockSet);
    bool moved = false;
    for (const auto& f : std::filesystem::directory_iterator(dir_ / "db/Requests"))
        moved = moved || f.path().filename().string().rfind("list.json.corrupt-", 0) == 0;
    EXPECT_TRUE(moved);
}

TEST_F(PendingStoreTest, AnUnreadableFileIsLeftAloneWhileTheRequestsLiveInMemoryUntilItCanBeRead) {
    const auto file = dir_ / "db/Requests/list.json";
    // Reading a directory as a file fails, which is not the same as damaged text. The inner
    // directory is a marker that would be gone if the store had replaced or emptied its parent.
    std::filesystem::create_directories(file + "/inside");  // a directory in the file's place
    test::LogCapture log;
    auto add = [](std::string corid) {
        return [corid](AllRequests& all) {
            Append(all.CmdLockSet, CmdLockSetEntry{{corid, 1, 1}, "7_0", true});
            return true;
        };
    };
    std::vector<std::string> errors;
    auto note = [&](const std::string& err) { errors.push_back(err); };

    pending_.Update(add("a"), note);
    pending_.Update(add("b"), note);
    EXPECT_EQ(LockSets(pending_.Snapshot()), (std::vector<std::string>{"a", "b"})) << "in memory at once";
    ASSERT_EQ(deferred_.size(), 1u);
    deferred_[0]();
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors) EXPECT_NE(e.find("not written, the requests are kept in memory"), std::string::npos) << e;
    EXPECT_NE(pending_.Update(add("c")), "");
    pending_.Defer([](AllRequests& all) { return RemoveIf(all.CmdLockSet, [](const auto& e) { return e.corid == "a"; }) == 1; });
    deferred_.back()();
    EXPECT_EQ(LockSets(pending_.Snapshot()), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(std::filesystem::exists(file + "/inside")) << "never written over";

    // Once the file can be read, its requests join those in memory, ahead of them, and the next
    // change writes them all.
    std::filesystem::remove_all(file);
    WriteText(file, R"({"CmdLockSet":[{"corid":"old","timeout":1,"timestamp":1,"address":"7_0","lockState":true}]})");
    // No call on the store lies between the repair and this one, so Update itself must try the
    // read again. The result is old from the file, then b and c from memory, then d; a, removed
    // while the file was unreadable, stays gone.
    ASSERT_EQ(pending_.Update(add("d")), "");
    EXPECT_EQ(LockSets(pending_.Snapshot()), (std::vector<std::string>{"old", "b", "c", "d"}));
    AllRequests back;
    ASSERT_TRUE(ReadRequests(db_, &back).ok());
    EXPECT_EQ(LockSets(back), (std::vector<std::string>{"old", "b", "c", "d"}));
}

TEST_F(PendingStoreTest, AFileThatCannotBeWrittenKeepsTheRequestsInMemoryAndTheNextChangeWritesThemAll) {
    const auto file = dir_ / "db/Requests/list.json";
    // This first write also creates db/Requests, which create_directory below needs, as it makes
    // only the last level of a path.
    ASSERT_EQ(pending_.Update([](AllRequests& all) {
                  Append(all.CmdLockGet, CmdLockGetEntry{{"a", 1, 1}, "7_0"});
                  return true;
              }),
              "");
    std::filesystem::create_directory(dir_ / "db/Requests/list.json.tmp");  // the temporary file's name is taken
    // The change is not rolled back when the write fails: the caller gets an error although b is
    // now pending in memory.
    EXPECT_NE(pending_.Update([](AllRequests& all) {
                  Append(all.CmdLockGet, CmdLockGetEntry{{"b", 1, 1}, "7_0"});
                  return true;
              }),
              "");
    EXPECT_EQ(pending_.Snapshot().CmdLockGet->size(), 2u);
    std::filesystem::remove(dir_ / "db/Requests/list.json.tmp");
    ASSERT_EQ(pending_.Update([](AllRequests& all) {
                  Append(all.CmdLockGet, CmdLockGetEntry{{"c", 1, 1}, "7_0"});
                  return true;
              }),
              "");
    AllRequests back;
    ASSERT_TRUE(ReadRequests(db_, &back).ok());
    ASSERT_TRUE(back.CmdLockGet);
    EXPECT_EQ(back.CmdLockGet->size(), 3u);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST(PendingStore, ADamagedFileThatCannotBeMovedAsideIsNeverWrittenOver) {
    // A path the file itself fits in but its moved-aside name does not, so the rename fails with
    // the file still readable and damaged.
    TempDir tmp;
    const std::string tail = "/db/Requests/list.json";
    std::string root = tmp.path();
    while (root.size() + tail.size() + 200 < PATH_MAX - 20) root += "/" + std::string(199, 'd');
    // Fills the path up to exactly PATH_MAX - 20 characters for the file. The loop leaves at most
    // 200 to fill, so this last name has at most 199 and stays within the usual limit of 255 for
    // one name. A ".tmp" ending adds only 4 and still fits, so the path's length alone would not
    // stop a write over the damaged file; the store has to refuse it.
    root += "/" + std::string(PATH_MAX - 20 - root.size() - tail.size() - 1, 'e');
    const std::string file = root + tail;
    ASSERT_LT(file.size(), static_cast<std::size_t>(PATH_MAX));
    std::filesystem::create_directories(root + "/db/Requests");
    const std::string damaged = R"({"CmdLockSet":[{"corid":)";
    WriteText(file, damaged);

    test::LogCapture log;
    DocumentStore db(root + "/db");
    PendingStore pending(db, [](std::function<void()> write) { write(); });
    EXPECT_NE(pending.Update([](AllRequests& all) {
                  Append(all.CmdLockSet, CmdLockSetEntry{{"a", 1, 1}, "7_0", true});
                  return true;
              }),
              "");
    ASSERT_TRUE(pending.Snapshot().CmdLockSet);
    EXPECT_EQ(pending.Snapshot().CmdLockSet->size(), 1u) << "kept in memory";
    EXPECT_EQ(ReadText(file), damaged);
    EXPECT_GT(log.Count("the file is left as it is"), 0u);
}

}  // namespace
}  // namespace lokmar::store
