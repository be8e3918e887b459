#pragma once
// JSON text in the exact forms the hub and the cloud expect: members in the order held, numbers in
// their shortest round-trip form (1.0 is written 1), and <, > and & inside strings written as
// \u003c, \u003e and \u0026.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lokmar::json {

using Json = nlohmann::ordered_json;

struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One line, no blanks. Throws WriteError for a value JSON cannot hold (NaN, infinity, nesting past kMaxDepth).
std::string Compact(const Json& v);
// One member or element per line, each nesting level indented by `indent` (such as four blanks or a tab).
std::string Indented(const Json& v, const std::string& indent);

// For writers that lay out their own documents in these forms without building a value first:
// `s` as a JSON string, and `v` as Indented writes it at nesting level `depth`.
void AppendString(std::string_view s, std::string& out);
void AppendIndented(const Json& v, const std::string& indent, std::size_t depth, std::string& out);

// One array or object at nesting level `depth`, laid out as Compact (`indent` null) or Indented
// write it: the opening bracket at once, then Element (or Member, with its key) before each value
// the caller writes, then Close.
class Layout {
public:
    Layout(std::string& out, const std::string* indent, std::size_t depth, char open);
    void Element();
    void Member(std::string_view key);
    void Close();

private:
    void NewLine(std::size_t depth);

    std::string& out_;
    const std::string* const indent_;
    const std::size_t depth_;
    const char close_;
    bool any_ = false;
};

}  // namespace lokmar::json
