#pragma once
// Bounds for JSON from outside, checked on the raw text before any parser or writer sees it: the
// parsers are iterative, but writing a value back out recurses once per nesting level.
#include <cstddef>
#include <string_view>

namespace lokmar::json {

inline constexpr std::size_t kMaxDepth = 64;             // arrays and objects inside one another
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;  // one message from the bus or the cloud

// The deepest nesting of arrays and objects in `text`, brackets inside strings not counted. The
// scan stops as soon as the depth passes `stop_above`, so a hostile text costs no more than that.
std::size_t NestingDepth(std::string_view text, std::size_t stop_above = kMaxDepth);

// True when `text` nests no deeper than `max_depth`.
inline bool DepthWithin(std::string_view text, std::size_t max_depth = kMaxDepth) {
    return NestingDepth(text, max_depth) <= max_depth;
}

// Bounds for a text decoded into a value that keeps its members in order, whose insert searches the
// members so far: the decode costs the square of an object's members.
inline constexpr std::size_t kMaxObjectMembers = 10'000;  // members of one object
inline constexpr std::size_t kMaxValues = 100'000;        // values of one text, arrays and objects included

// True when no object in `text` has more than `max_members` members and the text holds no more than
// `max_values` values. One pass, stopping at the first excess; strings are skipped as NestingDepth
// skips them. Malformed text is the parser's business: it is counted as far as it goes.
bool MembersWithin(std::string_view text, std::size_t max_members = kMaxObjectMembers,
                   std::size_t max_values = kMaxValues);

}  // namespace lokmar::json
