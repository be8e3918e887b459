/*
 * Tests how the pending request lists and the system record become JSON files and come back.
 * AllRequests reaches text by two routes, ToText directly and ToJson through json::Indented, and
 * both must give the same bytes. FromJson takes a value whole or leaves the record as it was.
 * UpdateRequests and UpdateSystem hand the stored record to a function and write what it leaves
 * there. Two helpers are tested without files: SweepDue, which decides when an entry has waited
 * long enough, and EntryKey, which tells entries apart by their stored fields.
 */
#include "store/records.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "store_fixtures.h"
#include "test_support.h"
#include "util/json_write.h"

namespace lokmar::store {
namespace {

using test::kListFile;
using test::ReadText;
using test::TempDir;
using test::WriteText;

TEST(Records, WrittenFilesKeepFieldOrderTabsAndNoPin) {
    TempDir dir;
    DocumentStore db(dir / "db");
    ASSERT_EQ(UpdateRequests(db,
                             [](AllRequests& all) {
                                 GetAllDevicesEntry dev;
                                 dev.corid = "d-1";
                                 dev.timeout = 5000;
                                 dev.timestamp = 1700000000;
                                 dev.parameters.device_type = "lock";
                                 Append(all.GetAllDevices, dev);
                                 // The inner braces fill the part shared by the entry types, in
                                 // the order corid, timeout, timestamp; the entry's own fields
                                 // follow. Timeouts are in milliseconds and timestamps in seconds.
                                 Append(all.CmdLockSet, CmdLockSetEntry{{"c-1", 30000, 1700000001}, "7_0", true});
                                 Append(all.CmdUsercodeSet,
                                        CmdUsercodeSetEntry{{"u-1", 30000, 1700000002}, "7_0", 4, "4321", "enabled"});
                                 Append(all.CmdUsercodeGet, CmdUsercodeGetEntry{{"g-1", -1, 1700000003}, "12_1", INT64_MAX});
                                 Append(all.CmdUsercodeClear, CmdUsercodeClearEntry{{"x-1", 1, 2}, "7_0", 1});
                                 // Removing the last entry leaves the list present but empty, so
                                 // it is written as [] and not as null. On a list that was never
                                 // filled, as below, RemoveIf simply returns 0.
                                 EXPECT_EQ(RemoveIf(all.CmdUsercodeClear, [](const auto&) { return true; }), 1u);
                                 EXPECT_EQ(RemoveIf(all.CmdLockGet, [](const auto&) { return true; }), 0u);
                                 return true;
                             }),
              "");
    EXPECT_EQ(ReadText(dir / "db/Requests/list.json"), kListFile);

    AllRequests back;
    ASSERT_TRUE(ReadRequests(db, &back).ok());
    EXPECT_EQ(json::Indented(back.ToJson(), "\t"), kListFile);
    EXPECT_EQ(back.ToText(), kListFile);
    ASSERT_TRUE(back.CmdUsercodeSet && back.CmdUsercodeSet->size() == 1);
    EXPECT_EQ((*back.CmdUsercodeSet)[0].pin, "");

    ASSERT_EQ(UpdateSystem(db,
                           [](SystemRecord& s) {
                               // Positional, in the order of the file: address, id, security_key,
                               // mac, hubid, siteid. The two empty texts are still written, as "",
                               // and not left out.
                               s = {"", "", "key", "aa:bb", "hub-1", "site-1"};
                               return true;
                           }),
              "");
    // Each writer changes its own field; the others keep what was stored.
    ASSERT_EQ(UpdateSystem(db,
                           [](SystemRecord& s) {
                               s.Mac = "cc:dd";
                               return true;
                           }),
              "");
    EXPECT_EQ(ReadText(dir / "db/Requests/system.json"),
              "{\n\t\"address\": \"\",\n\t\"id\": \"\",\n\t\"security_key\": \"key\",\n\t\"mac\": \"cc:dd\",\n"
              "\t\"hubid\": \"hub-1\",\n\t\"siteid\": \"site-1\"\n}");
}

TEST(Records, TheFileTextWrittenStraightFromTheRecordsIsTheValuesIndentedForm) {
    AllRequests none;
    AllRequests all;
    all.GetAllDevices.emplace();  // emptied, written []
    GetAllDevicesEntry dev;
    dev.corid = "d\"1\\<&>";
    // Bytes on which two escaping routines could differ: a line feed, a control byte, 0xff, which
    // is never valid in UTF-8, and E2 80 A8, which is U+2028, a line separator that some writers
    // escape.
    dev.parameters.device_type = "lock\n\x01\xff\xe2\x80\xa8";
    Append(all.GetAllDevices, dev);
    Append(all.CmdLockSet, CmdLockSetEntry{{"c-1", INT64_MIN, INT64_MAX}, "7_0", true});
    Append(all.CmdLockSet, CmdLockSetEntry{{"", 0, -1}, "", false});
    Append(all.CmdLockGet, CmdLockGetEntry{{"g", 1, 2}, "\u00e9t\u00e9"});
    Append(all.CmdUsercodeSet, CmdUsercodeSetEntry{{"u-1", 30000, 1700000002}, "7_0", 4, "4321", "enabled"});
    all.CmdUsercodeGet.emplace();
    Append(all.CmdUsercodeClear, CmdUsercodeClearEntry{{"x-1", 1, 2}, "7_0", -3});
    all.CmdScheduleEntrySet = Json::parse(R"([{"userId":4,"extra":{"z":1.5,"a":[],"o":{}},"slot":-0.0,"t":"<"},null,[[]]])");
    all.CmdScheduleEntryGet = Json::array();
    // The record without any list is checked as well, since absent lists take a different path
    // from empty or filled ones.
    for (const AllRequests* r : {&none, &all}) EXPECT_EQ(r->ToText(), json::Indented(r->ToJson(), "\t"));
    EXPECT_EQ(all.ToText().find("4321"), std::string::npos) << "the PIN never reaches the file";
}

TEST(Records, NullAndEmptyListsSurviveARoundTrip) {
    TempDir dir;
    DocumentStore db(dir.path());
    // Covers the states a list can have in the file: empty, filled, null and not mentioned. Null
    // and not mentioned both read as an absent optional and are both written back as null, while
    // an empty list stays [] in each direction.
    WriteText(dir / "Requests/list.json",
              R"({"CmdLockGet": [], "CmdLockSet": [{"corid":"a","lockState":true},{"corid":"b"}], "CmdUsercodeGet": null})");
    AllRequests read;
    ASSERT_TRUE(ReadRequests(db, &read).ok());
    EXPECT_TRUE(read.CmdLockGet.has_value());
    EXPECT_TRUE(read.CmdLockGet->empty());
    EXPECT_FALSE(read.CmdUsercodeGet.has_value());
    EXPECT_FALSE(read.GetAllDevices.has_value()) << "an absent list is never filled";
    ASSERT_EQ(read.CmdLockSet->size(), 2u);
    EXPECT_TRUE((*read.CmdLockSet)[0].lockState);
    // The second entry has no lockState, and a missing field takes its default instead of failing
    // the decode.
    EXPECT_FALSE((*read.CmdLockSet)[1].lockState);

    ASSERT_EQ(UpdateRequests(db,
                             [](AllRequests& all) {
                                 RemoveIf(all.CmdLockSet, [](const CmdLockSetEntry&) { return true; });
                                 return true;
                             }),
              "");
    const Json written = Json::parse(ReadText(dir / "Requests/list.json"));
    EXPECT_EQ(written["CmdLockSet"], Json::array());
    EXPECT_EQ(written["CmdLockGet"], Json::array());
    EXPECT_TRUE(written["CmdUsercodeGet"].is_null());
    EXPECT_TRUE(written["GetAllDevices"].is_null());
}

TEST(Records, UnknownKeysAreDroppedAndScheduleListsCarriedThrough) {
    TempDir dir;
    DocumentStore db(dir.path());
    const std::string schedule_set =
        R"([{"userId":4,"corid":"s-1","startDate":"2023-11-14T22:13:20.5+01:00","extra":{"z":1,"a":[]},"slot":1.0}])";
    WriteText(dir / "Requests/list.json", R"({"Legacy": {"x": 1}, "CmdScheduleEntrySet": )" + schedule_set +
                                              R"(, "CmdScheduleEntryGet": [], "CmdLockGet": [{"corid":"g","note":"old","address":"7_0"}]})");
    ASSERT_EQ(UpdateRequests(db,
                             [](AllRequests& all) {
                                 Append(all.CmdLockGet, CmdLockGetEntry{{"h", 1, 2}, "8_0"});
                                 return true;
                             }),
              "");
    const Json written = Json::parse(ReadText(dir / "Requests/list.json"));
    EXPECT_FALSE(written.contains("Legacy"));
    // The unknown note is gone from entry g, and its missing timeout and timestamp are now written
    // out as 0. The new entry goes behind the one already stored.
    EXPECT_EQ(json::Compact(written["CmdLockGet"]),
              R"([{"corid":"g","timeout":0,"timestamp":0,"address":"7_0"},{"corid":"h","timeout":1,"timestamp":2,"address":"8_0"}])");
    // Schedule lists are not decoded into fields, so keys such as extra survive here. Only the
    // number's form changes: 1.0 is written as 1.
    EXPECT_EQ(json::Compact(written["CmdScheduleEntrySet"]),
              R"([{"userId":4,"corid":"s-1","startDate":"2023-11-14T22:13:20.5+01:00","extra":{"z":1,"a":[]},"slot":1}])");
    EXPECT_EQ(written["CmdScheduleEntryGet"], Json::array());
    EXPECT_TRUE(written["CmdScheduleEntryClear"].is_null());
}

// Numbers in carried schedule lists are written back in one form: a second pass through the file
// changes nothing. Negative zero once came back as the integer 0 and changed the file.
TEST(Records, CarriedNumbersKeepTheirWrittenFormThroughTheFile) {
    TempDir dir;
    DocumentStore db(dir.path());
    // Besides the plain -0.0, the list has -1e-400, which is too small for a double and so becomes
    // negative zero when parsed. The other values check that small, large and ordinary negative
    // numbers settle after one pass too.
    for (const char* carried : {R"([{"slot":-0.0}])", R"([-0.0,0.0,-0,0,-1e-400,1e-7,1.5e300,-2.5])"}) {
        WriteText(dir / "Requests/list.json", std::string(R"({"CmdScheduleEntrySet":)") + carried + "}");
        AllRequests first;
        ASSERT_TRUE(ReadRequests(db, &first).ok()) << carried;
        ASSERT_EQ(db.WriteText(kRequestsCollection, kListResource, first.ToText()), "");
        const std::string once = ReadText(dir / "Requests/list.json");
        AllRequests second;
        ASSERT_TRUE(ReadRequests(db, &second).ok()) << carried;
        EXPECT_EQ(second.ToText(), once) << carried;
        // None of the values may leave a signed zero. The search would also find a padded exponent
        // such as 1e-07, so 1e-7 must keep its short form; -2.5 does not match.
        EXPECT_EQ(once.find("-0"), std::string::npos) << once;
    }
}

TEST(Records, WrongTypesFailTheWholeDecode) {
    // Each text breaks one rule: a list or object of the wrong kind, a field of the wrong type, or
    // a number that does not fit. Slots are int64, so 1.5 fails for its fraction and
    // 18446744073709551615 for its size.
    const char* const bad_lists[] = {
        R"([])",
        R"({"CmdLockSet": {}})",
        R"({"CmdLockSet": [{"timeout": "30000"}]})",
        R"({"CmdLockSet": [{"lockState": "true"}]})",
        R"({"CmdLockGet": [5]})",
        R"({"CmdUsercodeSet": [{"slot": 1.5}]})",
        R"({"CmdUsercodeSet": [{"pin": 1234}]})",
        R"({"CmdUsercodeGet": [{"slot": 18446744073709551615}]})",
        R"({"CmdUsercodeClear": [{"address": 7}]})",
        R"({"GetAllDevices": [{"parameters": ["lock"]}]})",
        R"({"GetAllDevices": [{"parameters": {"device_type": false}}]})",
        R"({"CmdScheduleEntryClear": "none"})",
    };
    for (const char* text : bad_lists) {
        AllRequests r;
        // Filled beforehand so that a partial decode would show: taking even one list from the bad
        // value would replace or clear this entry.
        Append(r.CmdLockGet, CmdLockGetEntry{{"kept", 1, 2}, "7_0"});
        const Json before = r.ToJson();
        // A good list beside the bad value must not be taken either.
        Json v = Json::parse(text);
        if (v.is_object() && !v.contains("CmdLockGet")) v["CmdLockGet"] = Json::array();
        EXPECT_NE(r.FromJson(v), "") << text;
        EXPECT_EQ(r.ToJson(), before) << text;
    }
    AllRequests r;
    // The error names list, index and field. The empty object at index 0 is valid, so the index
    // has to be 1.
    EXPECT_NE(r.FromJson(Json::parse(R"({"CmdLockSet": [{}, {"timeout": "1"}]})")).find("CmdLockSet[1].timeout"),
              std::string::npos);

    for (const char* text : {R"({"mac": 5})", R"({"hubid": ["h"]})", R"("system")"}) {
        SystemRecord s{"a", "i", "k", "m", "h", "s"};
        EXPECT_NE(s.FromJson(Json::parse(text)), "") << text;
        EXPECT_EQ(s.ToJson(), (SystemRecord{"a", "i", "k", "m", "h", "s"}.ToJson())) << text;
    }
    SystemRecord s{"a", "i", "k", "m", "h", "s"};
    // Decoding merges into the record: mac is replaced, the null siteid keeps "s", fields not
    // mentioned keep their values and the unknown key is ignored.
    ASSERT_EQ(s.FromJson(Json::parse(R"({"mac": "m2", "siteid": null, "unknown": 1})")), "");
    EXPECT_EQ(s.ToJson(), (SystemRecord{"a", "i", "k", "m2", "h", "s"}.ToJson()));
}

TEST(Records, AnUndecodableListIsMovedAsideAndTheUpdateStartsEmpty) {
    TempDir dir;
    DocumentStore db(dir.path());
    const std::string bad = R"({"CmdLockSet": [{"corid": "c", "timeout": "soon"}]})";
    WriteText(dir / "Requests/list.json", bad);
    AllRequests read;
    // The text is valid JSON, but a word where a number belongs counts as Malformed too.
    EXPECT_EQ(ReadRequests(db, &read).kind, ReadStatus::Malformed);

    bool saw_empty = false;
    ASSERT_EQ(UpdateRequests(db,
                             [&](AllRequests& all) {
                                 saw_empty = !all.CmdLockSet && !all.CmdLockGet;
                                 Append(all.CmdLockGet, CmdLockGetEntry{{"new", 1, 2}, "7_0"});
                                 return true;
                             }),
              "");
    EXPECT_TRUE(saw_empty);
    ASSERT_TRUE(ReadRequests(db, &read).ok());
    ASSERT_TRUE(read.CmdLockGet && read.CmdLockGet->size() == 1);
    EXPECT_EQ((*read.CmdLockGet)[0].corid, "new");

    std::string aside;
    // If the directory can't be opened, aside stays empty and the assertion after the scan fails.
    // Comparing the bytes then shows that the moved file still holds the old requests.
    if (DIR* d = opendir((dir / "Requests").c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("list.json.corrupt-", 0) == 0) aside = e->d_name;
        closedir(d);
    }
    ASSERT_NE(aside, "");
    EXPECT_EQ(ReadText(dir / "Requests/" + aside), bad);
}

TEST(Records, SweepDueAtTheTimeOutOrFifteenMinutesWhicheverComesFirst) {
    constexpr std::int64_t kMax = INT64_MAX, kMin = INT64_MIN;
    const std::int64_t now = 1'800'000'000;
    struct Case {
        // The timeout is in milliseconds, the timestamp in seconds. With 1500, an age of 1 s is
        // 1000 ms and not due, while 2 s is 2000 ms and due. With 900001, an age of 900 s is 1 ms
        // short of the time-out, but the 15 minute limit already applies. The rows with kMin as
        // timestamp matter because now - kMin does not fit in an int64.
        std::int64_t timeout, timestamp;
        bool due;
    } cases[] = {
        {30000, now - 29, false},       {30000, now - 30, true},        // its own time-out
        {1500, now - 1, false},         {1500, now - 2, true},          // ages in whole seconds
        {0, now, true},                 {-1, now, true},                {kMin, now, true},
        {1000, now + 100, false},       // the clock was set back: kept until it catches up
        {kMax, now + 899, false},       {kMax, now + 900, true},        // but never more than 15 min ahead
        {kMax, now - 899, false},       {kMax, now - 900, true},        // nor older than 15 min
        {900001, now - 900, true},      {kMax, 0, true},                {kMax, kMin, true},
        {30000, kMin, true},            {1000, kMax, true},             {kMax, kMax, true},
    };
    for (const auto& c : cases) {
        PendingEntry e;
        e.timeout = c.timeout;
        e.timestamp = c.timestamp;
        EXPECT_EQ(SweepDue(e, now), c.due) << "timeout " << c.timeout << ", timestamp " << c.timestamp;
    }
}

}  // namespace
}  // namespace lokmar::store

