// Settings turned into receiver hardware state: the complete apply sequence, the reaction
// to one changed setting, and register 92 with the DAC type.
#pragma once
#include <cstdint>
#include <string>

// The filter path and registers 68 and 76, for the callers above rx that used to find them here.
#include "rx/filter.h"
#include "rx/video.h"

// The complete apply sequence: start-up (with the bank), "rf_in" changes, factory reset.
void receiver_apply_all();
// Reactions to a stored setting that the settings table names.
void modulation_changed(); // "mod"
void viziziruv_switched(); // "auto"
void afc_changed();        // "afc"

void dac_apply();
// Stores the DAC type (8 or 10 bit) in the "hardware" file and rewrites register 92.
void dac_type_set(int bits);
int dac_is_8bit();

// Forgets the DAC type; for tests (the "hardware" file is read again afterwards).
void receiver_reset_for_test();
