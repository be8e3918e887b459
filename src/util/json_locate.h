#pragma once
// Where things are in a JSON text that a person edits: the line and column of a syntax error or of
// a value with the wrong type, so that a message can point at it. The texts are small files; none
// of this is meant for messages from peers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lokmar::json {

struct TextPosition {
    int line = 0;    // from 1
    int column = 0;  // from 1, in characters (a UTF-8 sequence counts once)
};

// The line and column of the byte at `offset` (the end of the text for an offset past it).
TextPosition PositionOf(std::string_view text, std::size_t offset);

// One step into a document: an object's key, or an array's index.
struct PathStep {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;

    static PathStep Key(std::string k) { return {std::move(k), 0, false}; }
    static PathStep Index(std::size_t i) { return {"", i, true}; }
};
using Path = std::vector<PathStep>;

// "configs[0].id"; "" for the document itself.
std::string PathText(const Path& path);

// The byte offset where the value at `path` starts in a text the parser accepts; nothing when a
// step is missing. With a key given twice the last one counts, as with the parser. Keys are matched
// as written between their quotes.
std::optional<std::size_t> OffsetOf(std::string_view text, const Path& path);

struct ParseFault {
    std::size_t offset;  // where the parser stopped
    std::string what;    // what it expected or found; never the text it read, which may be a secret
};

// Parses `text` into `out`, refusing nesting deeper than kMaxDepth. On failure returns where and why.
std::optional<ParseFault> ParseLocated(std::string_view text, nlohmann::json& out);

}  // namespace lokmar::json
