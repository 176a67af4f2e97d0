// The order of version texts.
#include "core/version.h"

#include <cstdio>
#include <string>

// Packs the numbers into one comparable long: "V1.2.24" gives 1002024 and "v1.3" gives 1003000.
std::optional<long> version_order(std::string_view text)
{
    // sscanf needs a terminating NUL, which a string_view does not promise.
    std::string t(text.substr(0, 64));
    const char* p = t.c_str();
    if (*p == 'V' || *p == 'v')
        p++;
    int major = 0, minor = 0, patch = 0;
    int n = sscanf(p, "%d.%d.%d", &major, &minor, &patch);
    if (n < 2)
        return std::nullopt;
    return long(major) * 1000000 + long(minor) * 1000 + (n == 3 ? patch : 0);
}
