#pragma once
// The cloud's command texts and the answers sent back for them. Commands are read by key path as
// raw JSON text, so a number and a string holding the same digits read alike; answers are records
// serialised with their keys in a fixed order.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_read.h"

namespace lokmar::cloud {

// The raw text of the value at `path` (object keys, outermost first) in a JSON text: for a string
// the characters between the quotes with escape sequences as written, for a number its digits as
// written, for an object or array its whole text, else the literal. With a repeated key the last
// one counts. nullopt when the text is not JSON, a key is missing, or a step is not an object.
std::optional<std::string> ReadRaw(std::string_view text, std::initializer_list<std::string_view> path);
// The raw text unchanged; "" when missing.
std::string ReadString(std::string_view text, std::initializer_list<std::string_view> path);
// The raw text as a whole signed decimal integer (a JSON number or a string of digits). 0, and
// *ok false, when missing or not such an integer.
std::int64_t ReadInt(std::string_view text, std::initializer_list<std::string_view> path, bool* ok = nullptr);
// True only for the JSON literal true; the string "true", other values and a missing key give false.
bool ReadBool(std::string_view text, std::initializer_list<std::string_view> path);

// The text as the debug log shows it: as received, except that the value of a PIN (message ->
// parameters -> pin) reads "****", in a copy that keeps the members in their order. Such a copy
// costs the square of an object's members: bound them first (json::MembersWithin).
std::string LoggableText(const std::string& text);

// A command from the cloud, read once where it arrives: its text checked once, its envelope taken
// out, its parameters read by key path from `doc` without checking the text again. Stays where it
// was made (`doc` points into `text`): share it, do not copy it.
struct Command {
    explicit Command(std::string received);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    const std::string text;
    const json::RawDocument doc;  // over `text`
    const std::string task;       // message.task
    const std::string resp_to;    // the answer's corid
    const std::int64_t timeout;   // 0 when it is not a whole decimal

    // The raw parameter `key` (message.parameters.<key>), nullopt when missing.
    std::optional<std::string> Param(std::string_view key) const;
    // The parameter's raw text, "" when missing.
    std::string ParamText(std::string_view key) const { return doc.String({"message", "parameters", key}); }
    std::int64_t ParamInt(std::string_view key, bool* ok = nullptr) const {
        return doc.Int({"message", "parameters", key}, ok);
    }
    bool ParamBool(std::string_view key) const { return doc.Bool({"message", "parameters", key}); }
};

// Whole seconds of Unix time from the wall clock.
std::int64_t NowUnix();

// One lock as reported to the cloud.
struct LockInfo {
    std::string Name;
    std::string Room;
    std::int64_t ID = 0, Address = 0, Channel = 0;
    bool LockState = false;
    std::string BatteryPercentage, Timestamp;

    nlohmann::ordered_json ToJson() const;
};

// A lock user slot's configuration as reported to the cloud.
struct UserCodeData {
    std::string Alias, Slot, UserID, UserStatus;

    nlohmann::ordered_json ToJson() const;
};

// The answer to a command: {"corid","timeout","timestamp","message":{"task","code","reason"[,"data"]}}.
struct CloudResponse {
    std::string Corid;
    std::int64_t Timeout = 0, Timestamp = 0;
    std::string Task;
    int Code = 0;
    std::string Reason;
    std::optional<nlohmann::ordered_json> Data;  // nullopt: no "data" key; a held null: "data": null

    nlohmann::ordered_json ToJson() const;
    // Four-space indentation, the form of every answer but the lock-set one.
    std::string Serialize() const;
    // One line without blanks, the lock-set answer's form.
    std::string SerializeCompact() const;
};

// The schedule answer: {"corid","message":{"task","code","reason"}}, its code a decimal string.
struct SocketResponseMessage {
    std::string Corid, Task, Code, Reason;

    nlohmann::ordered_json ToJson() const;
    // Four-space indentation.
    std::string Serialize() const;
};

}  // namespace lokmar::cloud
