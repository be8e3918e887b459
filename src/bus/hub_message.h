#pragma once
// The hub message envelope exactly as it travels on the hub's broker.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lokmar::bus {

using Json = nlohmann::ordered_json;
// A value decoded from a received message. Nothing reads a received object's members in order, and
// a value that keeps that order searches its members on every insert: one hostile object of many
// thousand members would hold the bus thread for seconds.
using Value = nlohmann::json;
using Props = std::map<std::string, std::string>;

struct HubMessage {
    std::string type;        // "type"
    std::string service;     // "serv"
    std::string value_type;  // "val_t"
    Json value;              // "val": null when there is none; a received map holds its keys sorted
    std::optional<std::vector<std::string>> tags;  // "tags": null when absent or empty
    std::optional<Props> props;                    // "props": null when absent, an object otherwise
    std::string version;         // "ver"
    std::string correlation_id;  // "corid"
    std::string response_to;     // "resp_to", written only when non-empty
    std::string source;          // "src", written only when non-empty
    std::string ctime;           // "ctime"
    std::string uid;             // "uid"
    // For a message read with val_t "object": the raw JSON text of "val". Never written back.
    std::string raw_value;

    // A new message: ver "1", ctime now, a fresh random uid, corid the request's uid when given.
    static HubMessage New(std::string type, std::string service, std::string value_type, Json value,
                          std::optional<Props> props = std::nullopt,
                          std::optional<std::vector<std::string>> tags = std::nullopt,
                          const HubMessage* request = nullptr);

    // Reads what it can; a payload that is not JSON yields a message with empty fields.
    static HubMessage FromBytes(std::string_view payload);

    // Compact envelope text. Map values and props are written with members in key order.
    // Throws json::WriteError when the value cannot be encoded.
    std::string Serialize() const;
};

// The message's value as it was received: the typed value, or for an object value its raw text
// read as JSON (null when it is not JSON). Serialize leaves an object value out, so handlers that
// read a received envelope take "val" from here.
Value ReceivedValue(const HubMessage& m);

}  // namespace lokmar::bus
