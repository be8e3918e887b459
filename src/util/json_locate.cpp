/*
 * Turns a JSON text into a tree, or into a byte offset and a reason that can be shown to a person.
 * ParseLocated measures the nesting on the raw text, runs an event pass that only records a fault,
 * and builds the tree last. OffsetOf works apart from the tree: it walks the text again to find
 * where a value starts. PositionOf converts an offset from either of them to a line and column.
 */
#include "util/json_locate.h"

#include <algorithm>

#include "util/json_limits.h"

namespace lokmar::json {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipBlanks(std::string_view t, std::size_t i) {
    while (i < t.size() && IsBlank(t[i])) ++i;
    return i;
}

// `i` at an opening quote; returns the index after the closing one.
std::size_t SkipString(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        // Steps over the escaped character, so the quote in \" does not end the string. A
        // backslash at the very end carries i past the text, which is why the fall-through returns
        // t.size() and not i.
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return t.size();
}

// `i` at the start of a value; returns the index after it.
std::size_t SkipValue(std::string_view t, std::size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return SkipString(t, i);
    if (t[i] == '{' || t[i] == '[') {
        std::size_t depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                i = SkipString(t, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            // The first character was a bracket, so depth is at least 1 before a closer is met.
            // For [1,{"a":2}] it goes 1, 2, 1, 0 and the result is the index after the last
            // bracket. Bracket kinds are not matched against each other.
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return i;
    }
    while (i < t.size() && !IsBlank(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
}

// Where the nesting first goes past `limit`, or nothing.
std::optional<std::size_t> TooDeep(std::string_view t, std::size_t limit) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (c == '"') {
            i = SkipString(t, i);
            continue;
        }
        // Returns the offset of the bracket that crosses the limit: with limit 2, "[[[" gives 2.
        if ((c == '{' || c == '[') && ++depth > limit) return i;
        // The text is not parsed yet, so a stray closer can come first; without the guard the
        // unsigned depth would wrap and look too deep.
        if ((c == '}' || c == ']') && depth > 0) --depth;
        ++i;
    }
    return std::nullopt;
}

// The parser's message without its own prefix and without the text it read.
std::string Describe(const nlohmann::json::exception& e) {
    // The library's message for this id quotes the number, so it is replaced as a whole.
    if (e.id == 406) return "number out of range";
    std::string w = e.what();
    if (const auto close = w.find("] "); w.rfind("[json.exception.", 0) == 0 && close != std::string::npos) w.erase(0, close + 2);
    if (w.rfind("parse error at line ", 0) == 0)
        if (const auto colon = w.find(": "); colon != std::string::npos) w.erase(0, colon + 2);
    static const std::string kRead = "; last read: '";
    // Cuts out the quoted token but keeps the expectation: "invalid literal; last read: 'ab';
    // expected X" becomes "invalid literal; expected X". The search for the end runs from the back
    // because the token itself may contain the same words.
    if (const auto read = w.find(kRead); read != std::string::npos) {
        const auto expected = w.rfind("'; expected ");
        w = w.substr(0, read) + (expected != std::string::npos && expected >= read + kRead.size() - 1 ? w.substr(expected + 1) : "");
    }
    return w;
}

// Records where the parser gave up; builds nothing (the tree is made by a second, checked parse).
class Locator : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<ParseFault> fault;

    // True tells the parser to go on. A handler returning false would end the pass with no fault
    // recorded.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    explicit Locator(std::size_t size) : size_(size) {}

    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& e) override {
        // The position is just past what the parser read, the end of the text counted as one more
        // character: the message points at the last character read, or at the start of a string
        // or a number, whose token is exactly what was read of it. (A token shows a control
        // character as "<U+XXXX>"; other tokens may carry what came before them.)
        const std::size_t end = std::min(position, size_);
        std::size_t at = end > 0 ? end - 1 : 0;
        const bool whole = e.id == 406 || (!last_token.empty() && last_token[0] == '"' &&
                                           SkipString(last_token, 0) >= last_token.size());
        // For [1e999] the parser stops at position 6 with a token of 5 characters, so the fault
        // points at offset 1, where the number starts. A token with "<U+" in it is longer than the
        // bytes it shows, so its length can't be subtracted.
        if (whole && last_token.find("<U+") == std::string::npos && last_token.size() <= end) at = end - last_token.size();
        fault = ParseFault{std::min(at, size_), Describe(e)};
        return false;
    }

private:
    std::size_t size_;
};

}  // namespace

TextPosition PositionOf(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    TextPosition p{1, 1};
    for (std::size_t i = 0; i < offset; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++p.line;
            p.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++p.column;
        }
    }
    return p;
}

std::string PathText(const Path& path) {
    std::string out;
    for (const auto& s : path) {
        // An index takes no dot, and a key takes one unless it comes first: index 0 followed by
        // key id gives "[0].id".
        if (s.is_index) out += "[" + std::to_string(s.index) + "]";
        else out += (out.empty() ? "" : ".") + s.key;
    }
    return out;
}

std::optional<std::size_t> OffsetOf(std::string_view t, const Path& path) {
    std::size_t at = SkipBlanks(t, 0);
    for (const auto& step : path) {
        if (at >= t.size()) return std::nullopt;
        std::optional<std::size_t> found;
        if (!step.is_index && t[at] == '{') {
            std::size_t i = SkipBlanks(t, at + 1);
            while (i < t.size() && t[i] == '"') {
                const std::size_t key_end = SkipString(t, i);
                // Drops both quotes: for "id" starting at 5, key_end is 9 and the length is 9 - 5
                // - 2 = 2.
                const std::string_view key = t.substr(i + 1, key_end - i - 2);
                i = SkipBlanks(t, key_end);
                if (i >= t.size() || t[i] != ':') return std::nullopt;
                i = SkipBlanks(t, i + 1);
                // The loop goes on after a match so that a later duplicate overwrites this one.
                if (key == step.key) found = i;
                i = SkipBlanks(t, SkipValue(t, i));
                if (i >= t.size() || t[i] != ',') break;
                i = SkipBlanks(t, i + 1);
            }
        } else if (step.is_index && t[at] == '[') {
            std::size_t i = SkipBlanks(t, at + 1);
            for (std::size_t n = 0; i < t.size() && t[i] != ']'; ++n) {
                if (n == step.index) {
                    found = i;
                    break;
                }
                i = SkipBlanks(t, SkipValue(t, i));
                if (i >= t.size() || t[i] != ',') break;
                i = SkipBlanks(t, i + 1);
            }
        }
        // Also reached when the step doesn't fit the value, such as an index into an object or a
        // key into a number.
        if (!found) return std::nullopt;
        // The next step searches inside the value just found.
        at = *found;
    }
    return at;
}

std::optional<ParseFault> ParseLocated(std::string_view text, nlohmann::json& out) {
    // 64 levels pass; the 65th opening bracket is the fault, even when the text also has a syntax
    // error further on.
    if (const auto deep = TooDeep(text, kMaxDepth))
        return ParseFault{*deep, "nested deeper than " + std::to_string(kMaxDepth) + " levels"};
    Locator locator(text.size());
    if (!nlohmann::json::sax_parse(text, &locator)) {
        if (locator.fault) return locator.fault;
        return ParseFault{0, "not valid JSON"};
    }
    try {
        // Assigned only once the parse has succeeded, so out keeps its old value on every failure.
        out = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return ParseFault{0, Describe(e)};
    }
    return std::nullopt;
}

}  // namespace lokmar::json
