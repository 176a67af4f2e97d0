// UTF-8 checks for text that leaves the daemon in WebSocket text frames: one invalid
// byte makes browsers drop the socket, so outside text is repaired before it is framed.
#include "core/utf8.h"

#include <cstdint>

size_t utf8_char_len(const char* s, size_t len)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    if (len == 0)
        return 0;
    uint8_t c = p[0];
    if (c < 0x80)
        return 1;
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte (RFC 3629 table)
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0; // overlong
        if (c == 0xED)
            hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90; // overlong
        if (c == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (len < n || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

bool utf8_valid(const char* s, size_t len)
{
    for (size_t i = 0; i < len;) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            i++;
            continue;
        }
        size_t n = utf8_char_len(s + i, len - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string utf8_repair(const char* s, size_t len)
{
    std::string out;
    out.reserve(len + 8);
    for (size_t i = 0; i < len;) {
        size_t n = utf8_char_len(s + i, len - i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i++;
        } else {
            out.append(s + i, n);
            i += n;
        }
    }
    return out;
}

size_t utf8_cut(const char* s, size_t len, size_t max)
{
    size_t n = len < max ? len : max;
    // Find the start of the last character within the kept bytes; drop it when incomplete.
    for (size_t back = 1; back <= 4 && back <= n; back++) {
        uint8_t c = static_cast<uint8_t>(s[n - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        size_t need = c < 0xC2 ? 1 : c <= 0xDF ? 2 : c <= 0xEF ? 3 : c <= 0xF4 ? 4 : 1; // others: not leads
        return need > back ? n - back : n;
    }
    return n;
}
