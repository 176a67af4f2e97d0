// The API key rule shared by the REST routes, the uploads and the unlocking of a web page
// socket: the stored "api_key" and the text a client presents.
#include "web/key.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/cfg.h"
#include "core/clock.h"
#include "web/http.h"
#include "web/web_keys.h"

namespace {

constexpr int FREE_TRIES = 5;
constexpr int64_t PACE_MS = 1000;
constexpr int PEERS = 32; // the peers with wrong keys remembered; the stalest goes first

struct PeerTries {
    bool used = false;
    uint8_t addr[16] = {};
    int wrong = 0;
    int64_t next_ms = 0; // the last booked try
    int64_t last_ms = 0;
};
PeerTries peers[PEERS];

PeerTries* peer_entry(int c, bool create)
{
    uint8_t addr[16] = {}; // the peer's group; peers without an address share one entry
    web_peer(c, addr);
    PeerTries* stalest = &peers[0];
    for (PeerTries& p : peers) {
        if (p.used && memcmp(p.addr, addr, sizeof addr) == 0)
            return &p;
        if (!p.used || (stalest->used && p.last_ms < stalest->last_ms))
            stalest = &p;
    }
    if (!create)
        return nullptr;
    *stalest = PeerTries{};
    stalest->used = true;
    memcpy(stalest->addr, addr, sizeof addr);
    return stalest;
}

} // namespace

bool web_key_stored() { return !cfg_str(KEY_API_KEY).empty(); }

WebKey web_key_check(const char* presented)
{
    if (!web_key_stored())
        return WebKey::none_stored;
    return presented && api_key_matches(presented) ? WebKey::ok : WebKey::wrong;
}

WebKey web_key_try(int c, const char* presented)
{
    WebKey k = web_key_check(presented);
    if (!presented) // no key is no guess
        return k;
    if (k == WebKey::wrong) {
        PeerTries* p = peer_entry(c, true);
        p->wrong++;
        p->last_ms = now_ms();
    } else if (k == WebKey::ok) {
        if (PeerTries* p = peer_entry(c, false))
            *p = PeerTries{};
    }
    return k;
}

int64_t web_key_pace(int c)
{
    PeerTries* p = peer_entry(c, false);
    if (!p || p->wrong < FREE_TRIES)
        return 0;
    p->next_ms = std::max(now_ms(), p->next_ms) + PACE_MS;
    return p->next_ms;
}

void web_key_reset_for_test()
{
    for (PeerTries& p : peers)
        p = PeerTries{};
}

bool api_key_matches(const char* presented)
{
    std::string stored = cfg_str(KEY_API_KEY);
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
