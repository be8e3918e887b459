/*
 * Decides whether an outside string can be kept for a header or URL. The size test comes first and
 * bounds the walk after it, which moves one character at a time by the length the UTF-8 helper
 * returns and stops at the first byte that breaks a rule. An empty value passes.
 */
#include "util/header_value.h"

#include <string>

namespace lokmar {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none (overlong forms,
// surrogates and code points past U+10FFFF included).
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    // Range for the second byte, tightened after some leads: E0 80 80 fails since E0 needs A0 or
    // more, and ED A0 80 fails since ED allows at most 9F.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c == 0xe0) n = 3, lo = 0xa0;
    else if (c == 0xed) n = 3, hi = 0x9f;
    else if (c >= 0xe1 && c <= 0xef) n = 3;
    else if (c == 0xf0) n = 4, lo = 0x90;
    else if (c == 0xf4) n = 4, hi = 0x8f;
    else if (c >= 0xf1 && c <= 0xf3) n = 4;
    else return 0;
    if (i + n > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((b(k) & 0xc0) != 0x80) return 0;
    return n;
}

}  // namespace

Error CheckHeaderValue(std::string_view value) {
    if (value.size() > kMaxHeaderValueBytes)
        return "longer than " + std::to_string(kMaxHeaderValueBytes) + " bytes (" + std::to_string(value.size()) + ")";
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) return "holds a control character at byte " + std::to_string(i);
        const std::size_t n = Utf8SequenceAt(value, i);
        if (n == 0) return "not valid UTF-8 at byte " + std::to_string(i);
        i += n;
    }
    return "";
}

}  // namespace lokmar
