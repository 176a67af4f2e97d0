// The web page's commands: "set" changes one setting, "act" runs an action, "auth" unlocks
// the key-protected operations of a socket. The dispatcher is also the REST API's way in.
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// A text message of a web page socket.
void page_message(int c, const char* text, size_t len);

// Runs one action object. Without a client (REST), replies go to every web page and the
// per-socket verbs do nothing; the REST API checks the key itself.
void action(std::optional<int> client, const cJSON* act);

// Whether the verb (or "set" of the key) needs the API key when one is stored.
bool action_needs_key(const char* verb);
bool setting_needs_key(const char* key);

// Constant-time comparison of a presented key with the stored "api_key".
bool api_key_matches(const char* presented);

// Runs a short shell command (only "reboot" uses it); tests replace it.
using ShellRunner = std::function<void(const char* command)>;
void action_set_shell_runner(ShellRunner runner);

// Registers the page handler and the close hook with the web server.
void action_start();
void action_reset_for_test();
