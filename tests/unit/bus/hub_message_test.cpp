/*
 * Checks the JSON envelope of hub messages in both directions: New() builds one, FromBytes() reads
 * one from received bytes, and Serialize() writes it with a fixed key order. The declared value
 * type steers the reading of "val": known types are converted, while "object" is kept as raw text
 * that ReceivedValue() decodes. Reading is lenient, so a wrong kind of value gives an empty or
 * zero field instead of an error. Writing is strict and throws on a value JSON cannot express.
 * Expected texts are compared byte for byte, so key order, escapes and number forms are part of
 * the contract.
 */
#include "bus/hub_message.h"

#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "util/json_write.h"

namespace lokmar::bus {
namespace {

// The envelope a message with every text field empty is written as, once read from bytes.
constexpr const char* kEmptyRead =
    R"({"type":"","serv":"","val_t":"","val":null,"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""})";

// New() stamps a fresh uid and the creation time. Tags and props that were not passed are written
// as null, unlike a message read from bytes, whose missing props are written as {}.
TEST(HubMessage, NewMessageWritesNullTagsAndPropsAndVersionOne) {
    HubMessage m = HubMessage::New("evt.lock.report", "door_lock", "bool", true);

    // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(m.uid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << m.uid;
    EXPECT_NE(m.uid, HubMessage::New("t", "s", "null", nullptr).uid);
    EXPECT_TRUE(std::regex_match(
        m.ctime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?(Z|[+-]\d\d:\d\d))")))
        << m.ctime;

    // The two stamped fields differ on each run, so they are pinned before the text is compared as
    // a whole.
    m.ctime = "2024-05-01T10:00:00+02:00";
    m.uid = "u-1";
    EXPECT_EQ(m.Serialize(),
              R"({"type":"evt.lock.report","serv":"door_lock","val_t":"bool","val":true,"tags":null,"props":null,)"
              R"("ver":"1","corid":"","ctime":"2024-05-01T10:00:00+02:00","uid":"u-1"})");
}

TEST(HubMessage, AnswerCarriesRequestUidAndOptionalKeysInPlace) {
    HubMessage request = HubMessage::New("cmd.lock.get_report", "door_lock", "null", nullptr);
    request.uid = "req-7";

    // Passing the request last makes its uid, req-7, the answer's correlation id. Empty Props are
    // given here on purpose: they are written as {} where leaving them out gives null.
    HubMessage m = HubMessage::New("evt.lock.report", "door_lock", "string", "locked", Props{}, std::vector<std::string>{"a", "b"},
                                   &request);
    EXPECT_EQ(m.correlation_id, "req-7");
    // "resp_to" and "src" are written once they hold text, and their place is between "corid" and
    // "ctime". The previous test shows that they are left out otherwise.
    m.response_to = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
    m.source = "lokmar";
    m.ctime = "c";
    m.uid = "u";
    EXPECT_EQ(m.Serialize(),
              R"({"type":"evt.lock.report","serv":"door_lock","val_t":"string","val":"locked","tags":["a","b"],)"
              R"("props":{},"ver":"1","corid":"req-7","resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"lokmar",)"
              R"("ctime":"c","uid":"u"})");

    // An empty tag list is the same as none on the wire.
    m.tags = std::vector<std::string>{};
    EXPECT_NE(m.Serialize().find(R"("tags":null,)"), std::string::npos);
}

// The input carries "ver":"1", yet the version reads as empty, and the empty tag list becomes no
// list. Unknown keys such as "topic" and "extra" are skipped and do not come back on writing.
TEST(HubMessage, TemplateReadAndWrittenLosesVersionAndTags) {
    const HubMessage m = HubMessage::FromBytes(
        R"({"topic":"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0","ver":"1","tags":[],"type":"cmd.lock.set",)"
        R"("serv":"door_lock","val_t":"bool","val":true,"extra":{"x":1},"ctime":"t0","uid":"u0","corid":""})");
    EXPECT_EQ(m.version, "");
    EXPECT_FALSE(m.tags.has_value());
    EXPECT_EQ(m.Serialize(),
              R"({"type":"cmd.lock.set","serv":"door_lock","val_t":"bool","val":true,"tags":null,"props":{},)"
              R"("ver":"","corid":"","ctime":"t0","uid":"u0"})");
}

