// The API key rule shared by the REST routes, the uploads and the unlocking of a web page
// socket: the stored "api_key" and the text a client presents.
#pragma once

enum class WebKey {
    ok,          // a key is stored and the presented one equals it
    none_stored, // "api_key" is empty: nothing can match
    wrong,       // a key is stored and none, or another one, was presented
};

// presented: the client's key, nullptr when it sent none.
WebKey web_key_check(const char* presented);
bool web_key_stored();

// Constant-time comparison of a presented key with the stored "api_key".
bool api_key_matches(const char* presented);
