/*
 * Converts between the hub's slash-separated topics and HubAddress, and matches topics against
 * subscription patterns. Topic writes the fields in a fixed order chosen by the resource type,
 * while Parse takes its key:value segments in the order they come. Parse and TopicMatches both cut
 * text with Split, whose pieces are views into the caller's string and must not outlive it.
 */
#include "bus/hub_address.h"

#include <vector>

namespace lokmar::bus {
namespace {

// Empty pieces are kept, so the result has at least one: "" gives one empty piece, and "a//b"
// gives "a", "" and "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Wildcards stay bare so that the same writer serves for subscription patterns.
void Append(std::string& topic, std::string_view key, const std::string& value) {
    if (!topic.empty()) topic += '/';
    if (value == "+" || value == "#") {
        topic += value;
        return;
    }
    topic += key;
    topic += ':';
    topic += value;
}

}  // namespace

std::string HubAddress::Topic() const {
    const std::string pt = payload_type.empty() ? "j1" : payload_type;
    std::string topic;
    if (resource_type == "ad" || resource_type == "app" || resource_type == "cloud" || resource_type == "dev") {
        Append(topic, "pt", pt);
        Append(topic, "mt", msg_type);
        Append(topic, "rt", resource_type);
        Append(topic, "rn", resource_name);
        Append(topic, "ad", resource_address);
        if (resource_type == "dev") {
            Append(topic, "sv", service_name);
            Append(topic, "ad", service_address);
        }
    } else if (resource_type == "discovery") {
        Append(topic, "pt", pt);
        Append(topic, "mt", msg_type);
        Append(topic, "rt", resource_type);
    } else {
        return "";
    }
    return prefix.empty() ? topic : prefix + "/" + topic;
}

Result<HubAddress> HubAddress::Parse(std::string_view topic) {
    HubAddress a;
    bool service_seen = false;
    const auto segments = Split(topic, '/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto kv = Split(segments[i], ':');
        // Only the first segment may lack a colon, and it becomes the prefix. A topic that starts
        // with "pt:j1" splits in two here and goes on as an ordinary key.
        if (i == 0 && kv.size() == 1) {
            a.prefix = std::string(segments[i]);
            continue;
        }
        // One malformed segment fails the whole address: "ad:1:2" has three pieces, and a bare "+"
        // after the first segment has one.
        if (kv.size() != 2) {
            return Result<HubAddress>::Fail("Incorrectly formatted address");
        }
        // Unknown keys are skipped, and a repeated key overwrites the earlier value.
        const std::string_view key = kv[0];
        std::string value(kv[1]);
        if (key == "pt") a.payload_type = std::move(value);
        else if (key == "mt") a.msg_type = std::move(value);
        else if (key == "rt") a.resource_type = std::move(value);
        else if (key == "rn") a.resource_name = std::move(value);
        else if (key == "sv") {
            a.service_name = std::move(value);
            service_seen = true;
        } else if (key == "ad") {
            // An "ad" after "sv" addresses the service, even when the service name is empty.
            (service_seen ? a.service_address : a.resource_address) = std::move(value);
        }
    }
    return a;
}

bool TopicMatches(std::string_view pattern, std::string_view topic) {
    const auto want = Split(pattern, '/');
    const auto have = Split(topic, '/');
    std::size_t i = 0;
    for (; i < want.size(); ++i) {
        // Tested before the topic's length, so "a/#" also matches "a" itself.
        if (want[i] == "#" && i + 1 == want.size()) return true;
        if (i >= have.size()) return false;
        if (want[i] != "+" && want[i] != have[i]) return false;
    }
    // Segments left over in the topic mean no match: "a/+" against "a/b/c" ends with i at 2 of 3.
    return i == have.size();
}

}  // namespace lokmar::bus
