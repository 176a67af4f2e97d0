// Registers 68 and 76 and what they are made of; the only writer of either.
#include "rx/video.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/cfg.h"
#include "core/clock.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "rx/lnb.h"
#include "rx/measure.h"
#include "rx/receiver_sinks.h"
#include "rx/rx_keys.h"
#include "rx/tuner.h"

namespace {

constexpr FilterRow FILTERS[] = {
    {"27", 1, "27", 30},  {"26", 2, "27", 30},  {"25", 3, "27", 29},  {"24", 4, "27", 28},
    {"23", 5, "27", 27},  {"22", 6, "27", 26},  {"21", 7, "27", 25},  {"20", 8, "27", 24},
    {"19", 9, "27", 23},  {"18", 10, "18", 22}, {"17", 11, "18", 21}, {"16", 12, "18", 20},
    {"15", 13, "18", 19}, {"14", 14, "18", 18}, {"13", 15, "18", 17}, {"12", 16, "12", 16},
    {"11", 17, "12", 15}, {"10", 18, "12", 14}, {"9", 19, "12", 13},  {"8", 20, "12", 12},
    {"7", 21, "12", 11},  {"6", 22, "12", 10},  {"5", 23, "12", 9},   {"4", 24, "12", 8},
    {"33", WIDE_FILTER_CODE, "uit", 45},
};
constexpr int AM_VIDEO_MHZ[3] = {5, 3, 2};
constexpr uint32_t VIDEO_AM_CLAMP_ON = 0x1DA;  // bits 1 and 3, AM filter code 29 in bits 4-8
constexpr uint32_t VIDEO_AM_CLAMP_OFF = 0x1DE; // the same with clamp off (bit 2)
constexpr uint32_t VIDEO_AM_PLL_BIT = 0x8;     // bit 3: cleared for a moment, the PLL starts anew
constexpr uint32_t VIDEO_DECLICK_FIELDS = 0x3FF800; // bits 11-21: de-click flag and levels
constexpr double DECLICK_MIN_MHZ = 12;
constexpr int64_t OSD_AUTO_WINDOW_MS = 10000;

enum Reg : uint8_t { R68 = 1, R76 = 2 };

struct Video {
    uint8_t stale[2] = {}; // registers waiting, in the order they were marked
    int n_stale = 0;
    uint32_t base = 0;
    bool declick = false;
    int viz = 0;
    double first = 50, second = 30;
    int am_index = 0;
    int64_t osd_window_from = 0; // 0 = never started
    CfgDerived<bool> viz_active; // viziziruv_active, asked every pass
} v;

uint32_t bit(bool on, uint32_t mask) { return on ? mask : 0; }

// round(x) limited to lo..hi, NaN gives nan_value; clamping first keeps the conversion defined.
int64_t round_limited(double x, double lo, double hi, int64_t nan_value)
{
    if (std::isnan(x))
        return nan_value;
    return std::llround(std::clamp(x, lo, hi));
}

bool am() { return tune_am_active(); }

uint32_t am_word() { return bit(cfg_bool(KEY_CB_RAMP), reg::VIDEO_RAMP) | bit(cfg_bool(KEY_COLORBAR), reg::VIDEO_COLORBAR) |
                            (cfg_bool(KEY_CLAMP) ? VIDEO_AM_CLAMP_ON : VIDEO_AM_CLAMP_OFF); }

//  Register 68 (video path), FM:
//  bit 0 invert ("inv" XOR LNB "boven")   bit 1 de-emphasis off   bit 2 clamp off
//  bits 4-8 filter code                   bit 9 colour bar        bit 10 ramp
//  bit 11 de-click                        bits 12-17 first level x 64 / 100 (16..63)
//  bits 18-21 second level x 32 / 100 (1..15)
//  bit 22 DC/TNR test                     bits 23-31 "dc_vertr" / 4 (0..511)
//  AM: colour bar and ramp with 0x1DA (clamp on) or 0x1DE; base 0.
void write_video_config()
{
    uint32_t w;
    if (am()) {
        w = am_word();
        v.base = 0;
        // AM has no de-click: the flag follows the register, so its level tuner stays away.
        v.declick = false;
    } else {
        std::string name = seek_filter_active() ? cfg_str(KEY_VANG_BW)
                           : viziziruv_active() ? VIZ_STEPS[std::clamp(v.viz, 0, 3)].filter
                                                : cfg_str(KEY_FILTER);
        const FilterRow& row = filter_row(name);
        uint32_t code = cfg_bool(KEY_FPGA_FIR_OFF) ? 0 : uint32_t(row.code);
        v.declick = declick_condition() && code != 0 && atof(row.name) >= DECLICK_MIN_MHZ;
        w = bit(cfg_bool(KEY_INV) != lnb_above(), reg::VIDEO_INVERT) |
            bit(cfg_bool(KEY_DEEMPH_OFF), reg::VIDEO_DEEMPH_OFF) | bit(!cfg_bool(KEY_CLAMP), reg::VIDEO_CLAMP_OFF) |
            code << reg::VIDEO_FILTER_SHIFT | bit(cfg_bool(KEY_COLORBAR), reg::VIDEO_COLORBAR) |
            bit(cfg_bool(KEY_CB_RAMP), reg::VIDEO_RAMP) | bit(v.declick, reg::VIDEO_DECLICK);
        w |= uint32_t(round_limited(v.first * 64 / 100, 16, 63, 16)) << reg::VIDEO_DECLICK1_SHIFT;
        w |= uint32_t(round_limited(v.second * 32 / 100, 1, 15, 1)) << reg::VIDEO_DECLICK2_SHIFT;
        w |= bit(tnr_split_view() || cfg_bool(KEY_DC_HALVE) || cfg_bool(KEY_DC_TEST), reg::VIDEO_DCTEST);
        w |= uint32_t(round_limited(cfg_num(KEY_DC_VERTR) / 4, 0, 511, 0)) << reg::VIDEO_DC_SHIFT;
        v.base = w & ~VIDEO_DECLICK_FIELDS;
    }
    if (bank_present())
        reg_write(reg::VIDEO, w);
}

//  Register 76 (display and mode flags):
//  bit 2 AM Viziziruv   bit 3 automatic OSD   bit 4 AM   bit 5 Viziziruv active (no seek filter)
//  bits 6-7 AM filter index   bits 8-15 RSSI + 32 (1..255, 0 = none)
//  bits 16-21 S/N (AM) or C/N (FM) in dB, 0xC00000 below 0, 0xBF0000 above 63, bit 23 valid
void write_display_flags()
{
    if (!bank_present())
        return;
    uint32_t w = 0;
    if (double rssi = measure_level_dbuv(now_ms()); std::isfinite(rssi))
        w |= uint32_t(round_limited(rssi + 32, 1, 255, 0)) << reg::DISPLAY_RSSI_SHIFT;
    bool osd = false;
    if (!cfg_bool(KEY_OSD_U1)) {
        bool window = v.osd_window_from != 0 && now_ms() - v.osd_window_from < OSD_AUTO_WINDOW_MS;
        osd = cfg_bool(KEY_MS_OSD) || (cfg_bool(KEY_OSD_AUTO) && window);
    }
    w |= bit(osd, reg::DISPLAY_AUTO_OSD);
    w |= bit(viziziruv_active() && !seek_filter_active(), reg::DISPLAY_AUTO);
    w |= uint32_t(am_filter_index()) << reg::DISPLAY_AM_FILTER_SHIFT;
    w |= bit(am(), reg::DISPLAY_AM) | bit(am() && cfg_bool(KEY_AUTO), reg::DISPLAY_AM_AUTO);
    double q = am() ? am_snr() : measure_cn_video(now_ms());
    if (!std::isnan(q)) {
        if (q < 0)
            w |= reg::DISPLAY_SN_VALID | reg::DISPLAY_SN_NEGATIVE;
        else if (q > 63)
            w |= reg::DISPLAY_SN_VALID | 63u << reg::DISPLAY_SN_SHIFT;
        else
            w |= reg::DISPLAY_SN_VALID | uint32_t(std::lround(q)) << reg::DISPLAY_SN_SHIFT;
    }
    reg_write(reg::DISPLAY, w);
}

void mark(Reg r)
{
    for (int i = 0; i < v.n_stale; i++)
        if (v.stale[i] == r)
            return;
    v.stale[v.n_stale++] = r;
    // Without the bank nothing is written: the flag and base are brought up to date at once.
    if (!bank_present())
        video_flush();
}

} // namespace

