// The settings store: the built-in default document, validation of every incoming value,
// the load with its one-time migrations, typed access under one lock, and atomic saves
// of the JSON files of the data directory.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"

// The data directory that json_file_load/json_file_save work in.
void cfg_set_data_dir(const std::string& dir);
const std::string& cfg_data_dir();

// Builds the settings document from the defaults and "instellingen.json" (the start-up load).
void cfg_load();

double cfg_num(const char* key);        // NaN when absent or not a number
bool cfg_bool(const char* key);         // true only for JSON true
std::string cfg_str(const char* key);   // "" when absent or not a string

void cfg_set_num(const char* key, double value);
void cfg_set_bool(const char* key, bool value);
void cfg_set_str(const char* key, const char* value);
// Replaces with a copy of value, marks dirty and applies the change through the listener.
void cfg_set_json(const char* key, const cJSON* value);
// Who applies a changed setting to the hardware; app connects the receiver here.
using CfgApplyListener = void (*)(const char* key);
void cfg_set_apply_listener(CfgApplyListener listener);

// Starts the broadcast and moves the save deadline to now + 2 s.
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
// Replaces the settings document with a fresh copy of the defaults, keeping "net", "lnbs"
// and "api_key"; marks dirty.
void cfg_reset_to_defaults();

// Delayed save: deadline (0 = nothing to save) and the save itself (main loop, stop).
int64_t cfg_save_deadline();
void cfg_save_now();
// Broadcast scheduling of the main loop: pending flag and its earliest time.
bool cfg_broadcast_due(int64_t now);

// Parses a JSON file of the data directory; nullptr when missing, empty, over 1 MiB or invalid.
JsonPtr json_file_load(const char* name);
// Atomic save through "<name>.nieuw", fsync and rename; 0 or -1.
int json_file_save(const char* name, const cJSON* doc);

// Resets all module state; for tests.
void cfg_reset_for_test();
