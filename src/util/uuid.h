#pragma once
#include <string>

namespace lokmar {

// Fills `len` bytes from the kernel's secure random source; false if it failed.
bool SecureRandom(void* buf, std::size_t len);
// A random version-4 UUID in lower-case canonical text.
std::string NewUuidV4();

}  // namespace lokmar