const FilterRow& filter_row(const std::string& name)
{
    for (const FilterRow& r : FILTERS)
        if (name == r.name)
            return r;
    return FILTERS[0];
}

const FilterRow* filter_row_by_code(int code)
{
    for (const FilterRow& r : FILTERS)
        if (r.code == code)
            return &r;
    return nullptr;
}

void video_config_stale() { mark(R68); }
void display_flags_stale() { mark(R76); }

void video_flush()
{
    // Taken first: a register marked again while writing waits for the next flush.
    uint8_t order[2] = {v.stale[0], v.stale[1]};
    int n = v.n_stale;
    v.n_stale = 0;
    for (int i = 0; i < n; i++) {
        if (order[i] == R68)
            write_video_config();
        else
            write_display_flags();
    }
}

void video_config_write_now()
{
    mark(R68);
    video_flush();
}

void display_flags_write_now()
{
    mark(R76);
    video_flush();
}

//  Register 68 bits 11-21 over the stored base: bit 11 de-click, bits 12-17 first level
//  x 64 / 100 (16..63), bits 18-21 second level x 32 / 100 (1..15).
void levels_apply(double first, double second)
{
    if (!bank_present())
        return;
    auto field = [](double x, double scale, double lo, double hi) {
        return std::isnan(x) ? uint32_t(lo) : uint32_t(std::llround(std::clamp(x * scale / 100, lo, hi)));
    };
    uint32_t w = v.base | (v.declick ? reg::VIDEO_DECLICK : 0) | field(second, 32, 1, 15) << reg::VIDEO_DECLICK2_SHIFT |
                 field(first, 64, 16, 63) << reg::VIDEO_DECLICK1_SHIFT;
    reg_write(reg::VIDEO, w);
}

