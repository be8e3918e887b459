#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/result.h"

namespace lokmar {

// True when the path exists and is not a directory.
bool FileExists(const std::string& path);
// What a replaced file survives.
enum class Durability {
    // A crash of the process leaves the old content or the new, never a mixture or an empty file.
    // Nothing is flushed to the device: after a power cut the file may be old, empty or damaged.
    kAtomic,
    // A crash of the process or a power cut leaves the old content or the new, and once the call
    // has returned a power cut never brings the old content back.
    kDurable,
};

// Replaces `path` whole: the text goes to "<path>.tmp" in the same directory (made afresh, with
// exactly `mode`), which then takes the place of `path` (kDurable: renamed over it, with the file
// flushed to the device before and the directory after; kAtomic: swapped with it, and the old file
// removed). On failure `path` keeps its old content and no temporary file is left. Returns an
// error text, empty on success.
[[nodiscard]] Error ReplaceFile(const std::string& path, std::string_view text, mode_t mode,
                                Durability durability = Durability::kDurable);
// Copies src to dst as ReplaceFile(kDurable) does. Returns an error text, empty on success.
// `mode` applies before the umask; with `force_mode` the file gets exactly `mode`.
[[nodiscard]] Error CopyFile(const std::string& src, const std::string& dst, mode_t mode = 0666, bool force_mode = false);
// Joins path pieces and cleans the result lexically ("./" + "data" -> "data").
std::string JoinPath(const std::string& a, const std::string& b);
std::string JoinPath(const std::string& a, const std::string& b, const std::string& c);
// Writes `text` to `path` (created or truncated); returns an error text, empty on success.
[[nodiscard]] Error WriteFile(const std::string& path, const std::string& text, mode_t mode, bool force_mode);
// How a file of the daemon's own is read.
struct ReadLimits {
    // A larger file is refused: none of ours comes near this, and reading to the end of whatever
    // is there (a link to /dev/zero) would fill the memory.
    std::size_t max_bytes = 1 << 20;
    // Off for files the daemon creates itself: a link in their place was put there by someone else.
    bool follow_link = true;
};
// Reads a whole regular file. Anything else at the path (a FIFO, a device, a directory) is refused
// without blocking, as is a file larger than the bound.
Result<std::string> ReadFile(const std::string& path, ReadLimits limits = {});

}  // namespace lokmar
