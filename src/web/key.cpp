// The API key rule shared by the REST routes, the uploads and the unlocking of a web page
// socket: the stored "api_key" and the text a client presents.
#include "web/key.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/cfg.h"

bool web_key_stored() { return !cfg_str("api_key").empty(); }

WebKey web_key_check(const char* presented)
{
    if (!web_key_stored())
        return WebKey::none_stored;
    return presented && api_key_matches(presented) ? WebKey::ok : WebKey::wrong;
}

bool api_key_matches(const char* presented)
{
    std::string stored = cfg_str("api_key");
    size_t plen = strlen(presented);
    // Every byte of the longer text is looked at, so the time says nothing about the key.
    size_t n = std::max(stored.size(), plen);
    unsigned diff = stored.size() != plen;
    for (size_t i = 0; i < n; i++) {
        unsigned char a = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
        unsigned char b = i < plen ? static_cast<unsigned char>(presented[i]) : 0;
        diff |= unsigned(a ^ b);
    }
    return diff == 0 && !stored.empty();
}
