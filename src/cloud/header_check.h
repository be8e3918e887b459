#pragma once
// What may go into a request line or header of ours.
#include <string_view>

namespace lokmar::cloud {

// True when the text holds CR, LF or NUL: in a header or URL it would end the line early and let
// whoever chose the text add lines of their own, so such a request is never sent.
inline bool HoldsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace lokmar::cloud
