// Base64 (RFC 4648, standard alphabet, "=" padding): the WebSocket accept value.
// Encoding only; nothing in the daemon decodes Base64.
#include "core/base64.h"

#include <cstdint>

// Packs three input bytes at a time into a 24-bit value and cuts that into four 6-bit alphabet
// indexes; one or two leftover bytes are filled up with zero bits and "=".
std::string base64_encode(const void* data, size_t len)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    // One byte left, 0x4D, gives indexes 19 and 16, so "TQ=="; two left give three characters and
    // one "=".
    if (size_t rest = len - i) {
        uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}
