// The web page's commands: "set" changes one setting, "act" runs an action, "auth" unlocks
// the key-protected operations of a socket. The typed operations are the REST API's way in.
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "picture/scope.h"
#include "web/key.h"

// A text message of a web page socket.
void page_message(int c, const char* text, size_t len);

// Runs one action object. Without a client (REST), replies go to every web page and the
// per-socket verbs do nothing; the REST API checks the key itself.
void action(std::optional<int> client, const cJSON* act);

// The operations behind the verbs, with their arguments already typed. client: the web
// page that asked, none for the REST API (its private replies then go to every page).
// Memory numbers outside 1..31 and empty memories do nothing; results are 0 or -1.
int action_tune_rf(std::optional<int> client, double rf_mhz); // "rf": -1 outside the SDR range
int action_step(double mhz);                                   // "step": |mhz| <= 100
void action_seek(bool up);                                     // "zoek" with v > 0 for up
void action_find();                                            // "vind"
void action_stop();                                            // "stop"
void action_ms_restart();                                      // "ms_reset"
void action_ad_defaults();                                     // "ad_defaults"
void action_scope_select(const ScopeSelection& sel);           // "wfm"
int action_mem_save(int nr, const std::string& naam);
int action_mem_name(int nr, const std::string& naam);
int action_mem_erase(int nr);
int action_mem_load(int nr);
// "net_apply": the "net" object copied, "managed" set, validated and stored; then applied.
int action_net_apply(const cJSON* net);
int action_mac_set(const std::optional<std::string>& mac); // none: three random bytes
void action_defaults();
// "restore": data holds "cfg" (object) and/or "mems" (array).
void action_restore(const cJSON* data);
int action_fw_check();
int action_fw_install(const std::string& version);
int action_ctrl_fw_install(const std::string& version);
int action_fw_rollback();
int action_fw_remove();
void action_reboot();

// A scope selection from an object's members named line, field, luma only, vsync,
// vectorscope and flipped (in that order): numbers truncated, missing ones 0 and false.
ScopeSelection action_scope_selection(const cJSON* obj, const char* const names[6]);

// Whether the verb's row (or the setting's descriptor, for "set") needs the API key when
// one is stored; an unknown verb needs none.
bool action_needs_key(const char* verb);
bool setting_needs_key(const char* key);

// Runs a short shell command (only "reboot" uses it); tests replace it.
using ShellRunner = std::function<void(const char* command)>;
void action_set_shell_runner(ShellRunner runner);

// Registers the page handler and the close hook with the web server.
void action_start();
void action_reset_for_test();