TEST(HubMessage, ReadsTextKeysAndPropsIndependently) {
    // A bad "type" must not stop the other keys; props of any JSON kind are kept as text.
    const HubMessage m = HubMessage::FromBytes(
        R"({"type":5,"serv":"door_lock","val_t":"string","val":"x","corid":"c1","resp_to":"r","src":"s",)"
        R"("ctime":"t","uid":"u","props":{"z":"<&>","n":5,"f":1.5,"b":true,"nil":null,"o":{"k":[1,"v"]}}})");
    EXPECT_EQ(m.type, "");
    EXPECT_EQ(m.service, "door_lock");
    // Strings are kept without their quotes and other kinds as compact JSON text, so the number 5
    // and the string "5" can no longer be told apart after reading.
    const Props expected{{"z", "<&>"}, {"n", "5"}, {"f", "1.5"}, {"b", "true"}, {"nil", "null"}, {"o", R"({"k":[1,"v"]})"}};
    EXPECT_EQ(m.props, expected);
    // Props are written sorted by key, whatever order they came in. The object under "o" is text
    // by now, so its own quotes are escaped.
    EXPECT_EQ(m.Serialize(),
              R"({"type":"","serv":"door_lock","val_t":"string","val":"x","tags":null,)"
              R"("props":{"b":"true","f":"1.5","n":"5","nil":"null","o":"{\"k\":[1,\"v\"]}","z":"\u003c\u0026\u003e"},)"
              R"("ver":"","corid":"c1","resp_to":"r","src":"s","ctime":"t","uid":"u"})");

    // Props that are not an object read as an empty set, not as absent, and the other keys are
    // still taken.
    const HubMessage no_props = HubMessage::FromBytes(R"({"type":"t","props":["a"]})");
    EXPECT_EQ(no_props.type, "t");
    EXPECT_EQ(no_props.props, Props{});
}

TEST(HubMessage, UnreadablePayloadGivesEmptyFields) {
    // The last two payloads start with a readable "type". It must not survive, because a message
    // that is cut off or followed by stray text counts as unreadable as a whole.
    for (const char* payload : {"", "not json", "[1,2]", "\"text\"", "42", R"({"type":"t",)", R"({"type":"t"} x)"}) {
        SCOPED_TRACE(payload);
        const HubMessage m = HubMessage::FromBytes(payload);
        EXPECT_EQ(m.type, "");
        EXPECT_TRUE(m.value.is_null());
        EXPECT_EQ(m.Serialize(), kEmptyRead);
    }
}

// A value that does not fit its declared type becomes that type's zero, and an unknown type gives
// null. Integers are strict: 5.0 and 9223372036854775808, one past the 64-bit maximum, both give
// 0. Floats accept whole numbers, so 5 is held as 5.0.
TEST(HubMessage, ReadsValueByValueType) {
    struct Case {
        const char* val_t;
        const char* val;       // JSON text of "val"; nullptr leaves it out
        const char* expected;  // nlohmann dump of the held value, which tells 5 from 5.0
    };
    // Maps and arrays are converted member by member, and a bad member is replaced, not dropped:
    // [1,"2",3.5,-4] as int_array gives [1,0,0,-4], so positions and length hold. A container of
    // the wrong kind gives an empty one.
    const Case cases[] = {
        {"string", R"("a<b")", R"("a<b")"},
        {"string", "5", R"("")"},
        {"bin", R"("AAE=")", R"("AAE=")"},
        {"int", "-42", "-42"},
        {"int", "9223372036854775807", "9223372036854775807"},
        {"int", "9223372036854775808", "0"},
        {"int", "4.5", "0"},
        {"int", "5.0", "0"},
        {"int", R"("42")", "0"},
        {"int", nullptr, "0"},
        {"float", "5", "5.0"},
        {"float", "-2.25", "-2.25"},
        {"float", R"("2.5")", "0.0"},
        {"bool", "true", "true"},
        {"bool", "false", "false"},
        {"bool", R"("true")", "false"},
        {"bool", "1", "false"},
        // A received map is held with its keys sorted, the order it is written in anyway.
        {"str_map", R"({"b":"x","a":1,"n":null,"o":{"e":[true]}})", R"({"a":"1","b":"x","n":"null","o":"{\"e\":[true]}"})"},
        {"str_map", R"(["x"])", "{}"},
        {"int_map", R"({"a":7,"b":"2","c":1.5,"d":-1})", R"({"a":7,"b":0,"c":0,"d":-1})"},
        {"float_map", R"({"a":1,"b":"x","c":0.5})", R"({"a":1.0,"b":0.0,"c":0.5})"},
        {"bool_map", R"({"a":true,"b":"true","c":false,"d":1})", R"({"a":true,"b":false,"c":false,"d":false})"},
        {"bool_map", "true", "{}"},
        {"str_array", R"(["a",1,false])", R"(["a","1","false"])"},
        {"str_array", R"("a")", "[]"},
        {"int_array", R"([1,"2",3.5,-4])", "[1,0,0,-4]"},
        {"float_array", R"([1,2.5,null])", "[1.0,2.5,0.0]"},
        {"bool_array", R"([true,1,"true",false])", "[true,false,false,false]"},
        {"bool_array", R"({"a":true})", "[]"},
        {"null", "5", "null"},
        {"no_such_type", R"({"a":1})", "null"},
        {"", "[1]", "null"},
    };
    for (const Case& c : cases) {
        // "type" is placed after "val" so that the check on it below proves that a bad value does
        // not stop the reading of later keys.
        const std::string payload = std::string(R"({"val_t":")") + c.val_t + "\"" +
                                    (c.val ? std::string(R"(,"val":)") + c.val : std::string()) + R"(,"type":"t"})";
        SCOPED_TRACE(payload);
        const HubMessage m = HubMessage::FromBytes(payload);
        EXPECT_EQ(m.value.dump(), c.expected);
        EXPECT_EQ(m.raw_value, "");
        EXPECT_EQ(m.type, "t");
    }
}

