/*
 * Checks the texts exchanged with the cloud: picking single values out of a received request,
 * making a copy fit for the log, and writing the answers. The readers share one idea, a path of
 * keys walked through the raw JSON text, and differ in what they accept at its end and in how they
 * report failure. LoggableText() masks the PIN before a message is logged. The response types turn
 * their fields into JSON with a fixed member order and spacing, which the tests compare exactly.
 */
#include "cloud/cloud_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace lokmar::cloud {
namespace {

using Json = nlohmann::ordered_json;

// A string is returned without its quotes but with its escapes, and any other value exactly as
// written. An empty path gives the whole value without the blanks around it. The entire text must
// be valid JSON: a second object after the first, or a number such as 01, gives no result even
// though the key could be found.
TEST(CloudMessage, ReadRawSlicesTheTextAsWritten) {
    struct Case {
        const char* text;
        std::initializer_list<std::string_view> path;
        std::optional<std::string> want;
    };
    // In the nested cases a key counts only at the depth the path asks for: "task" inside "m" is
    // not found by a path that looks for it at the top.
    const Case cases[] = {
        {R"({"resp_to":"abc"})", {"resp_to"}, "abc"},
        // Escapes stay exactly as written.
        {R"({"a":"x\"y\\n\u00e9\/"})", {"a"}, R"(x\"y\\n\u00e9\/)"},
        {R"({"timeout":30000})", {"timeout"}, "30000"},
        {R"({"n":-1.50E+3})", {"n"}, "-1.50E+3"},
        {R"({"t":true,"f":false,"z":null})", {"t"}, "true"},
        {R"({"t":true,"f":false,"z":null})", {"z"}, "null"},
        // Objects and arrays come whole, with their own spacing.
        {R"({"message": {"parameters" : { "address":"7_0",  "ids":[1, "]", {}] }}})", {"message", "parameters"},
         R"({ "address":"7_0",  "ids":[1, "]", {}] })"},
        {R"({"message": {"parameters": {"ids":[1, "]", {}] }}})", {"message", "parameters", "ids"}, R"([1, "]", {}])"},
        {R"({"message":{"task":"cmd.lock.set","parameters":{"address":"7_0"}}})", {"message", "parameters", "address"},
         "7_0"},
        // Braces, quotes and keys inside strings and nested values never confuse the walk.
        {R"({"a":"}{\",\"task\":","b":{"task":"inner"},"task":"outer"})", {"task"}, "outer"},
        {R"({"m":{"task":"inner"},"x":1})", {"task"}, std::nullopt},
        {R"({"task2":"x","task":"y"})", {"task"}, "y"},
        // The last of repeated keys counts; keys are compared decoded.
        {R"({"a":1,"a":{"b":2}})", {"a"}, R"({"b":2})"},
        {R"({"t\u0061sk":"x"})", {"task"}, "x"},
        {" \xEF\xBB\xBF{ \"a\" :\t\"v\" } ", {"a"}, std::nullopt},  // a byte order mark only at the very start
        {"\xEF\xBB\xBF{ \"a\" :\t\"v\" }\n", {"a"}, "v"},
        {R"( {"a":1} )", {}, R"({"a":1})"},
        // Missing keys, steps that are not objects, and texts that are not JSON.
        {R"({"message":{}})", {"message", "task"}, std::nullopt},
        {R"({"message":"cmd"})", {"message", "task"}, std::nullopt},
        {R"({"message":[{"task":"a"}]})", {"message", "task"}, std::nullopt},
        {R"([{"a":1}])", {"a"}, std::nullopt},
        {R"({"a":1)", {"a"}, std::nullopt},
        {R"({"a":1} {"a":2})", {"a"}, std::nullopt},
        {R"({"a":01})", {"a"}, std::nullopt},
        {"", {"a"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadRaw(c.text, c.path), c.want) << c.text;

    // ReadString() gives an empty string when nothing is found, so a missing key and an empty
    // value look alike; ReadRaw() tells them apart.
    EXPECT_EQ(ReadString(R"({"a":{"b":"q\"r"}})", {"a", "b"}), R"(q\"r)");
    EXPECT_EQ(ReadString(R"({"a":12})", {"a"}), "12");
    EXPECT_EQ(ReadString(R"({"a":12})", {"b"}), "");
}

