// IPv4 address texts in their one strict dotted-quad form.
#include "core/ipv4.h"

#include <cstdio>

std::optional<uint32_t> ipv4_parse(std::string_view text)
{
    // inet_aton would also take "2130706433", "127.1" and octal "0177.0.0.01": each is
    // a different address than a reader of the text sees, so none of them is one here.
    uint32_t addr = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            pos++;
        }
        size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + unsigned(text[pos++] - '0');
        size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        addr = addr << 8 | value;
    }
    if (pos != text.size())
        return std::nullopt;
    return addr;
}

std::string ipv4_format(uint32_t addr)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr >> 24, addr >> 16 & 0xFF, addr >> 8 & 0xFF, addr & 0xFF);
    return buf;
}
