#include "util/json_limits.h"

#include <vector>

namespace lokmar::json {

namespace {

// What a scan of JSON text needs to know of strings: they hold no structure, whatever is in them.
class StringSkip {
public:
    void Open() { in_ = true; }
    // Whether `c` belongs to an open string (its closing quote included).
    bool Takes(char c) {
        if (!in_) return false;
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            in_ = false;
        return true;
    }

private:
    bool in_ = false;
    bool escaped_ = false;
};

}  // namespace

std::size_t NestingDepth(std::string_view text, std::size_t stop_above) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    StringSkip str;
    for (const char c : text) {
        if (str.Takes(c)) continue;
        switch (c) {
            case '"':
                str.Open();
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > stop_above) return deepest;
                }
                break;
            case ']':
            case '}':
                // Unbalanced closers are the parser's business; they never make the text deeper.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

bool MembersWithin(std::string_view text, std::size_t max_members, std::size_t max_values) {
    struct Level {
        bool object;
        std::size_t members;
    };
    std::vector<Level> open;
    std::size_t values = 0;
    StringSkip str;
    bool value_next = true;  // the next token starts a value: at the start, after '[', ':' or an array's ','
    bool key_next = false;   // the next token starts a member: after '{' or an object's ','
    for (const char c : text) {
        if (str.Takes(c)) continue;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (key_next && c != '}') {
            if (!open.empty() && ++open.back().members > max_members) return false;
        } else if (value_next && c != ']') {
            if (++values > max_values) return false;
        }
        key_next = value_next = false;
        switch (c) {
            case '"':
                str.Open();
                break;
            case '{':
                open.push_back({true, 0});
                key_next = true;
                break;
            case '[':
                open.push_back({false, 0});
                value_next = true;
                break;
            case '}':
            case ']':
                if (!open.empty()) open.pop_back();
                break;
            case ':':
                value_next = true;
                break;
            case ',':
                if (open.empty() || !open.back().object)
                    value_next = true;
                else
                    key_next = true;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace lokmar::json