// The digits are read from the raw text, which has lost its quotes, so 30000 and "30000" are
// equal. The whole text must be an optional single sign and digits within 64 bits. Blanks,
// fractions, exponents and units fail, and a failure gives 0.
TEST(CloudMessage, ReadIntTakesNumbersAndDigitStringsAlike) {
    struct Case {
        const char* text;
        std::int64_t want;
        bool ok;
    };
    const Case cases[] = {
        {R"({"timeout":30000})", 30000, true},
        {R"({"timeout":"30000"})", 30000, true},
        {R"({"timeout":-5})", -5, true},
        {R"({"timeout":"+7"})", 7, true},
        {R"({"timeout":"007"})", 7, true},
        {R"({"timeout":9223372036854775807})", std::numeric_limits<std::int64_t>::max(), true},
        {R"({"timeout":-9223372036854775808})", std::numeric_limits<std::int64_t>::min(), true},
        {R"({"timeout":9223372036854775808})", 0, false},
        {R"({"timeout":1.5})", 0, false},
        {R"({"timeout":3e4})", 0, false},
        {R"({"timeout":"30s"})", 0, false},
        {R"({"timeout":" 5"})", 0, false},
        {R"({"timeout":"\u0035"})", 0, false},  // the raw text, not the decoded string
        {R"({"timeout":""})", 0, false},
        {R"({"timeout":"-"})", 0, false},
        {R"({"timeout":"+-1"})", 0, false},
        {R"({"timeout":true})", 0, false},
        {R"({"timeout":null})", 0, false},
        {R"({"timeout":[1]})", 0, false},
        {R"({})", 0, false},
        {R"({"timeout":30000)", 0, false},
    };
    for (const auto& c : cases) {
        // The flag starts as the opposite of what is expected, so the check below also fails if
        // ReadInt() leaves it untouched.
        bool ok = !c.ok;
        EXPECT_EQ(ReadInt(c.text, {"timeout"}, &ok), c.want) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    // The flag may be left out, but then a returned 0 can mean either a real zero or a failure.
    EXPECT_EQ(ReadInt(R"({"message":{"parameters":{"slot":"4"}}})", {"message", "parameters", "slot"}), 4);
}

// The string "true" and the literal true have the same raw text once the quotes are gone, so
// ReadBool() has to look at the kind of value as well. False also stands for a missing key and for
// broken JSON, as in the last case, where a closing brace is lacking.
TEST(CloudMessage, ReadBoolTakesOnlyTheLiterals) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"p":{"lockState":true}})", true},   {R"({"p":{"lockState":false}})", false},
        {R"({"p":{"lockState":"true"}})", false}, {R"({"p":{"lockState":1}})", false},
        {R"({"p":{"lockState":null}})", false},  {R"({"p":{}})", false},
        {R"({"p":{"lockState":[true]}})", false}, {R"({"p":{"lockState":true})", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ReadBool(text, {"p", "lockState"}), want) << text;
}

// Without a PIN under message and parameters the text passes through byte for byte. With one, a
// compact copy is made and the value becomes "****", be it a string, an object or null. If the
// copy cannot be made reliably, because the text is cut off or keys repeat, a fixed notice
// replaces the whole message.
TEST(CloudMessage, LoggableTextHidesOnlyThePinAndKeepsTheMembersInOrder) {
    const std::pair<std::string, std::string> cases[] = {
        // No PIN: the text exactly as received, blanks and all.
        {R"({"resp_to":"c", "message":{"task":"cmd.lock.set","parameters":{"address":"7_0"}}})",
         R"({"resp_to":"c", "message":{"task":"cmd.lock.set","parameters":{"address":"7_0"}}})"},
        {"not json", "not json"},
        // A PIN elsewhere than message -> parameters is not one.
        {R"({"pin":"1","message":{"parameters":[]}})", R"({"pin":"1","message":{"parameters":[]}})"},
        // A PIN: a compact copy, members in their received order, the PIN's value hidden whatever it is.
        {R"({"z":1, "message":{"task":"cmd.usercode.set","parameters":{"slot":2,"pin":"8642","alias":"a"}},"a":0.5})",
         R"({"z":1,"message":{"task":"cmd.usercode.set","parameters":{"slot":2,"pin":"****","alias":"a"}},"a":0.5})"},
        {R"({"message":{"parameters":{"pin":{"code":[8,6,4,2]}}}})", R"({"message":{"parameters":{"pin":"****"}}})"},
        {R"({"message":{"parameters":{"\u0070in":"8642"}}})", R"({"message":{"parameters":{"pin":"****"}}})"},
        {R"({"message":{"parameters":{"pin":"8642")", "(unreadable message not logged)"},
        // Repeated keys: only a copy that decodes the whole text knows where the last one lands.
        {R"({"a":1,"a":2,"message":{"parameters":{"slot":1}}})", R"({"a":1,"a":2,"message":{"parameters":{"slot":1}}})"},
        {R"({"a":1,"a":2,"message":{"parameters":{"pin":"8642"}}})", "(message with repeated keys not logged)"},
    };
    for (const auto& [text, logged] : cases) EXPECT_EQ(LoggableText(text), logged) << text;

    // Made in one pass, the copy is what the library writes for the whole decoded text.
    for (const std::string text : {
             R"({"resp_to":"c-1","timeout":"30000","message":{"task":"cmd.usercode.set","parameters":{"address":"7_0",)"
             R"("slot":4,"pin":"8642","n":[1,-0.0,1.5e300,-2,18446744073709551615,true,null,{}],"t":"\u00e9<&>\n\"","o":{"pin":1}}}})",
             R"(  {"message" : {"parameters" : {"deep":[[[{"x":[]}]]], "pin" : [1, {"2":3}], "after":"x"}}, "z":[]}  )",
             R"({"message":{"task":"t","parameters":{"pin":null}},"message2":{"parameters":{"pin":"1"}}})"}) {
        // The expected copy is built the slow way, by decoding everything. The ordered JSON type
        // keeps members in received order, and assigning to the existing "pin" leaves it in its
        // place.
        auto expected = Json::parse(text);
        // Just this one path is masked. The inputs also hold a "pin" inside "o" and another under
        // "message2", and both must come through unchanged.
        expected["message"]["parameters"]["pin"] = "****";
        EXPECT_EQ(LoggableText(text), expected.dump()) << text;
    }
}

