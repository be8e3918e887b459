/*
 * Turns hub messages into JSON text and back. New makes an outgoing message with a fresh uid and
 * creation time, Serialize writes it, and FromBytes reads a payload without reporting errors,
 * leaving fields empty where the input does not fit. The value type decides how a received value
 * is held: "object" stays as text in raw_value, while other types are converted by TypedValue into
 * value. ReceivedValue hides that difference from readers.
 */
#include "bus/hub_message.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "util/json_read.h"
#include "util/json_write.h"
#include "util/time_format.h"
#include "util/uuid.h"

namespace lokmar::bus {
namespace {

bool IsMapType(const std::string& t) {
    return t == "str_map" || t == "int_map" || t == "float_map" || t == "bool_map";
}

// A property or text member: strings as they are, anything else as its JSON text.
std::string AsText(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    try {
        return json::Compact(Json(v));
    } catch (const json::WriteError&) {
        // A value the writer refuses becomes empty text, so one such member does not cost the
        // whole message.
        return "";
    }
}

// Stricter than AsText: a number or null in a text field reads as empty, the same as a missing
// member.
std::string StringMember(const Value& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Integers only in integer syntax and within int64; anything else reads as 0.
std::int64_t AsInt(const Value& v) {
    // Unsigned is tested first because is_number_integer is true for unsigned values as well.
    // 9223372036854775808 is one above the int64 maximum and gives 0 instead of wrapping to a
    // negative number; 5.0 is a float and also gives 0.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(u)
                   : 0;
    }
    return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

// Held as a JSON float even for an integer, so the value keeps its type when passed on.
Json AsFloat(const Value& v) { return Json(v.is_number() ? v.get<double>() : 0.0); }

// Only a JSON true counts: 1 and "true" both read as false.
Json AsBool(const Value& v) { return Json(v.is_boolean() && v.get<bool>()); }

// The decoded map's keys are unique and sorted already: each member is appended, never searched for.
template <typename F>
Json MapOf(const Value& v, F convert) {
    Json out = Json::object();
    // A value of the wrong kind gives an empty map, not null, so the result keeps the shape its
    // type promises.
    if (!v.is_object()) return out;
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(v.size());
    for (const auto& [k, e] : v.items()) members.emplace_back(k, convert(e));
    return out;
}

// Elements that do not fit are converted, not skipped, so length and positions are kept: [1, "x",
// 3] read as "int_array" gives [1, 0, 3].
template <typename F>
Json ArrayOf(const Value& v, F convert) {
    Json out = Json::array();
    if (!v.is_array()) return out;
    for (const auto& e : v) out.push_back(convert(e));
    return out;
}

// The result follows the declared type, not what was sent: "int" with the text "7" gives 0, and
// "bool" with null gives false. An unknown type gives null.
Json TypedValue(const std::string& value_type, const Value& v) {
    auto text = [](const Value& e) { return Json(AsText(e)); };
    auto integer = [](const Value& e) { return Json(AsInt(e)); };
    if (value_type == "string" || value_type == "bin") return Json(v.is_string() ? v.get<std::string>() : "");
    if (value_type == "int") return integer(v);
    if (value_type == "float") return AsFloat(v);
    if (value_type == "bool") return AsBool(v);
    if (value_type == "str_map") return MapOf(v, text);
    if (value_type == "int_map") return MapOf(v, integer);
    if (value_type == "float_map") return MapOf(v, AsFloat);
    if (value_type == "bool_map") return MapOf(v, AsBool);
    if (value_type == "str_array") return ArrayOf(v, text);
    if (value_type == "int_array") return ArrayOf(v, integer);
    if (value_type == "float_array") return ArrayOf(v, AsFloat);
    if (value_type == "bool_array") return ArrayOf(v, AsBool);
    return nullptr;
}

}  // namespace

// With a `request`, its uid becomes the corid, which is what SendRequest waits for; without one
// the corid is empty. The value goes into `value` even for the type "object", and raw_value stays
// empty.
HubMessage HubMessage::New(std::string type, std::string service, std::string value_type, Json value,
                           std::optional<Props> props, std::optional<std::vector<std::string>> tags,
                           const HubMessage* request) {
    HubMessage m{
        .type = std::move(type),
        .service = std::move(service),
        .value_type = std::move(value_type),
        .value = std::move(value),
        .tags = std::move(tags),
        .props = std::move(props),
        .version = std::string("1"),
        .correlation_id = request ? request->uid : std::string(),
        .response_to = {},
        .source = {},
        .ctime = timefmt::HubCtime(std::chrono::system_clock::now()),
        .uid = NewUuid(),
        .raw_value = {},
    };
    return m;
}

HubMessage HubMessage::FromBytes(std::string_view payload) {
    HubMessage m;
    // Set before parsing, so that props is an empty map even for an unreadable payload and can be
    // dereferenced below.
    m.props = Props{};
    const Value doc = Value::parse(payload.begin(), payload.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return m;

    m.type = StringMember(doc, "type");
    m.service = StringMember(doc, "serv");
    m.value_type = StringMember(doc, "val_t");
    m.uid = StringMember(doc, "uid");
    m.correlation_id = StringMember(doc, "corid");
    m.ctime = StringMember(doc, "ctime");
    m.response_to = StringMember(doc, "resp_to");
    m.source = StringMember(doc, "src");

    if (auto it = doc.find("props"); it != doc.end() && it->is_object()) {
        for (const auto& [k, v] : it->items()) (*m.props)[k] = AsText(v);
    }

    auto val = doc.find("val");
    if (m.value_type == "object") {
        // Kept byte for byte so that whoever reads it sees exactly what the sender wrote. The parser
        // has accepted the payload already.
        if (val != doc.end()) {
            if (const auto raw = json::RawDocument::Trusted(payload).Find({"val"})) m.raw_value = std::string(raw->token);
        }
    } else {
        // A missing "val" is converted like a null, so it takes its type's empty form: 0 for
        // "int", {} for "str_map".
        static const Value kNull;
        m.value = TypedValue(m.value_type, val != doc.end() ? *val : kNull);
    }
    return m;
}

std::string HubMessage::Serialize() const {
    Json out = Json::object();
    out["type"] = type;
    out["serv"] = service;
    out["val_t"] = value_type;
    if (IsMapType(value_type) && value.is_object()) {
        // The same map always gives the same text, however it was built or read.
        std::map<std::string, const Json*> sorted;
        // The std::map does the sorting and holds only pointers into `value`, so each element is
        // copied just once, into `ordered`. A map built as b, a is written as a, b.
        for (const auto& [k, v] : value.items()) sorted.emplace(k, &v);
        Json ordered = Json::object();
        auto& members = ordered.get_ref<Json::object_t&>();
        members.reserve(sorted.size());
        for (const auto& [k, v] : sorted) members.emplace_back(k, *v);  // unique keys: appended, not searched for
        out["val"] = std::move(ordered);
    } else {
        out["val"] = value;
    }
    // An empty tag list is written as null, the same as no list. Props differ: an empty map gives
    // {}, and only absent props give null.
    if (tags && !tags->empty()) out["tags"] = *tags;
    else out["tags"] = nullptr;
    if (props) {
        Json p = Json::object();
        for (const auto& [k, v] : *props) p[k] = v;
        out["props"] = std::move(p);
    } else {
        out["props"] = nullptr;
    }
    out["ver"] = version;
    out["corid"] = correlation_id;
    // These two are left out when empty, while "corid" is written even as an empty string.
    if (!response_to.empty()) out["resp_to"] = response_to;
    if (!source.empty()) out["src"] = source;
    out["ctime"] = ctime;
    out["uid"] = uid;
    return json::Compact(out);
}

// A non-null `value` wins, which covers messages made by New and converted types. Otherwise the
// kept text is parsed on each call, so a caller that needs the result repeatedly should hold on to
// it. Text that does not parse gives null.
Value ReceivedValue(const HubMessage& m) {
    if (!m.value.is_null() || m.raw_value.empty()) return Value(m.value);
    Value v = Value::parse(m.raw_value, nullptr, false);
    return v.is_discarded() ? Value() : v;
}

}  // namespace lokmar::bus
