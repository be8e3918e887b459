/*
 * Turns the cloud's command text into fields, builds the JSON answers to it, and makes the copy of
 * a command that goes to the log. Command holds the received text and a document over it, and its
 * envelope fields and later parameter lookups go through that one document. The answer records
 * build an ordered object in ToJson, and their serialising methods turn it into indented or
 * compact text. LoggableText runs a streaming parse whose events PinMaskingCopy writes straight
 * back out, tracking the key path so that the PIN's value is replaced on the way.
 */
#include "cloud/cloud_message.h"

#include <chrono>
#include <unordered_set>
#include <vector>

#include "util/json_read.h"
#include "util/json_write.h"

namespace lokmar::cloud {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::optional<std::string> ReadRaw(std::string_view text, std::initializer_list<std::string_view> path) {
    const auto v = json::RawDocument(text).Find(path);
    if (!v) return std::nullopt;
    return std::string(v->Text());
}

// Sets up a new document over the whole text on each call; to read several fields of one text,
// hold one RawDocument as Command does.
std::string ReadString(std::string_view text, std::initializer_list<std::string_view> path) {
    return json::RawDocument(text).String(path);
}

std::int64_t ReadInt(std::string_view text, std::initializer_list<std::string_view> path, bool* ok) {
    return json::RawDocument(text).Int(path, ok);
}

bool ReadBool(std::string_view text, std::initializer_list<std::string_view> path) {
    return json::RawDocument(text).Bool(path);
}

// Members are initialised in the order they are declared, so `text` must stay first and `doc`
// second: `doc` is made over the member, not the parameter, which has been moved from by then.
Command::Command(std::string received)
    : text(std::move(received)),
      doc(text),
      task(doc.String({"message", "task"})),
      resp_to(doc.String({"resp_to"})),
      timeout(doc.Int({"timeout"})) {}

// Keeps a missing parameter (nullopt) apart from one that is an empty string, which ParamText
// gives as "" in both cases.
std::optional<std::string> Command::Param(std::string_view key) const {
    const auto v = doc.Find({"message", "parameters", key});
    if (!v) return std::nullopt;
    return std::string(v->Text());
}

std::int64_t NowUnix() {
    using namespace std::chrono;
    // The cast drops the fraction, so 1.9 s gives 1. The wall clock can be set back, so a later
    // call may return a smaller number.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The ordered object keeps insertion order, so the order of these assignments is the order of the
// keys in the answer.
Json LockInfo::ToJson() const {
    Json v = Json::object();
    v["name"] = Name;
    v["room"] = Room;
    v["id"] = ID;
    v["address"] = Address;
    v["channel"] = Channel;
    v["lockState"] = LockState;
    v["batteryPercentage"] = BatteryPercentage;
    v["timestamp"] = Timestamp;
    return v;
}

Json UserCodeData::ToJson() const {
    Json v = Json::object();
    v["alias"] = Alias;
    v["slot"] = Slot;
    v["user_id"] = UserID;
    v["user_status"] = UserStatus;
    return v;
}

Json CloudResponse::ToJson() const {
    Json message = Json::object();
    message["task"] = Task;
    message["code"] = Code;
    message["reason"] = Reason;
    // Tests whether a value is held, not what it is, so a held null still writes the key.
    if (Data) message["data"] = *Data;
    Json v = Json::object();
    v["corid"] = Corid;
    v["timeout"] = Timeout;
    v["timestamp"] = Timestamp;
    v["message"] = std::move(message);
    return v;
}

std::string CloudResponse::Serialize() const { return json::Indented(ToJson(), "    "); }

std::string CloudResponse::SerializeCompact() const { return json::Compact(ToJson()); }

// Code is a string here, so "200" goes out in quotes, where CloudResponse writes the bare number
// 200.
Json SocketResponseMessage::ToJson() const {
    Json message = Json::object();
    message["task"] = Task;
    message["code"] = Code;
    message["reason"] = Reason;
    Json v = Json::object();
    v["corid"] = Corid;
    v["message"] = std::move(message);
    return v;
}

std::string SocketResponseMessage::Serialize() const { return json::Indented(ToJson(), "    "); }

namespace {

// The compact copy the library's own dump of the whole text would give (members in received
// order), with the PIN's value written as "****", made in one pass: a decoded value that keeps
// member order searches its members on every insert. Stops at a repeated key, whose place and value
// in that dump only a decoded value would know.
class PinMaskingCopy final : public nlohmann::json_sax<nlohmann::ordered_json> {
public:
    using J = nlohmann::ordered_json;

    std::string out;
    bool pin_found = false;
    bool repeated_key = false;

    bool null() override { return Scalar(J(nullptr)); }
    bool boolean(bool v) override { return Scalar(J(v)); }
    bool number_integer(number_integer_t v) override { return Scalar(J(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Scalar(J(v)); }
    // The number is written from its decoded value, not its received spelling: 1e2 comes out as
    // 100.0.
    bool number_float(number_float_t v, const string_t&) override { return Scalar(J(v)); }
    bool string(string_t& v) override { return Scalar(J(v)); }
    bool binary(binary_t&) override { return false; }  // not in a JSON text

    bool start_object(std::size_t) override { return Open(true); }
    bool start_array(std::size_t) override { return Open(false); }
    bool end_object() override { return Close('}'); }
    bool end_array() override { return Close(']'); }

    bool key(string_t& k) override {
        if (skip_ > 0) return true;
        Level& top = open_.back();
        // Keys are compared within one object only; the same name in a nested object is no repeat.
        // Returning false stops the parse.
        if (!top.keys.insert(k).second) {
            repeated_key = true;
            return false;
        }
        if (!top.first) out += ',';
        top.first = false;
        out += J(k).dump();
        out += ':';
        // message -> parameters -> pin, each an object member of the one before.
        static constexpr std::string_view kPath[] = {"message", "parameters", "pin"};
        const std::size_t depth = open_.size();
        // The root object's members are seen at depth 1, so "message" is matched there,
        // "parameters" at depth 2 and "pin" at depth 3. A "pin" elsewhere fails because its
        // enclosing level is not on the path.
        const bool on_path = top.on_path && depth <= 3 && k == kPath[depth - 1];
        // Both flags are set afresh for every key, so nothing carries over from the member before.
        next_on_path_ = on_path && depth < 3;
        pin_next_ = on_path && depth == 3;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Level {
        bool object;
        bool on_path;
        bool first = true;
        std::unordered_set<std::string> keys;
    };

    // Writes what goes before a value; false when the value itself is not to be written (the PIN).
    bool BeforeValue() {
        // Commas between array elements are written here; those between object members are written
        // by key().
        if (!open_.empty() && !open_.back().object) {
            if (!open_.back().first) out += ',';
            open_.back().first = false;
        }
        if (!pin_next_) return true;
        pin_next_ = false;
        pin_found = true;
        out += R"("****")";
        return false;
    }
    bool Scalar(const J& v) {
        if (skip_ > 0) return true;
        next_on_path_ = false;
        if (BeforeValue()) out += v.dump();
        return true;
    }
    bool Open(bool object) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        // The root object starts the path. An array is never on it, and clears the flag, so
        // objects inside an array under "message" do not match.
        const bool on_path = object && (open_.empty() || next_on_path_);
        next_on_path_ = false;
        // Must run before the push below, since it reads the enclosing level from the back of
        // open_.
        if (!BeforeValue()) {
            // For a PIN of {"a":[1]} skip_ goes 1, 2, 1, 0 and nothing inside is written. No level
            // is pushed, so Close neither pops nor writes a bracket until skip_ is back at 0.
            skip_ = 1;  // the PIN's whole value
            return true;
        }
        open_.push_back(Level{object, on_path, true, {}});
        out += object ? '{' : '[';
        return true;
    }
    bool Close(char bracket) {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        open_.pop_back();
        out += bracket;
        return true;
    }

    // The containers now open outside the PIN's value, innermost last; its size is the depth that
    // key() matches against.
    std::vector<Level> open_;
    std::size_t skip_ = 0;  // > 0 inside the PIN's value: its nesting level
    bool next_on_path_ = false;
    bool pin_next_ = false;
};

}  // namespace

std::string LoggableText(const std::string& text) {
    // Nothing to hide and nothing to copy without the key's letters, written plain or escaped.
    if (text.find("pin") == std::string::npos && text.find("\\u") == std::string::npos) return text;
    PinMaskingCopy copy;
    // Without a PIN the received text is returned rather than the copy, which has lost its blanks
    // and number spellings. After a failed parse the copy is cut short, so no branch below uses
    // it.
    if (nlohmann::ordered_json::sax_parse(text, &copy)) return copy.pin_found ? copy.out : text;
    if (copy.repeated_key)
        return ReadRaw(text, {"message", "parameters", "pin"}) ? "(message with repeated keys not logged)" : text;
    return text.find("pin") == std::string::npos ? text : "(unreadable message not logged)";
}

}  // namespace lokmar::cloud
