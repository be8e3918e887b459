/*
 * Writes a JSON tree as text, compact or indented. Write recurses over the tree and appends to one
 * output string, while a Layout for each array or object places the commas, line breaks and
 * closing bracket. The same pieces are open to callers who lay out a structure by hand and append
 * to their own string. A WriteError can come midway, so such a string may then hold a partial
 * value.
 */
#include "util/json_write.h"

#include <charconv>
#include <cmath>

#include "util/json_limits.h"

namespace lokmar::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xe0) == 0xc0) { n = 2; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 3; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (cc & 0x3f);
    }
    // A value that would fit in fewer bytes is refused: C0 80 decodes to 0 in two bytes, below the
    // 0x80 minimum.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// Printable ASCII that stands for itself inside a string.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }

void WriteString(std::string_view s, std::string& out) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (Plain(c)) {  // a run of them in one append
            std::size_t end = i + 1;
            while (end < s.size() && Plain(static_cast<unsigned char>(s[end]))) ++end;
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&':
                    out += "\\u00"; out += kHex[c >> 4]; out += kHex[c & 0xf]; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00"; out += kHex[c >> 4]; out += kHex[c & 0xf];
                    } else {
                        // Only DEL (0x7f) gets here; JSON allows it unescaped.
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = Utf8Length(s, i);
        if (n == 0) {  // not UTF-8: stands for the replacement character
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Line and paragraph separators break JavaScript string literals.
        if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
            // The two separators are E2 80 A8 and E2 80 A9; masking the lowest bit of the last
            // byte matches both.
            out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

void WriteFloat(double d, std::string& out) {
    // JSON has no form for NaN or the infinities.
    if (!std::isfinite(d)) throw WriteError("json: unsupported value: " + std::to_string(d));
    // Negative zero as "0": "-0" reads back as the integer 0, so a rewritten file would change.
    if (d == 0) {
        out += '0';
        return;
    }
    char buf[64];
    const double a = std::fabs(d);
    // Fixed notation covers 1e-6 up to just below 1e21, which caps it at 21 digits before the
    // point and keeps it well within buf.
    const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    // With no precision given, to_chars writes the shortest digits that read back as the same
    // double. A whole number gets no point: 2.0 becomes "2".
    auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (sci) {  // e-07 -> e-7
        const std::size_t n = s.size();
        // to_chars pads the exponent to two digits, so 5e-07 loses its zero while 1e-10 stays.
        // Positive exponents start at 21 and have no zero to drop.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    out += s;
}

// Writing recurses once per level, so the depth is bounded: a value nested deeper than anything the
// program exchanges is refused instead of running out of stack.
void Write(const Json& v, std::string& out, const std::string* indent, std::size_t depth) {
    // The root is at depth 0, so 64 nested containers pass and the 65th throws. A scalar inside
    // the 64th is still written.
    if (v.is_structured() && depth >= kMaxDepth)
        throw WriteError("json: value nested deeper than " + std::to_string(kMaxDepth) + " levels");
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: WriteFloat(v.get<double>(), out); break;
        case Json::value_t::string: WriteString(v.get_ref<const std::string&>(), out); break;
        case Json::value_t::array: {
            Layout array(out, indent, depth, '[');
            for (const auto& e : v) {
                array.Element();
                Write(e, out, indent, depth + 1);
            }
            array.Close();
            break;
        }
        case Json::value_t::object: {
            Layout object(out, indent, depth, '{');
            for (const auto& [k, e] : v.items()) {
                object.Member(k);
                Write(e, out, indent, depth + 1);
            }
            object.Close();
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: throw WriteError("json: unsupported value");
    }
}

}  // namespace

std::string Compact(const Json& v) {
    std::string out;
    Write(v, out, nullptr, 0);
    return out;
}

// An empty indent still breaks lines, just without leading space; only the null pointer passed by
// Compact selects the one-line form.
std::string Indented(const Json& v, const std::string& indent) {
    std::string out;
    Write(v, out, &indent, 0);
    return out;
}

// Keeps using out and indent after construction, so both must outlive the Layout.
Layout::Layout(std::string& out, const std::string* indent, std::size_t depth, char open)
    : out_(out), indent_(indent), depth_(depth), close_(open == '[' ? ']' : '}') {
    out_ += open;
}

// Call before each array value. The comma goes in front of every element but the first, so none is
// left over at the end.
void Layout::Element() {
    if (any_) out_ += ',';
    any_ = true;
    if (indent_) NewLine(depth_ + 1);
}

// Writes up to the colon; the caller must append the value before the next Member or Close.
void Layout::Member(std::string_view key) {
    Element();
    WriteString(key, out_);
    out_ += indent_ ? ": " : ":";
}

void Layout::Close() {
    // An empty container skips the line break and stays [] or {}.
    if (indent_ && any_) NewLine(depth_);
    out_ += close_;
}

void Layout::NewLine(std::size_t depth) {
    out_ += '\n';
    for (std::size_t k = 0; k < depth; ++k) out_ += *indent_;
}

void AppendString(std::string_view s, std::string& out) { WriteString(s, out); }

// The opening bracket goes wherever out currently ends; depth affects only the later lines. At
// depth 1 with a two-space indent, the 1 in [1] is indented four spaces and the closing bracket
// two. The starting depth also counts towards the nesting limit.
void AppendIndented(const Json& v, const std::string& indent, std::size_t depth, std::string& out) {
    Write(v, out, &indent, depth);
}

}  // namespace lokmar::json
