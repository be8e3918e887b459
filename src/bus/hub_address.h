#pragma once
// The hub's topic grammar: "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0".
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace lokmar::bus {

struct HubAddress {
    std::string prefix;
    std::string payload_type;      // "pt"
    std::string msg_type;          // "mt"
    std::string resource_type;     // "rt"
    std::string resource_name;     // "rn"
    std::string resource_address;  // first "ad"
    std::string service_name;      // "sv"
    std::string service_address;   // "ad" after "sv"

    // Empty text when the resource type has no topic form.
    std::string Topic() const;

    // Fails with "Incorrectly formatted address".
    static Result<HubAddress> Parse(std::string_view topic);
};

// MQTT wildcard match: "+" is one whole segment, a final "#" any number of further segments.
bool TopicMatches(std::string_view pattern, std::string_view topic);

}  // namespace lokmar::bus
