#include "util/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lokmar {

bool SecureRandom(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string UuidText(const unsigned char (&b)[16]) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(36, '-');
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a dash
        out[at++] = kHex[b[i] >> 4];
        out[at++] = kHex[b[i] & 0x0f];
    }
    return out;
}

std::string NewUuid(UuidBits bits) {
    // Every hub command takes one: the kernel is asked for many at a time, not once per command.
    thread_local unsigned char pool[512];
    thread_local std::size_t used = sizeof pool;
    if (used == sizeof pool) {
        if (!SecureRandom(pool, sizeof pool)) throw std::runtime_error("secure random source failed");
        used = 0;
    }
    unsigned char b[16];
    std::memcpy(b, pool + used, sizeof b);
    // Spent bytes are cleared so no later read of the pool can repeat them.
    std::memset(pool + used, 0, sizeof b);
    used += sizeof b;
    if (bits == UuidBits::Version4) {
        b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
        b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    }
    return UuidText(b);
}

}  // namespace lokmar
