#pragma once
// What a value from outside (the cloud's hub key, the configured key and ids) must be before it is
// kept for a request header or URL of ours: a value that could never be sent must not be stored,
// or every later start would fail on it.
#include <string_view>

#include "util/result.h"

namespace lokmar {

// Far below what the HTTP stack accepts in one header (64 KiB), and far above any real key or id.
inline constexpr std::size_t kMaxHeaderValueBytes = 4096;

// Why `value` can't go into a header or URL of ours, empty when it can: longer than
// kMaxHeaderValueBytes, not valid UTF-8, or holding a control character (C0 or DEL). Never quotes
// the value: it may be a secret.
[[nodiscard]] Error CheckHeaderValue(std::string_view value);

}  // namespace lokmar
