// The 31 channel memories ("geheugens.json") and the meaning of the LNB list: the active
// LNB and the RF <-> SDR frequency conversions that every other module uses.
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

struct Lnb {
    int id = 0;
    std::string naam;
    double lo_mhz = 0;
    bool above = false; // "boven": LO above the signal, the IF spectrum is inverted
};

// The entry of "lnbs" whose id equals the setting "lnb", or nothing.
std::optional<Lnb> lnb_active();
bool lnb_above();
double lnb_lo();
double sdr_to_rf(double mhz);
double rf_to_sdr(double mhz);

// Logs the active-LNB line when its description changed since the last one logged.
void lnb_log();
// 'H' when the stored "pol" text starts (after blanks) with an H or h, else 'V': the letter
// the LNB line and the controller link carry.
char lnb_polarisation();
// The rule of the "lnbs" setting: at most 16 entries with a whole id 1 .. 999, an LO of
// 100 .. 100000 MHz and a bool "boven"; other entries are dropped.
JsonPtr lnb_list_validate(const cJSON* value);
// The description the LNB line carries now ("none" without an active LNB).
std::string lnb_description();

// Resets the module state; for tests.
void mem_reset_for_test();