void video_am_pll_restart()
{
    if (bank_present())
        reg_write(reg::VIDEO, am_word() & ~VIDEO_AM_PLL_BIT);
    video_config_write_now();
}

bool viziziruv_active()
{
    return v.viz_active.get(
        [] { return cfg_bool(KEY_AUTO) && !am() && cfg_bool(KEY_AD_FIR_OFF) && !cfg_bool(KEY_FPGA_FIR_OFF); });
}

int am_filter_index()
{
    if (am() && cfg_bool(KEY_AUTO)) {
        if (auto i = am_snr_filter_index())
            return std::clamp(*i, 0, 2);
    }
    std::string vbw = cfg_str(KEY_VBW);
    return vbw == "3" ? 1 : vbw == "2" ? 2 : 0;
}

int am_video_mhz() { return AM_VIDEO_MHZ[am_filter_index()]; }

double active_filter_mhz()
{
    if (!bank_present())
        return 0;
    // Register 256: code bits 0-2 from bits 27-29, bits 3-4 from bits 14-15.
    uint32_t w = reg_read(reg::ST_LOCK);
    int code = int((w >> 27) & 7) | int((w >> 14) & 3) << 3;
    const FilterRow* r = filter_row_by_code(code);
    return r ? atof(r->name) : 0;
}

int video_viz_step() { return v.viz; }
void video_set_viz_step(int step) { v.viz = step; }
double video_declick_first() { return v.first; }
double video_declick_second() { return v.second; }
void video_set_declick_levels(double first, double second)
{
    v.first = first;
    v.second = second;
}

void video_set_am_filter_index(int index) { v.am_index = index; }

std::optional<int> am_snr_filter_index()
{
    if (!tune_am_active() || !cfg_bool(KEY_AUTO))
        return std::nullopt;
    return v.am_index;
}

//  Register 292: bits 0-15 signed sync amplitude, bits 16-31 noise x 16.
//  The S/N in the current filter; 60 dB when there is no noise; nothing without sync.
std::optional<double> am_raw_snr()
{
    uint32_t w = reg_read(reg::ST_VIDEO_SN);
    int sync = int16_t(w & 0xFFFF);
    double noise = double(w >> 16) / 16;
    if (sync <= 0)
        return std::nullopt;
    if (noise == 0)
        return 60.0;
    return 20 * std::log10(sync * 7.0 / 3.0 / (noise / 1.6));
}

double am_snr()
{
    if (!tune_am_active() || !bank_present())
        return NAN;
    auto raw = am_raw_snr();
    if (!raw)
        return NAN;
    return *raw - AM_FILTER_CORRECTION_DB[am_filter_index()] + 1.7;
}

uint32_t video_config_base() { return v.base; }
bool declick_flag() { return v.declick; }

bool declick_condition()
{
    if (cfg_bool(KEY_DC_TEST))
        return true;
    return !tuner_searching() && tnr_detected() && tnr_declick_wanted();
}

void osd_auto_window_start() { v.osd_window_from = now_ms(); }

void video_reset_for_test() { v = Video{}; }
