/*
 * Checks how hub topics are read into a HubAddress, written back with Topic(), and compared with
 * subscription patterns by TopicMatches(). A topic is a run of "key:value" segments parted by
 * slashes, with an optional bare prefix in front. Parse() fills the fields or returns an error,
 * and Topic() picks the segments to write from the resource type. Reading and writing are not
 * exact inverses: defaults are filled in, unknown keys are dropped, and wildcards can be written
 * but not read.
 */
#include "bus/hub_address.h"

#include <string>

#include <gtest/gtest.h>

namespace lokmar::bus {
namespace {

// The malformed topics below share this one text, and it is compared in full, so rewording the
// parser's error breaks the test.
constexpr const char* kBadAddress = "Incorrectly formatted address";

// The key "ad" occurs twice and its meaning depends on position: before "sv" it is the resource
// address, here 1, and after it the service address, here 7_0.
TEST(HubAddress, DeviceTopicReadsBothAddresses) {
    const auto a = HubAddress::Parse("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->prefix, "");
    EXPECT_EQ(a->payload_type, "j1");
    EXPECT_EQ(a->msg_type, "evt");
    EXPECT_EQ(a->resource_type, "dev");
    EXPECT_EQ(a->resource_name, "zw");
    EXPECT_EQ(a->resource_address, "1");
    EXPECT_EQ(a->service_name, "door_lock");
    EXPECT_EQ(a->service_address, "7_0");
}

// Pairs whose two columns differ show what writing normalises. A missing "pt" becomes j1, and a
// "dev" topic with a service but no second address gains an empty "ad:" at the end.
TEST(HubAddress, ReadThenWrittenGivesTopic) {
    struct Case {
        const char* topic;
        const char* written;
    };
    const Case cases[] = {
        {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0"},
        {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:"},
        {"pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1", "pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1"},
        {"pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:1", "pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:1"},
        {"pt:j1/mt:rsp/rt:cloud/rn:backend/ad:", "pt:j1/mt:rsp/rt:cloud/rn:backend/ad:"},
        {"pt:j1/mt:evt/rt:discovery", "pt:j1/mt:evt/rt:discovery"},
        {"mt:evt/rt:discovery", "pt:j1/mt:evt/rt:discovery"},
        {"pre/pt:j1/mt:evt/rt:discovery", "pre/pt:j1/mt:evt/rt:discovery"},
        // Unknown keys are skipped and a repeated key keeps its last value.
        {"pt:j1/mt:cmd/mt:evt/zz:q/rt:app/rn:a/ad:1/ad:2", "pt:j1/mt:evt/rt:app/rn:a/ad:2"},
        // An "ad" after "sv" is the service's, even with an empty service name.
        {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:/ad:7_0", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:/ad:7_0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        const auto a = HubAddress::Parse(c.topic);
        // The assertion ends the test on a failed parse, because the address below may be read
        // only from a successful result.
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a->Topic(), c.written);
    }
}

// After the optional prefix a segment needs exactly one colon. An empty segment, a trailing slash,
// a bare key and a second colon are refused, and so is "+", although Topic() can write it. In
// "a//b" the "a" could pass as a prefix, but the empty segment after it fails.
TEST(HubAddress, ParseRejectsMalformedSegments) {
    for (const char* topic : {"a//b", "pt:j1//mt:evt", "pt:j1/mt", "pt:j1/mt:evt:x", "pt:j1/mt:evt/", "pt:j1/+/rt:ad",
                              "pt:j1:x"}) {
        SCOPED_TRACE(topic);
        const auto a = HubAddress::Parse(topic);
        EXPECT_FALSE(a.ok());
        EXPECT_EQ(a.error(), kBadAddress);
    }
}

// The resource type decides how far the topic goes: "discovery" stops after "rt", "app", "ad" and
// "cloud" stop after the resource address, and "dev" adds the service. An unknown or empty type
// gives an empty string, even when a prefix is set.
TEST(HubAddress, TopicDependsOnResourceType) {
    struct Case {
        const char *prefix, *pt, *mt, *rt, *rn, *ad, *sv, *sv_ad;
        const char* topic;
    };
    // An empty payload type is written as j1. A field holding "+" or "#" becomes a bare segment
    // without its key, because an MQTT wildcard must fill a whole segment: "ad:+" would be plain
    // text to a broker.
    const Case cases[] = {
        {"", "", "cmd", "app", "x", "1", "ignored", "ignored", "pt:j1/mt:cmd/rt:app/rn:x/ad:1"},
        {"", "j2", "evt", "discovery", "x", "1", "", "", "pt:j2/mt:evt/rt:discovery"},
        {"", "", "cmd", "dev", "zw", "", "door_lock", "", "pt:j1/mt:cmd/rt:dev/rn:zw/ad:/sv:door_lock/ad:"},
        {"pre", "", "evt", "cloud", "c", "2", "", "", "pre/pt:j1/mt:evt/rt:cloud/rn:c/ad:2"},
        {"", "", "+", "ad", "qorva-lokmar", "1", "", "", "pt:j1/+/rt:ad/rn:qorva-lokmar/ad:1"},
        {"", "", "evt", "dev", "zw", "+", "door_lock", "#", "pt:j1/mt:evt/rt:dev/rn:zw/+/sv:door_lock/#"},
        {"", "", "evt", "thing", "x", "1", "", "", ""},
        {"pre", "", "evt", "", "x", "1", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        HubAddress a;
        a.prefix = c.prefix;
        a.payload_type = c.pt;
        a.msg_type = c.mt;
        a.resource_type = c.rt;
        a.resource_name = c.rn;
        a.resource_address = c.ad;
        a.service_name = c.sv;
        a.service_address = c.sv_ad;
        EXPECT_EQ(a.Topic(), c.topic);
    }
}

// Both strings are compared segment by segment. "+" needs one segment to be present, so "pt:j1/+"
// does not match "pt:j1", whereas "#" takes whatever remains. Without a wildcard the lengths must
// agree, and "mt:ev" is no match for "mt:evt" because a shared beginning is not enough.
TEST(TopicMatch, WildcardsMatchWholeSegments) {
    struct Case {
        const char* pattern;
        const char* topic;
        bool matches;
    };
    const Case cases[] = {
        {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/#", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0", true},
        {"pt:j1/+/rt:ad/rn:qorva-lokmar/ad:1", "pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:1", true},
        {"pt:j1/+/rt:ad/rn:qorva-lokmar/ad:1", "pt:j1/mt:evt/rt:ad/rn:qorva-lokmar/ad:1", true},
        {"pt:j1/mt:evt/#", "pt:j1/mt:evt", true},  // "#" also stands for no segment
        {"#", "pt:j1/mt:evt/rt:discovery", true},
        {"pt:j1/mt:evt", "pt:j1/mt:evt", true},
        {"pt:j1/+/rt:ad/rn:qorva-lokmar/ad:1", "pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:2", false},
        {"pt:j1/+/rt:ad", "pt:j1/mt:cmd/x:y/rt:ad", false},  // "+" is one segment only
        {"pt:j1/+", "pt:j1", false},
        {"pt:j1/mt:evt", "pt:j1/mt:evt/rt:dev", false},
        {"pt:j1/mt:evt/rt:dev", "pt:j1/mt:evt", false},
        {"pt:j1/mt:ev", "pt:j1/mt:evt", false},
        {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/#", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter/ad:7_0", false},
    };
    for (const Case& c : cases) {
        // Several rows share a topic or a pattern, so the trace names both.
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.topic);
        EXPECT_EQ(TopicMatches(c.pattern, c.topic), c.matches);
    }
}

}  // namespace
}  // namespace lokmar::bus