TEST(HubMessage, ObjectValueKeepsRawTextAndIsWrittenNull) {
    struct Case {
        const char* payload;
        const char* raw;
    };
    const Case cases[] = {
        {R"({"val_t":"object","val": { "z" : 1,  "a":[1, 2.50] } ,"type":"t"})", R"({ "z" : 1,  "a":[1, 2.50] })"},
        {R"({"val":{"s":"a}\"]{","t":[]},"val_t":"object"})", R"({"s":"a}\"]{","t":[]})"},
        {R"({"props":{"val":"inner"},"val_t":"object","val":[ 1 ]})", "[ 1 ]"},
        {R"({"val_t":"object","val":12.50})", "12.50"},
        {R"({"val_t":"object","val":null})", "null"},
        {R"({"val_t":"object","val":"x","val":{"second":true}})", R"({"second":true})"},
        {R"({"val_t":"object","\u0076al":true})", "true"},
        {"\xEF\xBB\xBF{\"val_t\":\"object\",\"val\":[{}]}", "[{}]"},
        {R"({"val_t":"object"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const HubMessage m = HubMessage::FromBytes(c.payload);
        EXPECT_EQ(m.raw_value, c.raw);
        EXPECT_TRUE(m.value.is_null());
        // Serialize() does not write the raw text back, so a received object message loses its
        // value if it is simply written again.
        EXPECT_NE(m.Serialize().find(R"("val_t":"object","val":null,)"), std::string::npos) << m.Serialize();
    }
}

TEST(HubMessage, MapValuesWrittenInKeyOrderOtherValuesAsHeld) {
    // The members are deliberately out of order, and the held value keeps that order, as the
    // object case below shows.
    const Json held = Json::parse(R"({"b":"2","c":"3","a":"1"})");
    for (const char* map_type : {"str_map", "int_map", "float_map", "bool_map"}) {
        SCOPED_TRACE(map_type);
        // New() takes the value as it is: the strings "1" to "3" stay strings even under int_map.
        // The declared type affects just the order in which the members are written.
        HubMessage m = HubMessage::New("t", "s", map_type, held);
        EXPECT_NE(m.Serialize().find(R"("val":{"a":"1","b":"2","c":"3"},)"), std::string::npos);
    }
    HubMessage object = HubMessage::New("t", "s", "object", held);
    EXPECT_NE(object.Serialize().find(R"("val":{"b":"2","c":"3","a":"1"},)"), std::string::npos);

    // A map read in any order is written the same way.
    const HubMessage read = HubMessage::FromBytes(R"({"val_t":"int_map","val":{"y":2,"x":1}})");
    EXPECT_NE(read.Serialize().find(R"("val":{"x":1,"y":2},)"), std::string::npos) << read.Serialize();
}

