/*
 * Exercises a store that keeps JSON documents as files named by collection and resource. Write
 * puts a new file in the place of the old one, Read sorts its failures into kinds, and Update
 * reads, hands the value to a callback and writes what that returns. The tests follow what Update
 * does with each kind: a missing file starts from null, an undecodable one is first moved aside,
 * and an unreadable one is left alone while the skipped write is reported. They also check file
 * modes, leftover files, log lines and, with many threads, that no entry is lost. Each test has a
 * directory of its own.
 */
#include "store/document_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "test_support.h"

namespace lokmar::store {
namespace {

using test::ModeOf;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// Sorted because readdir promises no order. Other names that begin with a dot are kept, so stray
// files show up. A directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Log lines written at error level while it lives.
class ErrorLines {
public:
    // The callback can run on whichever thread logs, so it takes the lock before touching the
    // list.
    ErrorLines()
        : sink_([this](logx::Level level, const std::string& msg) {
              std::lock_guard l(mu_);
              if (level == logx::Level::Error) lines_.push_back(msg);
          }) {}
    // Returns a copy made under the lock, so the caller can walk it while more lines arrive.
    std::vector<std::string> Lines() const {
        std::lock_guard l(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    // Declared last, so it is built after the mutex and the list and destroyed before them. In
    // another order the callback could reach members that do not exist yet or any more.
    logx::ScopedSink sink_;
};

// Directory modes are checked against a known umask.
class UmaskGuard {
public:
    // umask returns the previous value while setting the new one. With 022 a directory asked for
    // with 0777 ends up as 0755, whatever the environment had set. The mask belongs to the whole
    // process, so the destructor has to put it back.
    UmaskGuard() : old_(umask(022)) {}
    ~UmaskGuard() { umask(old_); }

private:
    mode_t old_;
};

TEST(DocumentStore, OpenCleansThePathAndCreatesItWithParents) {
    TempDir dir;
    UmaskGuard um;
    // The doubled slash, the "." and the trailing slash must all be gone from Root().
    DocumentStore db(dir.path() + "//data/./db/");
    EXPECT_EQ(db.OpenError(), "");
    EXPECT_EQ(db.Root(), dir / "data/db");
    EXPECT_EQ(ModeOf(dir / "data"), 0755u);
    EXPECT_EQ(ModeOf(dir / "data/db"), 0755u);

    WriteText(dir / "plain", "x");
    // The parent is a regular file, so no directory can be made below it, not even by root. The
    // constructor does not throw; the error is kept in OpenError, and later writes fail as well.
    DocumentStore blocked(dir / "plain/db");
    EXPECT_NE(blocked.OpenError(), "");
    EXPECT_NE(blocked.Write("Requests", "list", Json::object()), "");
}

TEST(DocumentStore, EmptyNamesAreRefused) {
    TempDir dir;
    DocumentStore db(dir.path());
    const std::string no_collection = "Missing collection - no place to save record!";
    const std::string no_resource = "Missing resource - unable to save record (no name)!";
    bool called = false;
    // Sets a flag to show that a refused Update does not get as far as its callback.
    const auto change = [&](const Json&) -> std::optional<Json> {
        called = true;
        return Json::object();
    };
    Json out;
    EXPECT_EQ(db.Write("", "list", Json::object()), no_collection);
    EXPECT_EQ(db.Write("Requests", "", Json::object()), no_resource);
    EXPECT_EQ(db.Read("", "list", &out).error, no_collection);
    EXPECT_EQ(db.Read("Requests", "", &out).error, no_resource);
    EXPECT_FALSE(db.Read("Requests", "", &out).ok());
    EXPECT_EQ(db.Update("", "list", change), no_collection);
    EXPECT_EQ(db.Update("Requests", "", change), no_resource);
    EXPECT_FALSE(called);
    // The names are checked before anything is created, so not even a collection directory is left
    // behind.
    EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(DocumentStore, WriteReplacesTheFileWholeTabIndentedAndOwnerOnly) {
    // Both durability levels must give the same visible result, so the whole test runs once for
    // each.
    for (const Durability durability : {Durability::kDurable, Durability::kAtomic}) {
        SCOPED_TRACE(durability == Durability::kDurable ? "durable" : "atomic");
        TempDir dir;
        UmaskGuard um;
        DocumentStore db(dir / "db");
        // Left-overs of an older run: a wider file and a stale temporary file.
        WriteText(dir / "db/Requests/list.json", "{\"old\": \"content that is longer than the new one\"}");
        WriteText(dir / "db/Requests/list.json.tmp", "half a docum");
        // The modes are set on purpose to be wider than 0600. A write that reused either file
        // without narrowing its mode would fail the check for 0600 below.
        chmod((dir / "db/Requests/list.json").c_str(), 0644);
        chmod((dir / "db/Requests/list.json.tmp").c_str(), 0666);
        // Whoever still holds the old file keeps reading it whole: it is replaced, never written into.
        ASSERT_EQ(link((dir / "db/Requests/list.json").c_str(), (dir / "old-list").c_str()), 0);

        Json v = Json::object();
        // b goes in before a, so sorted output would differ from the expected text and from the
        // order compared after reading back.
        v["b"] = 1;
        v["a"] = Json::array({true, Json::object()});
        v["s"] = "x<y";
        ASSERT_EQ(db.Write("Requests", "list", v, durability), "");
        EXPECT_EQ(ReadText(dir / "db/Requests/list.json"),
                  "{\n\t\"b\": 1,\n\t\"a\": [\n\t\ttrue,\n\t\t{}\n\t],\n\t\"s\": \"x\\u003cy\"\n}");
        EXPECT_EQ(ModeOf(dir / "db/Requests/list.json"), 0600u);
        // The stale temporary file must be gone as well, used up by the write.
        EXPECT_EQ(Entries(dir / "db/Requests"), std::vector<std::string>{"list.json"});
        // The hard link still names the old file. Writing into that file would have changed this
        // text, while renaming a new one over it does not.
        EXPECT_EQ(ReadText(dir / "old-list"), "{\"old\": \"content that is longer than the new one\"}");

        Json back;
        ASSERT_TRUE(db.Read("Requests", "list", &back).ok());
        EXPECT_EQ(back.dump(), v.dump());  // key order kept

        // A collection that does not exist yet is created by the write.
        ASSERT_EQ(db.Write("Other", "system", Json::array(), durability), "");
        EXPECT_EQ(ModeOf(dir / "db/Other"), 0755u);
        EXPECT_EQ(ModeOf(dir / "db/Other/system.json"), 0600u);
        EXPECT_EQ(ReadText(dir / "db/Other/system.json"), "[]");
        EXPECT_EQ(Entries(dir / "db/Other"), std::vector<std::string>{"system.json"});
        // And made again when it went away after an earlier write.
        std::filesystem::remove_all(dir / "db/Other");
        // A store that remembered the directory from the earlier write and did not check again
        // would fail here.
        ASSERT_EQ(db.Write("Other", "system", Json::array(), durability), "");
        EXPECT_EQ(ReadText(dir / "db/Other/system.json"), "[]");
    }
}

TEST(DocumentStore, ReadTellsMissingUnreadableAndMalformedApart) {
    struct Case {
        const char* name;
        // Gets the path of the collection directory, which exists by then, and puts in place
        // whatever the case needs.
        std::function<void(const std::string& collection_dir)> setup;
        ReadStatus::Kind want;
    };
    const Case cases[] = {
        {"no file", [](const std::string&) {}, ReadStatus::NotFound},
        {"only the bare name", [](const std::string& c) { WriteText(c + "/list", "{}"); }, ReadStatus::NotFound},
        {"truncated", [](const std::string& c) { WriteText(c + "/list.json", "{\"a\":"); }, ReadStatus::Malformed},
        {"empty", [](const std::string& c) { WriteText(c + "/list.json", ""); }, ReadStatus::Malformed},
        {"a directory", [](const std::string& c) { mkdir((c + "/list.json").c_str(), 0755); }, ReadStatus::Unreadable},
        {"valid", [](const std::string& c) { WriteText(c + "/list.json", "{\"a\": 1}"); }, ReadStatus::Ok},
        // Whatever is put in the place of a file of ours: never read to its end, never waited on.
        {"a link to an endless device", [](const std::string& c) { symlink("/dev/zero", (c + "/list.json").c_str()); },
         ReadStatus::Unreadable},
        {"a FIFO", [](const std::string& c) { mkfifo((c + "/list.json").c_str(), 0600); }, ReadStatus::Unreadable},
        {"a link to a valid file",
         [](const std::string& c) {
             // The target holds valid JSON inside the same directory, so it is the link itself
             // that is refused and not what it leads to.
             WriteText(c + "/elsewhere.json", "{\"a\": 1}");
             symlink((c + "/elsewhere.json").c_str(), (c + "/list.json").c_str());
         },
         ReadStatus::Unreadable},
        {"larger than any list of ours",
         [](const std::string& c) {
             WriteText(c + "/list.json", "{\"a\": 1}");
             // Extends the file with zeros to one byte over 16 MiB, without writing that much
             // data.
             truncate((c + "/list.json").c_str(), 16 * 1024 * 1024 + 1);
         },
         ReadStatus::Unreadable},
        // Parse failures that the parser reports as other kinds of error.
        {"number too large", [](const std::string& c) { WriteText(c + "/list.json", "{\"a\": 1e400}"); },
         ReadStatus::Malformed},
        {"number too small", [](const std::string& c) { WriteText(c + "/list.json", "[-1e400]"); }, ReadStatus::Malformed},
        {"nested too deep",
         [](const std::string& c) {
             WriteText(c + "/list.json", "{\"a\": 1, \"b\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
         },
         ReadStatus::Malformed},
        {"nested just too deep",
         [](const std::string& c) {
             // The outer object counts as a level: 1 + 64 arrays makes 65, one more than is
             // accepted.
             WriteText(c + "/list.json", "{\"a\": 1, \"b\": " + std::string(64, '[') + std::string(64, ']') + "}");
         },
         ReadStatus::Malformed},
        {"nested deep but within bounds",
         [](const std::string& c) {
             // 1 + 63 makes 64 levels, the deepest nesting that still reads.
             WriteText(c + "/list.json", "{\"a\": 1, \"b\": " + std::string(63, '[') + std::string(63, ']') + "}");
         },
         ReadStatus::Ok},
    };
    for (const auto& c : cases) {
        TempDir dir;
        DocumentStore db(dir.path());
        mkdir((dir / "Requests").c_str(), 0755);
        c.setup(dir / "Requests");
        // A marker value that shows whether a failed read touched the output.
        Json out = "untouched";
        const ReadStatus st = db.Read("Requests", "list", &out);
        EXPECT_EQ(st.kind, c.want) << c.name << ": " << st.error;
        // Holds in both directions: a good read has no error text, and a failed one has some.
        EXPECT_EQ(st.ok(), st.error.empty()) << c.name;
        if (st.ok())
            EXPECT_EQ(out["a"], 1) << c.name;
        else
            EXPECT_EQ(out, "untouched") << c.name;
    }

    // The identity record is a few hundred bytes: a megabyte is far past anything of ours.
    {
        TempDir dir;
        DocumentStore db(dir.path());
        WriteText(dir / "Requests/system.json", "{\"a\": 1}");
        // One byte over 1 MiB is refused for "system", although "list" may be larger. The padding
        // of zeros would not parse either, so getting Unreadable and not Malformed shows that the
        // size is checked before the content.
        ASSERT_EQ(truncate((dir / "Requests/system.json").c_str(), 1024 * 1024 + 1), 0);
        Json out;
        EXPECT_EQ(db.Read("Requests", "system", &out).kind, ReadStatus::Unreadable);
    }

    // The parser's message would quote the text it stopped at.
    TempDir dir;
    DocumentStore db(dir.path());
    // Cut off in the middle of a string value, where a quoted excerpt would carry the key into the
    // error text.
    WriteText(dir / "Requests/system.json", "{\"security_key\": \"s3cr3t-key");
    Json out;
    const ReadStatus st = db.Read("Requests", "system", &out);
    EXPECT_EQ(st.kind, ReadStatus::Malformed);
    EXPECT_EQ(st.error.find("s3cr3t"), std::string::npos) << st.error;
}

TEST(DocumentStore, UpdateOnAMissingFileLogsAndStartsFromNull) {
    TempDir dir;
    DocumentStore db(dir.path());
    ErrorLines errors;
    std::vector<Json> seen;
    const auto record = [&](std::optional<Json> next) {
        // Takes next by value because the returned lambda outlives the parameter; seen is shared
        // by reference so that all three updates add to the same list.
        return [&, next](const Json& current) {
            seen.push_back(current);
            return next;
        };
    };
    // A callback that returns nullopt asks for no write, and Update counts that as success.
    EXPECT_EQ(db.Update("Requests", "list", record(std::nullopt)), "");
    EXPECT_NE(access((dir / "Requests/list.json").c_str(), F_OK), 0) << "nothing to write, nothing written";
    EXPECT_EQ(db.Update("Requests", "list", record(Json::array({1}))), "");
    EXPECT_EQ(db.Update("Requests", "list", record(Json::array({1, 2}))), "");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].is_null());
    // The first update wrote nothing, so the second still finds no file and gets null. The third
    // gets the [1] that the second one stored.
    EXPECT_TRUE(seen[1].is_null());
    EXPECT_EQ(seen[2], Json::array({1}));
    EXPECT_EQ(ReadText(dir / "Requests/list.json"), "[\n\t1,\n\t2\n]");
    EXPECT_EQ(errors.Lines().size(), 2u) << "one line for each read that found no file";
}

TEST(DocumentStore, UpdateMovesAnUndecodableFileAsideAndGoesOn) {
    TempDir dir;
    DocumentStore db(dir.path());
    ErrorLines errors;
    // Broken off inside the key's value, so it cannot be parsed, and it holds text that must not
    // reach the log.
    const std::string bad = "{\"security_key\": \"s3cr3t";
    WriteText(dir / "Requests/system.json", bad);
    // Not null to begin with, so a later null shows that the callback ran and was given null.
    Json seen = "unset";
    const auto put = [&](Json next) {
        return [&, next](const Json& current) -> std::optional<Json> {
            seen = current;
            return next;
        };
    };
    ASSERT_EQ(db.Update("Requests", "system", put(Json::object({{"n", 1}}))), "");
    EXPECT_TRUE(seen.is_null());
    EXPECT_EQ(ReadText(dir / "Requests/system.json"), "{\n\t\"n\": 1\n}");

    // A file that parses but that the caller cannot use is treated the same way.
    const auto refuse = [](const Json& stored) { return stored.contains("n") ? "unusable" : ""; };
    // The file now holds n, so the decoder returns a reason. A non-empty string from it means the
    // content is of no use, even though the JSON is valid.
    ASSERT_EQ(db.Update("Requests", "system", put(Json::object({{"m", 2}})), refuse), "");
    EXPECT_TRUE(seen.is_null());
    EXPECT_EQ(ReadText(dir / "Requests/system.json"), "{\n\t\"m\": 2\n}");

    std::vector<std::string> aside_files;
    for (const auto& f : Entries(dir / "Requests"))
        if (f != "system.json") aside_files.push_back(f);
    ASSERT_EQ(aside_files.size(), 2u);
    // The time is written with dashes instead of colons, down to the millisecond. The optional
    // number at the end allows for two files moved aside within the same millisecond.
    const std::regex aside(R"(system\.json\.corrupt-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}(-\d+)?)");
    std::vector<std::string> kept;
    for (const auto& f : aside_files) {
        EXPECT_TRUE(std::regex_match(f, aside)) << f;
        kept.push_back(ReadText(dir / "Requests/" + f));
    }
    // Each earlier content survives in a file of its own.
    std::sort(kept.begin(), kept.end());
    // In sorted order the reformatted document comes first, since a newline sorts before a quote.
    EXPECT_EQ(kept, (std::vector<std::string>{"{\n\t\"n\": 1\n}", bad}));

    const auto lines = errors.Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        // The log line must name the file that was set aside, so that it can be found, but quote
        // nothing from it.
        EXPECT_NE(line.find("corrupt-"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    }
}

TEST(DocumentStore, UpdateMovesAsideEveryKindOfUndecodableFile) {
    // A value where the caller expects another type makes the library throw while decoding.
    const auto want_string = [](const Json& stored) -> std::string {
        (void)stored.at("key").get<std::string>();
        // Reached when "key" is present and a string; an empty result means the content is usable.
        // With {"key": 5} or without the key, the line above throws instead of returning a reason.
        return "";
    };
    struct Case {
        const char* name;
        std::string text;
        DocumentStore::Decode decode;
    };
    // Cases without a decoder fail in the parser, and the two with want_string parse well but
    // throw in the decoder. All must end the same way.
    const Case cases[] = {
        {"1e400", R"({"key": 1e400})", nullptr},
        {"-1e400", R"({"key": -1e400})", nullptr},
        {"number for a string", R"({"key": 5})", want_string},
        {"missing member", R"({"other": "x"})", want_string},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), nullptr},
        {"truncated", R"({"key": "va)", nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        DocumentStore db(dir.path());
        ErrorLines errors;
        WriteText(dir / "Requests/system.json", tc.text);
        Json seen = "unset";
        std::string err = "unset";
        // Exceptions from the parser or the decoder have to be caught inside Update. The callback
        // then starts from null, as for a missing file.
        EXPECT_NO_THROW(err = db.Update(
                            "Requests", "system",
                            [&](const Json& current) -> std::optional<Json> {
                                seen = current;
                                return Json::object({{"key", "new"}});
                            },
                            tc.decode));
        EXPECT_EQ(err, "");
        EXPECT_TRUE(seen.is_null());
        EXPECT_EQ(ReadText(dir / "Requests/system.json"), "{\n\t\"key\": \"new\"\n}");
        const auto files = Entries(dir / "Requests");
        ASSERT_EQ(files.size(), 2u);
        // Entries sorts its list, and a name comes before a longer one that begins with it, so the
        // live file is first and the one set aside second.
        EXPECT_EQ(files[0], "system.json");
        EXPECT_EQ(files[1].rfind("system.json.corrupt-", 0), 0u) << files[1];
        // The old bytes must survive unchanged, because the new document has already taken their
        // place under the original name.
        EXPECT_EQ(ReadText(dir / "Requests/" + files[1]), tc.text);
        ASSERT_EQ(errors.Lines().size(), 1u);
        EXPECT_NE(errors.Lines()[0].find("corrupt-"), std::string::npos);
    }
}

TEST(DocumentStore, AFailedWriteLeavesTheOldDocumentWhole) {
    TempDir dir;
    DocumentStore db(dir.path());
    ASSERT_EQ(db.Write("Requests", "system", Json::object({{"id", "old"}})), "");
    const std::string old = ReadText(dir / "Requests/system.json");
    // The temporary file cannot be made: its name is taken by a directory.
    mkdir((dir / "Requests/system.json.tmp").c_str(), 0755);
    // The write fails before anything is renamed, so the live document still has its old content
    // and mode.
    EXPECT_NE(db.Write("Requests", "system", Json::object({{"id", "new"}})), "");
    EXPECT_EQ(ReadText(dir / "Requests/system.json"), old);
    EXPECT_EQ(ModeOf(dir / "Requests/system.json"), 0600u);
}

TEST(DocumentStore, UpdateNeverOverwritesAFileItCannotRead) {
    TempDir dir;
    DocumentStore db(dir.path());
    ErrorLines errors;
    const std::string c = dir / "Requests";
    mkdir(c.c_str(), 0755);
    // Ways a file can exist and still not be read, even by root: a directory in its place, and a
    // link that resolves to nothing readable (a rename would silently replace the link).
    mkdir((c + "/list.json").c_str(), 0755);
    // A witness inside the directory: if the update removed or replaced list.json, this file would
    // be gone.
    WriteText(c + "/list.json/inside", "keep");
    // The link points to its own name, so following it can only end in an error, for root as well.
    ASSERT_EQ(symlink("system.json", (c + "/system.json").c_str()), 0);
    std::vector<std::string> resources = {"list", "system"};
    if (geteuid() != 0) {  // root reads any file, whatever its mode
        WriteText(c + "/other.json", "{\"keep\": true}");
        chmod((c + "/other.json").c_str(), 0);
        resources.push_back("other");
    }

    for (const auto& resource : resources) {
        bool called = false;
        const std::string err = db.Update("Requests", resource, [&](const Json& current) -> std::optional<Json> {
            called = true;
            // The callback gets null just as for a missing file, so the returned error is what
            // tells the caller that its change was not stored.
            EXPECT_TRUE(current.is_null());
            return Json::object({{"new", 1}});
        });
        EXPECT_TRUE(called) << resource << ": the caller still decides what to send";
        EXPECT_NE(err, "") << resource << ": the skipped write is reported";
    }
    EXPECT_EQ(Entries(c + "/list.json"), std::vector<std::string>{"inside"});
    EXPECT_EQ(ReadText(c + "/list.json/inside"), "keep");
    struct stat st {};
    // lstat looks at the link itself; stat would follow the loop and fail.
    ASSERT_EQ(lstat((c + "/system.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    if (geteuid() != 0) {
        // The mode was 0, so it is opened up again before the content can be compared.
        chmod((c + "/other.json").c_str(), 0600);
        EXPECT_EQ(ReadText(c + "/other.json"), "{\"keep\": true}");
    }
    // One error line for each resource, two as root and three otherwise.
    EXPECT_EQ(errors.Lines().size(), resources.size());
    for (const auto& f : Entries(c)) {
        // A file that cannot be read may still be good, so it must not be moved aside as an
        // undecodable one is.
        EXPECT_EQ(f.find("corrupt"), std::string::npos) << f;
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    }
}

TEST(DocumentStore, ConcurrentUpdatesLoseNoEntryAndReadersSeeWholeFiles) {
    for (const Durability durability : {Durability::kDurable, Durability::kAtomic}) {
        SCOPED_TRACE(durability == Durability::kDurable ? "durable" : "atomic");
        TempDir dir;
        DocumentStore db(dir.path());
        // Makes 8 * 25 = 200 updates of one document, enough for the threads to overlap.
        constexpr int kThreads = 8, kEach = 25;
        std::atomic<bool> done{false};
        std::atomic<int> bad_reads{0};
        std::thread reader([&] {
            bool seen = false;  // once there, the file never goes missing
            while (!done) {
                Json v;
                const ReadStatus st = db.Read("Requests", "list", &v);
                // A missing file is fine until the first good read. After that, any status other
                // than Ok means a reader caught the file while it was being replaced.
                if (st.kind != ReadStatus::Ok && (st.kind != ReadStatus::NotFound || seen)) ++bad_reads;
                seen = seen || st.ok();
            }
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const std::string err = db.Update("Requests", "list", [&](const Json& current) -> std::optional<Json> {
                        // The first update to run finds no file and gets null. The others must
                        // build on the stored list, or they would drop what other threads have
                        // added.
                        Json next = current.is_null() ? Json::array() : current;
                        next.push_back(Json::array({t, i}));
                        return next;
                    }, nullptr, durability);
                    EXPECT_EQ(err, "");
                }
            });
        }
        for (auto& w : writers) w.join();
        // Set after all writers have joined, so the reader keeps reading for as long as documents
        // are being replaced.
        done = true;
        reader.join();
        EXPECT_EQ(bad_reads, 0);

        Json all;
        ASSERT_TRUE(db.Read("Requests", "list", &all).ok());
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
        // Holds the next index expected from each thread. The threads mix freely, but the entries
        // of one must appear in order: if [3,1] were lost, [3,2] would arrive while next_of[3] is
        // still 1.
        std::vector<int> next_of(kThreads, 0);
        for (const auto& e : all) {
            const int t = e[0], i = e[1];
            EXPECT_EQ(i, next_of[t]) << "thread " << t << " entries out of order or lost";
            next_of[t] = i + 1;
        }
    }
}

}  // namespace
}  // namespace lokmar::store
