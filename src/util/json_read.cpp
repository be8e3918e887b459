/*
 * Reads single values out of a JSON text by key path, without a tree of the whole text. Find does
 * nothing unless the document is marked valid, because the Scanner under it relies on well-formed
 * text and mostly skips bounds checks. String, Int and Bool each call Find and interpret the token
 * it returns, which is a view into the caller's text. Every call scans again from the start; no
 * position is kept between calls.
 */
#include "util/json_read.h"

#include <charconv>

namespace lokmar::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs only over text the parser has accepted, so it can skip values by their delimiters alone and
// never has to report a syntax error. Containers are skipped by counting brackets, without recursion.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // the parser skips a byte order mark too
        SkipSpace();
    }

    // Gives '\0' at the end of the text, so callers can compare with a delimiter without testing
    // the bounds first.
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
                    // Jumps to the loop condition, where depth is still above 0, because the
                    // bracket that opened the value was counted in the first round.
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
    // Without a backslash the written form is the key itself, so the common case needs no parse or
    // allocation.
    if (written.find('\\') == std::string_view::npos) return written == key;
    std::string quoted;
    quoted.reserve(written.size() + 2);
    quoted += '"';
    quoted += written;
    quoted += '"';
    const auto decoded = nlohmann::json::parse(quoted, nullptr, false);
    return decoded.is_string() && decoded.get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
    // from_chars takes a minus sign but not a plus sign.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        // Refuses "+-5", which would otherwise reach from_chars as "-5" and be accepted.
        if (s.empty() || s[0] == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The error code covers empty input and overflow, such as 9223372036854775808. The pointer
    // test refuses leftovers: "12.0" and "1e3" stop after 12 and 1.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

RawDocument::RawDocument(std::string_view text) : text_(text), valid_(nlohmann::json::accept(text.begin(), text.end())) {}

std::optional<RawValue> RawDocument::Find(std::initializer_list<std::string_view> path) const {
    if (!valid_) return std::nullopt;
    Scanner sc(text_);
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
        // The scan has moved on through the object's members, so go back to the match before the
        // next key is looked up inside it.
        sc.Seek(*found);
    }
    const std::size_t start = sc.Pos();
    const char c = sc.Peek();
    sc.SkipValue();
    const std::string_view token = sc.Slice(start, sc.Pos());
    switch (c) {
        case '"': return RawValue{token, RawKind::String};
        case '{': return RawValue{token, RawKind::Object};
        case '[': return RawValue{token, RawKind::Array};
        case 't': case 'f': case 'n': return RawValue{token, RawKind::Literal};
        // Accepted text leaves only a minus sign or a digit here.
        default: return RawValue{token, RawKind::Number};
    }
}

std::string RawDocument::String(std::initializer_list<std::string_view> path) const {
    const auto v = Find(path);
    return v ? std::string(v->Text()) : std::string();
}

std::int64_t RawDocument::Int(std::initializer_list<std::string_view> path, bool* ok) const {
    const auto v = Find(path);
    // Text() removes a string's quotes, so 42 and "42" both give 42.
    const auto n = v ? ParseDecimal(v->Text()) : std::nullopt;
    if (ok) *ok = n.has_value();
    return n.value_or(0);
}

bool RawDocument::Bool(std::initializer_list<std::string_view> path) const {
    const auto v = Find(path);
    return v && v->kind == RawKind::Literal && v->token == "true";
}

}  // namespace lokmar::json
