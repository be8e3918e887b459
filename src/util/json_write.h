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

}  // namespace lokmar::json
