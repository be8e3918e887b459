#include "cloud/cloud_message.h"

#include <charconv>
#include <chrono>

#include "util/json_write.h"

namespace lokmar::cloud {
namespace {

using Json = nlohmann::ordered_json;

enum class Kind { String, Number, Object, Array, Literal };

struct Located {
    std::string_view raw;
    Kind kind;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The scanner below runs only over text the parser has accepted, so it can skip values by their
// delimiters alone and never has to report a syntax error.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // the parser skips a byte order mark too
        SkipSpace();
    }

    char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    std::size_t Pos() const { return i_; }
    void Seek(std::size_t i) { i_ = i; }
    void Advance() { ++i_; }

    void SkipSpace() {
        while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
    }

    // From an opening quote to just past the closing one.
    void SkipString() {
        ++i_;
        while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
        ++i_;
    }

    void SkipValue() {
        const char c = Peek();
        if (c == '"') {
            SkipString();
        } else if (c == '{' || c == '[') {
            int depth = 0;
            do {
                const char d = s_[i_];
                if (d == '"') {
                    SkipString();
                    continue;
                }
                if (d == '{' || d == '[') ++depth;
                if (d == '}' || d == ']') --depth;
                ++i_;
            } while (depth > 0);
        } else {
            while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
        }
    }

    std::string_view Slice(std::size_t from, std::size_t to) const { return s_.substr(from, to - from); }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Compares a key as written (between its quotes) with a plain key, decoding escapes when present.
bool KeyEquals(std::string_view written, std::string_view key) {
    if (written.find('\\') == std::string_view::npos) return written == key;
    std::string quoted;
    quoted.reserve(written.size() + 2);
    quoted += '"';
    quoted += written;
    quoted += '"';
    return Json::parse(quoted).get_ref<const std::string&>() == key;
}

std::optional<Located> Locate(std::string_view text, std::initializer_list<std::string_view> path) {
    if (!Json::accept(text.begin(), text.end())) return std::nullopt;
    Scanner sc(text);
    for (const std::string_view key : path) {
        if (sc.Peek() != '{') return std::nullopt;
        sc.Advance();
        sc.SkipSpace();
        std::optional<std::size_t> found;
        while (sc.Peek() == '"') {
            const std::size_t key_start = sc.Pos();
            sc.SkipString();
            const std::string_view written = sc.Slice(key_start + 1, sc.Pos() - 1);
            sc.SkipSpace();
            sc.Advance();  // ':'
            sc.SkipSpace();
            const std::size_t value_start = sc.Pos();
            sc.SkipValue();
            if (KeyEquals(written, key)) found = value_start;  // a later duplicate wins
            sc.SkipSpace();
            if (sc.Peek() != ',') break;
            sc.Advance();
            sc.SkipSpace();
        }
        if (!found) return std::nullopt;
        sc.Seek(*found);
    }
    const std::size_t start = sc.Pos();
    const char c = sc.Peek();
    sc.SkipValue();
    const std::size_t end = sc.Pos();
    switch (c) {
        case '"': return Located{sc.Slice(start + 1, end - 1), Kind::String};
        case '{': return Located{sc.Slice(start, end), Kind::Object};
        case '[': return Located{sc.Slice(start, end), Kind::Array};
        case 't': case 'f': case 'n': return Located{sc.Slice(start, end), Kind::Literal};
        default: return Located{sc.Slice(start, end), Kind::Number};
    }
}

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
    // from_chars takes a minus sign but not a plus sign.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty() || s[0] == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> ReadRaw(std::string_view text, std::initializer_list<std::string_view> path) {
    const auto v = Locate(text, path);
    if (!v) return std::nullopt;
    return std::string(v->raw);
}

std::string ReadString(std::string_view text, std::initializer_list<std::string_view> path) {
    return ReadRaw(text, path).value_or("");
}

std::int64_t ReadInt(std::string_view text, std::initializer_list<std::string_view> path, bool* ok) {
    const auto v = Locate(text, path);
    const auto n = v ? ParseDecimal(v->raw) : std::nullopt;
    if (ok) *ok = n.has_value();
    return n.value_or(0);
}

bool ReadBool(std::string_view text, std::initializer_list<std::string_view> path) {
    const auto v = Locate(text, path);
    return v && v->kind == Kind::Literal && v->raw == "true";
}

std::int64_t NowUnix() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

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

}  // namespace lokmar::cloud