// The size makes a decoder that searches all earlier members for each new one noticeably slow,
// while the results stay easy to work out.
TEST(HubMessage, ManyMemberMapsAndObjectsDecodeWholeAndMapsWriteInKeyOrder) {
    std::string members;
    // Keys run downwards from k89999 to k0, the reverse of what is wanted on output. Key kN holds
    // (89999 - N) % 7, so k1 holds 89998 % 7 = 6.
    for (int i = 0; i < 90000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(89999 - i) + "\":" + std::to_string(i % 7);
    const HubMessage map = HubMessage::FromBytes(R"({"type":"t","serv":"s","val_t":"int_map","val":{)" + members + "}}");
    // The size is asserted before the lookups because operator[] on a const nlohmann object must
    // not be given a missing key.
    ASSERT_EQ(map.value.size(), 90000u);
    EXPECT_EQ(map.value["k89999"], 0);
    EXPECT_EQ(map.value["k0"], 89999 % 7);
    // Key order is that of text, not of numbers, so k10 follows k1 directly and k2 comes much
    // later.
    const std::string prefix = R"({"type":"t","serv":"s","val_t":"int_map","val":{"k0":)" + std::to_string(89999 % 7) +
                               R"(,"k1":)" + std::to_string(89998 % 7) + R"(,"k10":)" + std::to_string(89989 % 7) + ",";
    EXPECT_EQ(map.Serialize().substr(0, prefix.size()), prefix);

    const HubMessage object = HubMessage::FromBytes(R"({"type":"t","serv":"s","val_t":"object","val":{)" + members + "}}");
    // An object message holds null in value, so its members are reached by decoding the raw text
    // through ReceivedValue().
    const auto value = ReceivedValue(object);
    ASSERT_EQ(value.size(), 90000u);
    EXPECT_EQ(value["k1"], 89998 % 7);
    // Repeated keys: the last one counts, in a map and in an object alike.
    EXPECT_EQ(HubMessage::FromBytes(R"({"val_t":"str_map","val":{"a":"1","b":"2","a":"3"}})").Serialize(),
              R"({"type":"","serv":"","val_t":"str_map","val":{"a":"3","b":"2"},"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""})");
    EXPECT_EQ(ReceivedValue(HubMessage::FromBytes(R"({"val_t":"object","val":{"a":1,"a":2}})"))["a"], 2);
}

TEST(HubMessage, WritesEscapedTextAndShortNumbers) {
    struct Case {
        const char* val_t;
        Json value;
        const char* written;
    };
    const Case cases[] = {
        {"string", "<a & b>", R"("val":"\u003ca \u0026 b\u003e")"},
        {"float", 1.0, R"("val":1,)"},
        {"float", 0.1, R"("val":0.1,)"},
        {"float", HubMessage::FromBytes(R"({"val_t":"float","val":5})").value, R"("val":5,)"},
        {"str_map", Json{{"k", "x>y"}}, R"("val":{"k":"x\u003ey"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string text = HubMessage::New("t", "s", c.val_t, c.value).Serialize();
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
    }
}

// The bus client refuses such payloads before they get here; reading one directly must still not
// exhaust the stack when a member is turned back into text.
TEST(HubMessage, NestingTooDeepToWriteReadsAsEmptyText) {
    // Far past what the writer takes, yet shallow enough for the parser's own copies of the value,
    // which recurse too: the bus drops anything deeper than the writer's bound before this point.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    // Each payload pairs the deep member with a harmless one. The deep one turns into empty text
    // while its neighbour is still converted, so the damage stays within one member.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"t","props":{"p":)" + deep + R"(,"q":[1]}})", R"({"p":"","q":"[1]"})"},
        {R"({"type":"t","val_t":"str_map","val":{"a":)" + deep + R"(,"b":2}})", R"({"a":"","b":"2"})"},
        {R"({"type":"t","val_t":"str_array","val":[)" + deep + R"(,true]})", R"(["","true"])"},
    };
    for (const auto& [payload, expected] : cases) {
        SCOPED_TRACE(expected);
        const HubMessage m = HubMessage::FromBytes(payload);
        EXPECT_EQ(m.type, "t");
        // The first case puts its result in props and the others in value. Props can be
        // dereferenced in each case because reading sets them even when the key is missing.
        const Json read = m.props->count("p") ? Json(*m.props) : m.value;
        EXPECT_EQ(read.dump(), expected);
    }
}

// JSON has no form for NaN or infinity. New() accepts them without complaint and the error appears
// at Serialize(), so that is the call whose exception a caller has to expect.
TEST(HubMessage, UnencodableValueThrows) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const HubMessage m = HubMessage::New("t", "s", "float", bad);
        EXPECT_THROW(m.Serialize(), json::WriteError);
    }
}

}  // namespace
}  // namespace lokmar::bus
