// The meaning of the LNB list: the active LNB, the RF <-> SDR frequency conversions that
// every other module uses, and the active-LNB line of the log.
#pragma once
#include <cjson/cJSON.h>

#include <optional>
#include <string>

#include "core/json.h"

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

// Forgets the last line logged; for tests.
void lnb_reset_for_test();
