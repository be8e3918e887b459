#pragma once
#include <cstddef>
#include <string>

namespace lokmar {

// Fills `len` bytes from the kernel's secure random source; false if it failed.
bool SecureRandom(void* buf, std::size_t len);
// Sixteen bytes in lower-case canonical UUID text (8-4-4-4-12 hex digits).
std::string UuidText(const unsigned char (&bytes)[16]);
enum class UuidBits {
    Version4,  // version 4 and the RFC variant set, as UUIDs usually are
    AsDrawn,   // all 128 bits random, as the schedule commands' identifiers have always been
};
// A random UUID in lower-case canonical text, from a pool refilled from the secure random source.
// Throws std::runtime_error when that source fails: no identifier can be made then.
std::string NewUuid(UuidBits bits = UuidBits::Version4);

}  // namespace lokmar
