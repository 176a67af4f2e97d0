// The 31 channel memories ("geheugens.json").
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

constexpr int MEM_PLACES = 31;
constexpr const char* MEM_FILE = "geheugens.json";

// Start-up: loads "geheugens.json" and pads it to 31 places (null = empty place).
void mem_load();

// The memories document, an array of 31 places; main thread only.
cJSON* mem_doc();

// Schedules the memories save like the settings' (JsonSaveTimer).
void mem_mark_dirty();
// Deadline of the delayed save (0 = nothing unsaved) and the save itself (main loop, stop); 0 or -1.
int64_t mem_save_deadline();
int mem_save_now();

// {"t":"mem","list":[...]} with a copy of the memories document.
std::string mem_message();
// Hands the memories message to send: the web layer's send-to-one or send-to-all.
void mem_send(const std::function<void(const std::string&)>& send);

// Resets the module state; for tests.
void mem_reset_for_test();
