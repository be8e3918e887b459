#pragma once
// Decoding of the log dump's data for tests, written apart from the product's code: a strict
// base64 decoder (standard alphabet, "=" padding, nothing else) and zlib's own inflate.
#include <zlib.h>

#include <optional>
#include <string>

namespace lokmar::test {

// nullopt for a length that is not a multiple of 4, a character outside the alphabet, or padding
// anywhere but at the end.
inline std::optional<std::string> Base64Decode(const std::string& text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            v <<= 6;
            if (c == '=') {
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;
            const auto pos = kAlphabet.find(c);
            if (pos == std::string::npos) return std::nullopt;
            v |= static_cast<unsigned>(pos);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xff));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

// The content of exactly one zlib stream filling all of `bytes`; nullopt otherwise.
inline std::optional<std::string> ZlibInflate(const std::string& bytes) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole) return std::nullopt;
    return out;
}

// The excerpt a dump answer's data carries, or nullopt when it does not decode.
inline std::optional<std::string> DecodeDump(const std::string& data) {
    const auto bytes = Base64Decode(data);
    if (!bytes) return std::nullopt;
    return ZlibInflate(*bytes);
}

}  // namespace lokmar::test
