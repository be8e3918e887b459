#pragma once
#include <string>
#include <sys/types.h>

namespace lokmar {

// True when the path exists and is not a directory.
bool FileExists(const std::string& path);
// Copies src to dst (created or truncated). Returns an error text, empty on success.
// `mode` applies to a new file (before umask); with `force_mode` an existing dst gets it too.
std::string CopyFile(const std::string& src, const std::string& dst, mode_t mode = 0666, bool force_mode = false);
// Joins path pieces and cleans the result lexically ("./" + "data" -> "data").
std::string JoinPath(const std::string& a, const std::string& b);
std::string JoinPath(const std::string& a, const std::string& b, const std::string& c);
// Writes `text` to `path` (created or truncated); returns an error text, empty on success.
std::string WriteFile(const std::string& path, const std::string& text, mode_t mode, bool force_mode);
// Reads a whole file; returns an error text, empty on success.
std::string ReadFile(const std::string& path, std::string& out);

}  // namespace lokmar