namespace lokmar::store {
namespace {

TEST(Records, EntryKeysTellEntriesApartByEveryStoredFieldAndNothingElse) {
    const CmdLockSetEntry base{{"c-1", 5000, 1700000000}, "7_0", true};
    struct Case {
        const char* what;
        CmdLockSetEntry other;
        bool same;
    };
    // After "itself", the next five rows change one field each. The shifted rows would collide if
    // fields were simply joined: "c-1" and "7_0" give "c-17_0", as do "c-17" and "_0", and 5000
    // with 1700000000 gives the same digits as 50001 with 700000000.
    const Case cases[] = {
        {"itself", base, true},
        {"corid", {{"c-2", 5000, 1700000000}, "7_0", true}, false},
        {"timeout", {{"c-1", 5001, 1700000000}, "7_0", true}, false},
        {"timestamp", {{"c-1", 5000, 1700000001}, "7_0", true}, false},
        {"address", {{"c-1", 5000, 1700000000}, "7_1", true}, false},
        {"lockState", {{"c-1", 5000, 1700000000}, "7_0", false}, false},
        // Texts that run together when written side by side must still differ.
        {"shifted text", {{"c-17", 5000, 1700000000}, "_0", true}, false},
        {"shifted number", {{"c-1", 50001, 700000000}, "7_0", true}, false},
        {"separator in a text", {{"c-1\"", 5000, 1700000000}, "7_0", true}, false},
    };
    // Comparing the outcome with same checks both directions: equal entries must share a key and
    // different ones must not.
    for (const auto& c : cases) EXPECT_EQ(EntryKey(c.other) == EntryKey(base), c.same) << c.what;

    // The PIN is never stored, so it tells nothing apart; the fields beside it do.
    CmdUsercodeSetEntry set{{"u-1", 5000, 1}, "7_0", 3, "1234", "enabled"};
    CmdUsercodeSetEntry other_pin = set;
    other_pin.pin = "9999";
    EXPECT_EQ(EntryKey(other_pin), EntryKey(set));
    CmdUsercodeSetEntry other_slot = set;
    other_slot.slot = 4;
    EXPECT_NE(EntryKey(other_slot), EntryKey(set));
    CmdUsercodeSetEntry other_status = set;
    other_status.userstatus = "disabled";
    EXPECT_NE(EntryKey(other_status), EntryKey(set));
    GetAllDevicesEntry devices{{"d-1", 1, 1}, {"lock"}};
    GetAllDevicesEntry other_type = devices;
    other_type.parameters.device_type = "sensor";
    EXPECT_NE(EntryKey(other_type), EntryKey(devices));
    EXPECT_NE(EntryKey(CmdUsercodeGetEntry{{"g", 1, 1}, "7_0", 1}), EntryKey(CmdUsercodeGetEntry{{"g", 1, 1}, "7_0", 2}));
    EXPECT_NE(EntryKey(CmdUsercodeClearEntry{{"g", 1, 1}, "7_0", 1}), EntryKey(CmdUsercodeClearEntry{{"g", 1, 1}, "7_1", 1}));
    // Here one address is the beginning of the other, so the key must also show where a text ends.
    EXPECT_NE(EntryKey(CmdLockGetEntry{{"g", 1, 1}, "7_0"}), EntryKey(CmdLockGetEntry{{"g", 1, 1}, "7_00"}));
}

}  // namespace
}  // namespace lokmar::store
