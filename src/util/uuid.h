#pragma once
#include <cstddef>
#include <string>

namespace lokmar {

// Fills `len` bytes from the kernel's secure random source; false if it failed.
bool SecureRandom(void* buf, std::size_t len);
// Sixteen bytes in lower-case canonical UUID text (8-4-4-4-12 hex digits).
std::string UuidText(const unsigned char (&bytes)[16]);
// A random version-4 UUID in lower-case canonical text.
std::string NewUuidV4();

}  // namespace lokmar