TEST(CloudMessage, NowUnixIsWholeSecondsOfTheWallClock) {
    // Not time(): it may read a coarse clock that lags the precise one by a tick, and then seems
    // to run a second behind it at a second's turn.
    const auto wall = [] {
        // The cast cuts off the fraction, so these are whole seconds already completed, the same
        // rounding that is expected of NowUnix().
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // Reading the clock on both sides allows for a second that turns during the test; comparing
    // with a single reading would fail now and then.
    const std::int64_t before = wall();
    const std::int64_t now = NowUnix();
    const std::int64_t after = wall();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// The common starting point for the response forms, with fixed ids and times so that the written
// text is the same on each run.
CloudResponse LockGetAnswer() {
    CloudResponse r;
    r.Corid = "c-1";
    r.Timeout = 30000;
    r.Timestamp = 1700000000;
    r.Task = "cmd.lock.get";
    r.Code = 200;
    r.Reason = "OK";
    return r;
}

// Data has three states that a receiver can tell apart: a value, an explicit null, and no "data"
// key at all. One response object is changed step by step, so each part relies on the fields left
// by the one before.
TEST(CloudMessage, CloudResponseForms) {
    CloudResponse r = LockGetAnswer();
    LockInfo lock;
    lock.Name = "Front & back";
    lock.Room = "3";
    lock.ID = 12;
    lock.Address = 7;
    lock.Channel = 0;
    lock.LockState = true;
    lock.BatteryPercentage = "85";
    lock.Timestamp = "2023-11-14 22:13:20 +0000";
    r.Data = lock.ToJson();
    EXPECT_EQ(r.Serialize(), R"({
    "corid": "c-1",
    "timeout": 30000,
    "timestamp": 1700000000,
    "message": {
        "task": "cmd.lock.get",
        "code": 200,
        "reason": "OK",
        "data": {
            "name": "Front \u0026 back",
            "room": "3",
            "id": 12,
            "address": 7,
            "channel": 0,
            "lockState": true,
            "batteryPercentage": "85",
            "timestamp": "2023-11-14 22:13:20 +0000"
        }
    }
})");

    r.Code = 404;
    r.Reason = "Device not found";
    // An empty Json is a null value that is present, so the key is written as "data": null. That
    // differs from the reset() further down, which removes the key.
    r.Data = Json();
    EXPECT_EQ(r.Serialize(), R"({
    "corid": "c-1",
    "timeout": 30000,
    "timestamp": 1700000000,
    "message": {
        "task": "cmd.lock.get",
        "code": 404,
        "reason": "Device not found",
        "data": null
    }
})");

    r.Task = "cmd.hub.get_all_devices";
    r.Code = 200;
    r.Reason = "OK";
    r.Data = Json::array();
    // An empty list stays on one line as [] and is not null, so no devices and no data remain
    // distinct.
    EXPECT_NE(r.Serialize().find("\n        \"data\": []\n    }\n}"), std::string::npos) << r.Serialize();

    r.Task = "cmd.usercode.get";
    // Slot and user id are text here, and the compact form has the same members in the same order
    // without any spacing.
    r.Data = UserCodeData{"Guest", "4", "4", "enabled"}.ToJson();
    EXPECT_EQ(r.SerializeCompact(),
              R"({"corid":"c-1","timeout":30000,"timestamp":1700000000,"message":{"task":"cmd.usercode.get","code":200,)"
              R"("reason":"OK","data":{"alias":"Guest","slot":"4","user_id":"4","user_status":"enabled"}}})");

    r.Task = "cmd.lock.set";
    // With Data reset the "data" key is gone from both forms, and "reason" becomes the last
    // member.
    r.Data.reset();
    EXPECT_EQ(r.SerializeCompact(),
              R"({"corid":"c-1","timeout":30000,"timestamp":1700000000,"message":{"task":"cmd.lock.set","code":200,"reason":"OK"}})");
    EXPECT_EQ(r.Serialize().find("data"), std::string::npos);
}

TEST(CloudMessage, SocketResponseMessageCarriesTheCodeAsText) {
    // The code is given as text and written in quotes, unlike in CloudResponse, where 200 is a
    // number. There is also no timeout, timestamp or data in this form.
    const SocketResponseMessage m{"r-9", "cmd.schedule_entry.set", "200", "ok"};
    EXPECT_EQ(m.Serialize(), R"({
    "corid": "r-9",
    "message": {
        "task": "cmd.schedule_entry.set",
        "code": "200",
        "reason": "ok"
    }
})");
}

}  // namespace
}  // namespace lokmar::cloud
