// The settings store: the built-in default document, validation of every incoming value,
// the load with the owners' migrations and corrections, typed access under one lock, and
// atomic saves of the JSON files of the data directory.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/json.h"

// Long member names of the elements of an array setting, as the REST API shows them.
struct SettingMember {
    const char* stored;
    const char* shown;
};

// One setting, declared once in its owner's table: the default document, the validation,
// the REST sections, the channel memories, the key rule and the reaction to a change all
// read it. Numbers are places in a fixed order that files and answers keep.
struct SettingDesc {
    const char* key;
    int file_pos;                    // place in "instellingen.json"
    const char* dflt;                // default value as JSON text; its type is the key's type
    double min = NAN, max = NAN;     // numbers: incoming values are clamped into the range
    std::span<const char* const> choices = {}; // texts: the only values accepted
    size_t max_len = 0;              // texts: longest accepted in bytes (0: 200)
    // The key's own rule: for a text it runs after the length check and before the choices;
    // for a number before the range clamp; for an object on the given members, before they
    // are merged; for an array it is the whole rule. nullptr rejects the value.
    JsonPtr (*validate)(const cJSON* value) = nullptr;
    const char* rest_section = nullptr; // nullptr: the REST API does not show the key
    const char* rest_name = nullptr;
    int rest_pos = 0;                // place within the REST sections
    std::span<const SettingMember> members = {};
    int memory_pos = 0;              // place in a channel memory, from 1 (0: not kept there)
    bool needs_key = false;          // with a stored API key, changing it needs the key
    void (*apply)() = nullptr;       // the owner's reaction to a change of the value
    bool kept_on_reset = false;      // "back to the defaults" leaves the value as it is
};

// What an owner does to its keys at the start-up load, beside its table. Every table's
// migrate runs, then the merge, then every table's correct, each in the order the tables
// were registered; owners touch only their own keys, so that order never changes a result.
struct SettingsOnLoad {
    // The file as read, before it is merged: the one-time moves of an older file format.
    // Not called without a usable file.
    void (*migrate)(cJSON* file) = nullptr;
    // The merged document, with a file or without one (file nullptr): the values the owner
    // corrects at every start, not marked as changes. It runs under the store's lock: it
    // works on doc alone (cfg_doc_replace) and may call only cfg_defaults and cfg_setting.
    void (*correct)(cJSON* doc, const cJSON* file) = nullptr;
};
// Adds an owner's table (start-up, before cfg_load; a table given twice counts once).
void cfg_register_settings(std::span<const SettingDesc> table, SettingsOnLoad on_load = {});
// For the load's correct: sets key of doc to item when doc has the key; item is taken either way.
void cfg_doc_replace(cJSON* doc, const char* key, cJSON* item);
// The descriptor of key, nullptr for an unknown key.
const SettingDesc* cfg_setting(const char* key);
// Every registered setting in the order of the file.
std::span<const SettingDesc* const> cfg_settings();
// The settings a channel memory keeps, in the order a memory stores them.
std::span<const SettingDesc* const> cfg_memory_settings();
// Printable ASCII of a JSON text without '"' and '\\' (which would break a name out of
// JSON or the page), at most max_chars; "" for anything but a text.
std::string cfg_clean_name(const cJSON* v, size_t max_chars);

// The data directory that json_file_load/json_file_save work in.
void cfg_set_data_dir(const std::string& dir);
const std::string& cfg_data_dir();

// Builds the settings document from the defaults and "instellingen.json" (the start-up load).
void cfg_load();

// Moves on with every change of the settings document (never 0): a value made of settings
// for every pass is made again only when the generation it was made at has passed.
uint64_t cfg_generation();

// A value made of settings for a reader that asks every pass: made again only after the
// settings changed since it was made. One thread's; each reader keeps its own.
template <class T>
class CfgDerived {
public:
    template <class Make>
    const T& get(Make make)
    {
        if (const uint64_t gen = cfg_generation(); gen != made_at) {
            made_at = gen;
            value = make();
        }
        return value;
    }
    void forget() { made_at = 0; }

private:
    uint64_t made_at = 0; // 0 = not made yet
    T value{};
};

double cfg_num(const char* key);        // NaN when absent or not a number
bool cfg_bool(const char* key);         // true only for JSON true
std::string cfg_str(const char* key);   // "" when absent or not a string

void cfg_set_num(const char* key, double value);
void cfg_set_bool(const char* key, bool value);
void cfg_set_str(const char* key, const char* value);
// Replaces with a copy of value, marks dirty and applies the change (cfg_apply).
void cfg_set_json(const char* key, const cJSON* value);
// Tells the change listener, then runs the owner's reaction to a change of key.
void cfg_apply(const char* key);
// Told of every applied change before its owner reacts (the weak-signal search watches
// for hand tuning); app connects it.
using CfgChangeListener = void (*)(const char* key);
void cfg_set_change_listener(CfgChangeListener listener);

// Starts the broadcast and schedules the save (see JsonSaveTimer).
void cfg_mark_dirty();

// A cleaned copy of value for key, or nullptr when the value is rejected.
JsonPtr cfg_validate(const char* key, const cJSON* value);
// Validates and stores every member of obj in order; rejected members are skipped.
void cfg_merge(const cJSON* obj);

// A deep copy of the settings document (taken under the lock).
JsonPtr cfg_copy();
// A deep copy of one value, nullptr when absent.
JsonPtr cfg_get_json(const char* key);
// The read-only default document.
const cJSON* cfg_defaults();
// Replaces the settings document with a fresh copy of the defaults, keeping the values of
// the settings kept_on_reset; marks dirty.
void cfg_reset_to_defaults();

// Delayed save: deadline (0 = nothing unsaved) and the save itself (main loop, stop); 0 or -1.
int64_t cfg_save_deadline();
int cfg_save_now();
// Broadcast scheduling of the main loop: pending flag and its earliest time.
bool cfg_broadcast_due(int64_t now);

// Parses a JSON file of the data directory; nullptr when missing, empty, over 1 MiB or invalid.
JsonPtr json_file_load(const char* name);
// Atomic save through "<name>.nieuw", fsync and rename; 0 or -1.
int json_file_save(const char* name, const cJSON* doc);
// The saves json_file_save made and the ones that failed, since start (never reset).
struct JsonSaveCounts {
    uint64_t saves = 0, failures = 0;
};
JsonSaveCounts json_save_counts();

// When a JSON file of the data directory is written: 2 s after the last change, but never
// later than 10 s after the first change not yet on disk, so steady changes cannot put it
// off; a failed save is tried again every 10 s until one succeeds.
struct JsonSaveTimer {
    bool unsaved = false;
    int64_t first_ms = 0; // the oldest change not on disk (or the last failed try)
    int64_t deadline = 0; // 0: nothing unsaved
};
void json_save_changed(JsonSaveTimer& t, int64_t now);
// Saves doc as name and moves the timer on: cleared on success, a retry in 10 s on failure.
int json_save_run(JsonSaveTimer& t, const char* name, const cJSON* doc);

// Resets all module state; for tests.
void cfg_reset_for_test();
