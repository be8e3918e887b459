/*
 * Checks the shared helpers for JSON limits, writing and reading, a bounded queue between threads,
 * time layouts, UUIDs, URL parsing and a value-or-error result. Many tests walk a table of inputs
 * and stream the input into the assertion, so a failing row names itself. ObjectOf and Nested
 * build JSON sized from the limit constants, which puts the inputs exactly on a limit and one past
 * it. The tests share no objects, but the time test changes the time zone of the whole process and
 * has to put it back before it ends. The queue tests use short sleeps to order two threads and
 * join each thread before its result is relied on.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <set>
#include <thread>

#include "util/bounded_queue.h"
#include "util/json_limits.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/result.h"
#include "util/time_format.h"
#include "util/url.h"
#include "util/uuid.h"

namespace lokmar {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Depth counts both kinds of bracket together: [[1],{"a":[2]}] reaches 3 through the outer array,
// the object and its inner array. Closing brackets with nothing open must not push the count below
// zero, so "]]]]{" still gives 1 and cannot hide later nesting.
TEST(JsonLimits, NestingDepthIgnoresBracketsInStrings) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"", 0},
        {"1", 0},
        {"{}", 1},
        {"[[1],{\"a\":[2]}]", 3},
        {"{\"a\":\"[[[{{{\"}", 1},
        {"{\"a\":\"\\\"[[[\"}", 1},  // an escaped quote does not end the string
        {"{\"a\":\"\\\\\",\"b\":[[]]}", 3},  // an escaped backslash does
        {"]]]]{", 1},
    };
    for (const auto& [text, depth] : cases) EXPECT_EQ(json::NestingDepth(text), depth) << text;
}

// The scan gives up as soon as the limit is passed, so 30,000 brackets report kMaxDepth + 1 and
// not 30,000; a caller may read that result as "too deep" but not as the real depth. The literal
// 64 and 65 pin the default limit of DepthWithin, so changing it means changing them.
TEST(JsonLimits, DeepTextStopsTheScanEarly) {
    const std::string deep(30000, '[');
    EXPECT_EQ(json::NestingDepth(deep), json::kMaxDepth + 1);
    EXPECT_FALSE(json::DepthWithin(deep));
    EXPECT_TRUE(json::DepthWithin(std::string(64, '[') + std::string(64, ']')));
    EXPECT_FALSE(json::DepthWithin(std::string(65, '[') + std::string(65, ']')));
}

// An object of n members "k0".."k<n-1>", each holding `value`.
std::string ObjectOf(std::size_t n, const std::string& value = "1") {
    std::string s = "{";
    // The first member takes no comma: ObjectOf(2) gives {"k0":1,"k1":1}, and ObjectOf(0) gives
    // {}. The index keeps the keys distinct.
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
    return s + "}";
}

TEST(JsonLimits, MembersAreCountedPerObjectAndValuesPerText) {
    struct Case {
        std::string text;
        std::size_t max_members, max_values;
        bool within;
    };
    // A value is anything that can stand alone, containers included: the array of nine numbers
    // counts 10, itself plus its elements, so it passes at 10 and fails at 9. Three objects with
    // one member each in an array count 1 + 3 + 3 = 7, while the member limit of 1 holds because
    // it starts afresh for each object.
    const std::vector<Case> cases = {
        {R"({"a":1,"b":2,"c":3})", 3, 100, true},
        {R"({"a":1,"b":2,"c":3})", 2, 100, false},
        {R"({ "a" : 1 ,"b":{"x":1,"y":2},"c":[1,2,3,4]})", 3, 100, true},  // nested members count in their own object
        {R"({"a":{"x":1,"y":2,"z":3}})", 2, 100, false},
        {R"({"a":"{,,,,}","b":"\",:"})", 2, 100, true},  // brackets, commas and colons inside strings do not count
        {"[1,2,3,4,5,6,7,8,9]", 1, 10, true},  // an array's elements are values, not members
        {"[1,2,3,4,5,6,7,8,9]", 1, 9, false},
        {R"({"a":[],"b":{}})", 2, 3, true},  // the text, its two members' empty values
        {R"({"a":[],"b":{}})", 2, 2, false},
        {R"([{"a":1},{"a":1},{"a":1}])", 1, 7, true},
        {R"([{"a":1},{"a":1},{"a":1}])", 1, 6, false},
        {"", 1, 1, true},
        {"}}]]{,,,", 100, 100, true},  // malformed: counted as far as it goes, never a crash
    };
    for (const auto& c : cases) EXPECT_EQ(json::MembersWithin(c.text, c.max_members, c.max_values), c.within) << c.text;

    EXPECT_TRUE(json::MembersWithin(ObjectOf(json::kMaxObjectMembers)));
    EXPECT_FALSE(json::MembersWithin(ObjectOf(json::kMaxObjectMembers + 1)));
    // 20 objects of 5,000 members each: every object within, the text one value too many.
    std::string many = "[";
    for (int i = 0; i < 20; ++i) many += (i ? "," : "") + ObjectOf(5000);
    EXPECT_FALSE(json::MembersWithin(many + "]"));
    // The array, its 20 objects and their 100,000 members make 100,021 values. Passing here needs
    // kMaxValues to be at least 100,000, and the refusal above needs it below 100,021, so a new
    // limit means resizing this input.
    EXPECT_TRUE(json::MembersWithin(many + "]", json::kMaxObjectMembers, json::kMaxValues + 21));
}

// Whole doubles lose their fraction, and the exponent form starts at 1e21 upwards and somewhere
// below 0.000001 downwards. The exponent carries no padding zero: 1e-7, not 1e-07.
TEST(JsonWrite, NumbersInTheirShortestForm) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1"},       {-0.5, "-0.5"},   {0.1, "0.1"},       {1e20, "100000000000000000000"},
        {1e21, "1e+21"},  {1e-7, "1e-7"},   {0.000001, "0.000001"}, {123456.789, "123456.789"},
        {-2.5e-10, "-2.5e-10"}, {0.0, "0"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(json::Compact(Json(v)), text) << v;
    // The smallest 64-bit integer is built by subtraction because 9223372036854775808 without its
    // sign does not fit a long long.
    EXPECT_EQ(json::Compact(Json(-9223372036854775807LL - 1)), "-9223372036854775808");
    // JSON has no spelling for NaN, so the writer throws rather than produce text that no reader
    // accepts.
    EXPECT_THROW(json::Compact(Json(std::nan(""))), json::WriteError);
}

// A file written, read back and written again must not change: the reader's idea of a number has
// to meet the writer's.
TEST(JsonWrite, WrittenNumbersReadBackToTheSameText) {
    for (const double v : {-0.0, 0.0, -0.5, 1e21, -1e-7, 3.0, -3.0, 1e300}) {
        const std::string once = json::Compact(Json(v));
        // Text is compared, not the value: 3.0 is written without a fraction, so it need not come
        // back as a double. Negative zero is the delicate case, since a bare -0 read as an integer
        // would lose its sign on the second writing.
        EXPECT_EQ(json::Compact(Json::parse(once)), once) << v;
    }
}

TEST(JsonWrite, StringsEscapedForSafeEmbedding) {
    EXPECT_EQ(json::Compact(Json("a<b>&\"\\\n\t\x01\xe2\x80\xa8 é")),
              R"("a\u003cb\u003e\u0026\"\\\n\t\u0001\u2028 é")");
    EXPECT_EQ(json::Compact(Json(std::string("bad\xff"))), R"("bad\ufffd")");
}

TEST(JsonWrite, IndentedKeepsOrderAndWritesEmptyContainersShort) {
    Json v = Json::object();
    // "z" goes in before "a" so that a writer or container that sorted its keys would be caught.
    v["z"] = 1;
    v["a"] = Json::array({true, nullptr});
    v["e"] = Json::object();
    v["l"] = Json::array();
    EXPECT_EQ(json::Compact(v), R"({"z":1,"a":[true,null],"e":{},"l":[]})");
    // The second argument is the indent for one level, repeated per level. There is no newline
    // after the last brace.
    EXPECT_EQ(json::Indented(v, "\t"), "{\n\t\"z\": 1,\n\t\"a\": [\n\t\ttrue,\n\t\tnull\n\t],\n\t\"e\": {},\n\t\"l\": []\n}");
}

// Arrays or objects nested `levels` deep around a 1 (the parser is iterative, so any depth reads).
Json Nested(std::size_t levels, bool objects) {
    // The value is parsed from text rather than built by wrapping; Nested(2, true) parses
    // {"k":{"k":1}}. The inner 1 adds no depth, so `levels` is exactly the nesting depth.
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return Json::parse(text);
}

TEST(JsonWrite, NestingPastTheLimitThrowsInsteadOfRecursing) {
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        const Json at_limit = Nested(json::kMaxDepth, objects);
        const std::string compact = json::Compact(at_limit);
        // The library's own dump serves as the reference; the content is plain enough that the
        // writer's extra escapes do not come into play.
        EXPECT_EQ(compact, at_limit.dump());
        EXPECT_EQ(json::NestingDepth(compact), json::kMaxDepth);
        EXPECT_EQ(json::Indented(at_limit, " "), at_limit.dump(1));
        // One level more is refused, and so is a depth that would overflow the stack.
        for (const std::size_t levels : {json::kMaxDepth + 1, std::size_t{100000}}) {
            // Only the project's writer is called on these values, as the library's dump recurses
            // once per level and could itself exhaust the stack at 100,000.
            const Json deep = Nested(levels, objects);
            EXPECT_THROW(json::Compact(deep), json::WriteError) << levels;
            EXPECT_THROW(json::Indented(deep, "\t"), json::WriteError) << levels;
        }
    }
}

TEST(BoundedQueue, TimedPushWaitsForRoomAndCloseWakesEveryone) {
    BoundedQueue<int> q(1);
    // With room for one item the first push succeeds without waiting, while the next finds the
    // queue full and gives up after its 30 ms.
    EXPECT_TRUE(q.PushFor(1, 0ms));
    EXPECT_FALSE(q.PushFor(2, 30ms));
    std::thread reader([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(q.Pop(), 1);
    });
    // Has to wait until the reader takes the 1, well within the 2 s. Afterwards the 3 fills the
    // queue again, which is what makes the next push block.
    EXPECT_TRUE(q.PushFor(3, 2s));
    reader.join();
    std::thread blocked([&] { EXPECT_FALSE(q.PushFor(4, 10s)); });
    // Gives the other thread time to be waiting inside PushFor before the queue closes.
    std::this_thread::sleep_for(20ms);
    q.Close();
    blocked.join();
    // The 3 was accepted and never read, yet Pop returns nothing: closing does not leave queued
    // items to be drained.
    EXPECT_FALSE(q.Pop());
}

TEST(BoundedQueue, HandOverReturnsOnlyWhenTaken) {
    // Capacity 0 makes a push a direct hand-over: it succeeds when a reader takes the item and
    // fails if none does in time.
    BoundedQueue<int> q(0);
    EXPECT_FALSE(q.PushFor(1, 30ms)) << "nobody reads";
    EXPECT_EQ(q.Size(), 0u) << "an item nobody took is withdrawn";
    std::atomic<bool> taken{false};
    std::thread reader([&] {
        std::this_thread::sleep_for(30ms);
        taken = q.Pop().has_value();
    });
    EXPECT_TRUE(q.PushFor(2, 2s));
    // PushFor can return before the reader has stored its flag, so the join must come before the
    // check.
    reader.join();
    EXPECT_TRUE(taken);
}

TEST(TimeFormat, LayoutsAndTrimmedMilliseconds) {
    const char* old_tz = getenv("TZ");
    // Copied at once, because the setenv below may invalidate the text that getenv returned. The
    // pointer itself is later used just to tell an unset TZ from an empty one.
    const std::string saved = old_tz ? old_tz : "";
    // POSIX rule text, which needs no zone database. Its sign is reversed, so CET-1 is one hour
    // ahead of UTC, and January falls outside summer time.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Needed after each change of TZ, since the reentrant time functions are not required to read
    // the variable again.
    tzset();
    using namespace std::chrono;
    const auto t = system_clock::time_point(seconds(1767225600) + milliseconds(120));  // 2026-01-01T00:00:00.12Z
    EXPECT_EQ(timefmt::LogText(t), "2026-01-01T01:00:00.12");
    EXPECT_EQ(timefmt::LogJson(t), "2026-01-01 01:00:00.12");
    EXPECT_EQ(timefmt::HubCtime(t), "2026-01-01T01:00:00.12+01:00");
    EXPECT_EQ(timefmt::Rfc3339(t), "2026-01-01T01:00:00+01:00");
    // The backup stamp stays in UTC, hence hour 00 and not 01, keeps all three millisecond digits
    // and uses dashes in place of colons.
    EXPECT_EQ(timefmt::BackupStamp(t), "2026-01-01T00-00-00.120");
    // With zero milliseconds the fraction disappears together with its point.
    EXPECT_EQ(timefmt::HubCtime(system_clock::time_point(seconds(1767225600))), "2026-01-01T01:00:00+01:00");
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(timefmt::HubCtime(t), "2026-01-01T00:00:00.12Z");
    // Every field with digits of its own.
    const auto u = system_clock::time_point(seconds(1234567890) + milliseconds(5));
    // Trimming takes trailing zeros alone: 5 ms stays .005, where 120 ms became .12.
    EXPECT_EQ(timefmt::LogText(u), "2009-02-13T23:31:30.005");
    EXPECT_EQ(timefmt::BackupStamp(u), "2009-02-13T23-31-30.005");
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Uuid, CanonicalTextVersionFourOrAsDrawn) {
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex any_form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    const unsigned char bytes[16] = {0x00, 0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79,
                                     0x88, 0x97, 0xa6, 0xb5, 0xc4, 0xd3, 0xe2, 0xff};
    EXPECT_EQ(UuidText(bytes), "001f2e3d-4c5b-6a79-8897-a6b5c4d3e2ff");
    // Enough to draw the random pool dry several times over.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = NewUuid();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        EXPECT_TRUE(seen.insert(u).second) << "repeated: " << u;
    }
    // As drawn, the version and variant digits are as random as the rest.
    std::set<char> version_digits;
    for (int i = 0; i < 200; ++i) {
        const std::string u = NewUuid(UuidBits::AsDrawn);
        EXPECT_TRUE(std::regex_match(u, any_form)) << u;
        EXPECT_TRUE(seen.insert(u).second) << "repeated: " << u;
        // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters.
        version_digits.insert(u[14]);
    }
    // A fixed version digit would leave one entry; 200 random draws all agreeing is too unlikely
    // to matter.
    EXPECT_GT(version_digits.size(), 1u);
}

TEST(Url, OneReadingForTheBrokerTheServiceAndTheShard) {
    // The caller supplies the accepted schemes with their default ports, used when the URL names
    // none.
    const std::vector<UrlScheme> web = {{"http", "80"}, {"https", "443"}};
    struct Case {
        std::string text;
        std::string scheme, host, port, target, host_header;
    };
    const Case read[] = {
        {"https://cloud.example/hub/getKey?hubid=a&x=1#frag", "https", "cloud.example", "443", "/hub/getKey?hubid=a&x=1", "cloud.example"},
        {"HTTP://127.0.0.1:8080", "http", "127.0.0.1", "8080", "/", "127.0.0.1:8080"},
        {"http://h:80?q", "http", "h", "80", "/?q", "h"},
        {"https://[::1]:8443/p", "https", "::1", "8443", "/p", "[::1]:8443"},
        {"https://[fe80::1]", "https", "fe80::1", "443", "/", "[fe80::1]"},
    };
    for (const auto& c : read) {
        Url u;
        EXPECT_EQ(ParseUrl(c.text, web, u), "") << c.text;
        EXPECT_EQ(u.scheme, c.scheme) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.target, c.target) << c.text;
        EXPECT_EQ(u.HostHeader(), c.host_header) << c.text;
    }
    const std::pair<std::string, std::string> refused[] = {
        {"ftp://h/", "unsupported URL scheme (http or https only)"},
        {"cloud.example/path", "unsupported URL scheme (http or https only)"},
        {"https://key@cloud.example", "URL with user information not supported"},
        {"https://[::1/", "malformed URL host"},
        {"https://[::1]x/", "malformed URL host"},
        {"https:///path", "URL without a host"},
        {"http://h:0", "malformed URL port"},
        {"http://h:65536", "malformed URL port"},
        {"http://h:-1", "malformed URL port"},
        {"http://h:1883x", "malformed URL port"},
        {"http://h:", "malformed URL port"},
    };
    for (const auto& [text, error] : refused) {
        Url u;
        EXPECT_EQ(ParseUrl(text, web, u), error) << text;
    }
    Url u;
    EXPECT_EQ(ParseUrl("ws://h:9/shard?x", {{"ws", "80"}, {"wss", "443"}}, u), "");
    EXPECT_EQ(u.authority, "h:9");
    EXPECT_EQ(ParseUrl("tcp://h:99999", {{"tcp", "1883"}}, u), "malformed URL port");
    // The port is filled in even though parsing failed, so a refused URL still leaves something to
    // report.
    EXPECT_EQ(u.port, "99999") << "the port as written, for the message";
}

TEST(JsonRead, TypedMembersKeepTheFirstErrorAndLeaveUnreadableFieldsAlone) {
    struct Case {
        const char* doc;
        const char* error;  // "" when every field reads
        std::int32_t port;
        std::string name;
    };
    // Null counts as absent, so the preset 7 and "keep" survive. An error in one field does not
    // stop the next from being read, but just the first is reported: with port 1.5 and name 3, the
    // port. The largest unsigned 64-bit number is included because a careless cast to signed would
    // turn it into -1, which fits the range.
    const Case cases[] = {
        {R"({"port": 2147483647, "name": "a"})", "", 2147483647, "a"},
        {R"({"port": null, "name": null})", "", 7, "keep"},
        {R"({})", "", 7, "keep"},
        {R"({"port": 2147483648, "name": "a"})", "cfg.port: integer out of range", 7, "a"},
        {R"({"port": -2147483649})", "cfg.port: integer out of range", 7, "keep"},
        {R"({"port": 18446744073709551615})", "cfg.port: integer out of range", 7, "keep"},
        {R"({"port": 1.5, "name": 3})", "cfg.port: expected an integer, found a fractional number", 7, "keep"},
        {R"({"port": "1", "name": "a"})", "cfg.port: expected an integer, found a string", 7, "a"},
        {R"([1])", "cfg: expected an object, found an array", 7, "keep"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::int32_t port = 7;
        std::string name = "keep";
        const auto doc = nlohmann::json::parse(c.doc);
        const json::Members<nlohmann::json> m(doc, "cfg", &error);
        m.Integer("port", port);
        m.Text("name", name);
        EXPECT_EQ(error, c.error) << c.doc;
        EXPECT_EQ(port, c.port) << c.doc;
        EXPECT_EQ(name, c.name) << c.doc;
    }
    std::string error;
    std::int64_t big = 0;
    // One past the largest signed 64-bit value; the parser holds it as unsigned, so the range must
    // be checked before converting.
    const auto doc = nlohmann::json::parse(R"({"n": 9223372036854775808})");
    // An empty prefix gives the path "n", with no leading dot.
    json::Members<nlohmann::json>(doc, "", &error).Integer("n", big);
    EXPECT_EQ(error, "n: integer out of range");
}

TEST(JsonRead, DecimalsAndRawValuesByKeyPath) {
    // The whole text must be one optional sign and digits; overflow gives no value instead of a
    // clamped one.
    const std::pair<const char*, std::optional<std::int64_t>> decimals[] = {
        {"42", 42}, {"+42", 42}, {"-42", -42}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt}, {"1.0", std::nullopt}, {" 1", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [text, want] : decimals) EXPECT_EQ(json::ParseDecimal(text), want) << text;

    // A byte order mark, an escaped quote, a bracket inside a string, keys repeated (the last counts,
    // also when one of them is written with an escape).
    const std::string text =
        "\xEF\xBB\xBF" R"( {"a": {"s": "x\"y", "b": false, "n": 12, "o": {"k": [1, "]"]}, "b": true}, "ab": 1, "a\u0062": 2})";
    const auto doc = json::RawDocument(text);
    // Strings come back as written, without their outer quotes but with the backslash still in
    // place; the token keeps the quotes too.
    EXPECT_EQ(doc.String({"a", "s"}), R"(x\"y)");
    EXPECT_EQ(doc.Find({"a", "s"})->token, R"("x\"y")");
    EXPECT_EQ(doc.Find({"a", "o"})->token, R"({"k": [1, "]"]})");
    EXPECT_EQ(doc.Int({"a", "n"}), 12);
    EXPECT_TRUE(doc.Bool({"a", "b"}));
    EXPECT_EQ(doc.Int({"ab"}), 2);
    // A path that goes on through a number finds nothing.
    EXPECT_FALSE(doc.Find({"a", "n", "x"}));
    EXPECT_FALSE(doc.Find({"missing"}));
    // Text that ends before its object closes yields nothing, even for a member that was already
    // complete.
    EXPECT_FALSE(json::RawDocument(R"({"a": 1)").Find({"a"}));
}

TEST(Result, CarriesTheValueOrANonEmptyReason) {
    const Result<int> ok = 7;
    // ASSERT stops the test here on failure, since the next check dereferences the result.
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(ok.error(), "");

    // An empty reason is replaced by some text, so an empty error() stays a reliable sign of
    // success. With Result<std::string> the value and the reason have the same type, which is why
    // failure goes through Fail and not a plain conversion.
    for (const std::string why : {"no route", ""}) {
        const auto failed = Result<std::string>::Fail(why);
        EXPECT_FALSE(failed);
        EXPECT_FALSE(failed.error().empty()) << "reason given: '" << why << "'";
    }
    EXPECT_EQ(Result<int>::Fail("no route").error(), "no route");
}

}  // namespace
}  // namespace lokmar
