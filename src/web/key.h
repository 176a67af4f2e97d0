// The API key rule shared by the REST routes, the uploads and the unlocking of a web page
// socket: the stored "api_key" and the text a client presents.
#pragma once
#include <cstdint>

enum class WebKey {
    ok,          // a key is stored and the presented one equals it
    none_stored, // "api_key" is empty: nothing can match
    wrong,       // a key is stored and none, or another one, was presented
};

// presented: the client's key, nullptr when it sent none.
WebKey web_key_check(const char* presented);
// The same check for a try from connection c, counted for its peer (an IPv6 peer by its
// /64, web_peer_group): a wrong key counts, the right one clears the count.
WebKey web_key_try(int c, const char* presented);
// Guessing is paced per peer: after 5 wrong keys every further try from it waits
// 1 s after the one before. The time until which a try from c must wait (the slot is
// booked for it), 0 when it may go at once.
int64_t web_key_pace(int c);
void web_key_reset_for_test();
bool web_key_stored();

// Constant-time comparison of a presented key with the stored "api_key".
bool api_key_matches(const char* presented);
