// Settings turned into receiver hardware state: the complete apply sequence, the reaction
// to one changed setting, the video filter table and the registers 68, 76 and 92.
#pragma once
#include <cstdint>
#include <string>

// One row of the video filter table: setting name, FPGA code, AD936x FIR, analogue MHz.
struct FilterRow {
    const char* name;
    int code;
    const char* ad_fir;
    int rf_bw_mhz;
};
// The row named name; row "27" when the name is not in the table.
const FilterRow& filter_row(const std::string& name);
// The row with an FPGA filter code, nullptr when none has it.
const FilterRow* filter_row_by_code(int code);

// The filters Viziziruv chooses from in FM, widest first, with the C/N each needs.
struct VizStep {
    const char* filter;
    double cn_db;
};
constexpr VizStep VIZ_STEPS[4] = {{"27", 15}, {"16", 11}, {"8", 2}, {"4", -1000}};

// The complete apply sequence: start-up (with the bank), "rf_in" changes, factory reset.
void receiver_apply_all();
// Reactions to a stored setting that the settings table names.
void modulation_changed(); // "mod"
void viziziruv_switched(); // "auto"
void afc_changed();        // "afc"

void filter_apply(bool by_hand);
uint32_t video_config_apply(); // the value for register 68 (written with the bank only)
void display_flags_apply();
void dac_apply();
// Stores the DAC type (8 or 10 bit) in the "hardware" file and rewrites register 92.
void dac_type_set(int bits);
int dac_is_8bit();

double active_filter_mhz(); // filter the FPGA reports using, 0 when unknown
int am_filter_index();      // 0, 1, 2 for 5, 3, 2 MHz
int am_video_mhz();
int ana_bw_mhz();           // "ana_bw" when within 20..56, else 30
// FM only: "auto" on, "ad_fir_off" on and "fpga_fir_off" off.
bool viziziruv_active();

// The seek filter: set by hand tunes and seeks, cleared by filter choices and searches.
bool seek_filter_active();
void seek_filter_set_active(bool on);
int64_t seek_filter_deadline(); // 0 = none
void seek_filter_set_deadline(int64_t at);
bool seek_filter_find_mark();
void seek_filter_set_find_mark(bool on);
void seek_filter_clear(); // flag, deadline and find mark

// Register 68 as last computed with bits 11-21 cleared, and its de-click bit.
uint32_t video_config_base();
bool declick_flag();
bool declick_condition();

// Starts the 10 s window in which "osd_auto" shows the automatic OSD.
void osd_auto_window_start();

// Resets caches and state; for tests (the "hardware" file is read again afterwards).
void receiver_reset_for_test();
