// Registers 68 (video path) and 76 (display and mode flags), their one writer, and what they
// are made of: the video filter table, the Viziziruv step, the de-click flag and levels, the
// AM video filter choice and S/N, and the automatic-OSD window.
//
// A change marks a register stale; video_flush writes the stale ones in the order they were
// marked. The supervisor flushes once per main-loop pass, first thing, so a change made
// between passes reaches the hardware before anything the pass writes; a caller whose next
// write to the hardware must come after the register flushes itself.
#pragma once
#include <cstdint>
#include <optional>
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
constexpr int WIDE_FILTER_CODE = 28; // "33": the AD936x FIR is bypassed

// The filters Viziziruv chooses from in FM, widest first, with the C/N each needs.
struct VizStep {
    const char* filter;
    double cn_db;
};
constexpr VizStep VIZ_STEPS[4] = {{"27", 15}, {"16", 11}, {"8", 2}, {"4", -1000}};

// Register 68 or 76 is to be written anew.
void video_config_stale();
void display_flags_stale();
// Writes the stale registers now, in the order they were marked.
void video_flush();
// Marks register 68 stale and flushes at once: for a caller whose next write follows it.
void video_config_write_now();
void display_flags_write_now();

// Register 68 with new de-click levels (percentages) over the stored base; bank only.
void levels_apply(double first, double second);
// Restarts the AM carrier PLL: register 68 once with its AM bit 3 cleared, then in full.
void video_am_pll_restart();

double active_filter_mhz(); // filter the FPGA reports using, 0 when unknown
int am_filter_index();      // 0, 1, 2 for 5, 3, 2 MHz
int am_video_mhz();
// FM only: "auto" on, "ad_fir_off" on and "fpga_fir_off" off.
bool viziziruv_active();

// The Viziziruv step 0..3 into VIZ_STEPS, which the supervisor chooses.
int video_viz_step();
void video_set_viz_step(int step);
// The de-click levels in percent, which the supervisor's level tuner chooses.
double video_declick_first();
double video_declick_second();
void video_set_declick_levels(double first, double second);

// The video filter index (0, 1, 2 for 5, 3, 2 MHz) the AM video filter chose.
void video_set_am_filter_index(int index);
// That index while AM and "auto" are on; nothing otherwise (the filter choice then reads "vbw").
std::optional<int> am_snr_filter_index();
// The S/N lost to the narrower AM video filters, by index.
constexpr double AM_FILTER_CORRECTION_DB[3] = {0, 4.1, 8.2};
// The AM S/N in the current filter from register 292; nothing without sync.
std::optional<double> am_raw_snr();
// AM S/N in dB; NaN unless AM, with the bank, and a positive sync amplitude.
double am_snr();

// Register 68 as last computed with bits 11-21 cleared, and its de-click bit.
uint32_t video_config_base();
bool declick_flag();
bool declick_condition();

// Starts the 10 s window in which "osd_auto" shows the automatic OSD.
void osd_auto_window_start();

void video_reset_for_test();
