#pragma once
// How the simulated cloud judges an answer: its exact form (keys, their order and types, the
// compact or indented text), then what it says. Each check returns the problems it found.
#include <optional>
#include <string>
#include <vector>

#include "out.h"

namespace sim {

using Problems = std::vector<std::string>;

struct SentCommand {
    std::string task;
    std::string corid;
    std::int64_t timeout_ms = 0;
    std::int64_t sent_unix = 0;
};

// The answer's envelope, keys and form, without looking at code, reason or data values.
Problems CheckAnswerForm(const SentCommand& sent, const std::string& raw, const Json& answer);

// Compares an expected JSON value with the received one; paths name the differences.
Problems CompareJson(const Json& want, const Json& got, const std::string& path = "data");

// base64, then zlib: the log excerpt as sent; nothing and *error when it does not decode.
std::optional<std::string> DecodeLogExcerpt(const std::string& data, std::string* error);

// Percent-decoding of a query value.
std::string UrlDecode(const std::string& s);

}  // namespace sim
