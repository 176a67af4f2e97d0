// Settings turned into receiver hardware state: the complete apply sequence, the reaction
// to one changed setting, the video filter table and the registers 68, 76 and 92.
#include "rx/receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/notice.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "rx/am_assist.h"
#include "rx/lnb.h"
#include "rx/measure.h"
#include "rx/receiver_sinks.h"
#include "rx/regulator.h"
#include "rx/rx_settings.h"
#include "rx/search.h"
#include "rx/sound.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "rx/weak_search.h"

namespace {

constexpr FilterRow FILTERS[] = {
    {"27", 1, "27", 30},  {"26", 2, "27", 30},  {"25", 3, "27", 29},  {"24", 4, "27", 28},
    {"23", 5, "27", 27},  {"22", 6, "27", 26},  {"21", 7, "27", 25},  {"20", 8, "27", 24},
    {"19", 9, "27", 23},  {"18", 10, "18", 22}, {"17", 11, "18", 21}, {"16", 12, "18", 20},
    {"15", 13, "18", 19}, {"14", 14, "18", 18}, {"13", 15, "18", 17}, {"12", 16, "12", 16},
    {"11", 17, "12", 15}, {"10", 18, "12", 14}, {"9", 19, "12", 13},  {"8", 20, "12", 12},
    {"7", 21, "12", 11},  {"6", 22, "12", 10},  {"5", 23, "12", 9},   {"4", 24, "12", 8},
    {"33", 28, "uit", 45},
};
constexpr int WIDE_FILTER_CODE = 28;   // "33": the AD936x FIR is bypassed
constexpr int WIDE_FILTER_MIN_BW = 45;
constexpr int AM_VIDEO_MHZ[3] = {5, 3, 2};
constexpr uint32_t VIDEO_AM_CLAMP_ON = 0x1DA;  // bits 1 and 3, AM filter code 29 in bits 4-8
constexpr uint32_t VIDEO_AM_CLAMP_OFF = 0x1DE; // the same with clamp off (bit 2)
constexpr uint32_t VIDEO_DECLICK_FIELDS = 0x3FF800; // bits 11-21: de-click flag and levels
constexpr double DECLICK_MIN_MHZ = 12;
constexpr int64_t OSD_AUTO_WINDOW_MS = 10000;
constexpr const char* HARDWARE_FILE = "hardware";

bool seek_active = false;
int64_t seek_deadline = 0;
bool seek_find_mark = false;
uint32_t video_base = 0;
bool declick = false;
int dac_8bit_cache = -1; // -1 = "hardware" not read yet
int64_t osd_window_from = 0; // 0 = never started

uint32_t bit(bool on, uint32_t mask) { return on ? mask : 0; }

// round(v) limited to lo..hi, NaN gives nan_value; clamping first keeps the conversion defined.
int64_t round_limited(double v, double lo, double hi, int64_t nan_value)
{
    if (std::isnan(v))
        return nan_value;
    return std::llround(std::clamp(v, lo, hi));
}

// Signed phase steps and pattern numbers take any finite number: only their low bits count.
uint32_t low_bits(const char* key, uint32_t mask)
{
    return uint32_t(round_limited(cfg_num(key), -1048576, 1048576, 0)) & mask;
}

std::string hardware_path()
{
    char path[300];
    snprintf(path, sizeof path, "%s/%s", cfg_data_dir().c_str(), HARDWARE_FILE);
    return path;
}

bool am() { return tune_am_active(); }




void fir_disable()
{
    iio_write_attr("in_voltage_filter_fir_en", "0");
    ad_fir_set_loaded("uit");
}

void ad_fir_take(const char* name)
{
    ad_fir_select(name);
    gain_apply();
    ms_holdoff_start();
    ad_fir_set_loaded(name);
    ad_set_rf_bandwidth_mhz(0);
}

} // namespace

void modulation_changed()
{
    seek_filter_clear();
    am_track_clear();
    search_end_idle(); // an FM search would go on stepping in AM, an AM seek in FM
    iq_apply();
    TuneState& st = tune_state();
    if (st.base_hz != 0) {
        tune_to_hz(am() ? st.base_hz : st.base_hz + fine_offset_hz());
        st.current_hz = tuned_hz();
    } else if (st.lo_hz != 0) {
        tune_to_hz(tuned_hz());
    } else {
        nco_set(st.nco_offset_hz);
    }
    filter_apply(false);
    display_flags_apply();
    sound_apply();
    mute_apply();
    gain_apply();
    sync_restart();
    if (am())
        notice(false, "AM (VSB): synchronous detection, sound FM 5.5 MHz");
    else
        notice(false, "FM");
}

void viziziruv_switched()
{
    bool on = cfg_bool(KEY_AUTO);
    if (am()) {
        display_flags_apply();
        if (on)
            notice(false, "Viziziruv on: video filter by S/N");
        else
            notice(false, "Viziziruv off: video filter %s MHz", cfg_str(KEY_VBW).c_str());
        return;
    }
    seek_filter_clear();
    display_flags_apply();
    supervisor_viz_reset();
    std::string filter = cfg_str(KEY_FILTER);
    if (on && viziziruv_active())
        notice(false, "Viziziruv on (filter by C/N)");
    else if (on)
        notice(false, "Viziziruv needs the AD936x FIR off: filter stays at %s MHz", filter.c_str());
    else
        notice(false, "Viziziruv off: back to %s MHz", filter.c_str());
    filter_apply(false);
}

void afc_changed()
{
    if (cfg_bool(KEY_AFC)) {
        afc_start();
        return;
    }
    afc_state().active = false;
    TuneState& st = tune_state();
    if (!am() && st.base_hz != 0) {
        st.centre_hz = st.base_hz;
        fine_apply();
    }
}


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

int ana_bw_mhz()
{
    int v = atoi(cfg_str(KEY_ANA_BW).c_str());
    return v >= 20 && v <= 56 ? v : 30;
}

bool viziziruv_active()
{
    return cfg_bool(KEY_AUTO) && !am() && cfg_bool(KEY_AD_FIR_OFF) && !cfg_bool(KEY_FPGA_FIR_OFF);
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

bool seek_filter_active() { return seek_active; }
void seek_filter_set_active(bool on) { seek_active = on; }
int64_t seek_filter_deadline() { return seek_deadline; }
void seek_filter_set_deadline(int64_t at) { seek_deadline = at; }
bool seek_filter_find_mark() { return seek_find_mark; }
void seek_filter_set_find_mark(bool on) { seek_find_mark = on; }
void seek_filter_clear()
{
    seek_active = false;
    seek_deadline = 0;
    seek_find_mark = false;
}

uint32_t video_config_base() { return video_base; }
bool declick_flag() { return declick; }

bool declick_condition()
{
    if (cfg_bool(KEY_DC_TEST))
        return true;
    return !search_active() && tnr_detected() && tnr_declick_wanted();
}

void osd_auto_window_start() { osd_window_from = now_ms(); }

void receiver_apply_all()
{
    afc_state().active = false;
    search_end_idle();
    seek_filter_clear();
    am_track_clear();

    rf_input_apply(int(std::clamp(std::isnan(cfg_num(KEY_RF_IN)) ? 1.0 : cfg_num(KEY_RF_IN), 0.0, 9.0)));

    iio_write_attr("in_voltage_filter_fir_en", "0");
    iio_write_attr("out_voltage_filter_fir_en", "0");
    ad_fir_set_loaded("uit");
    ad_set_rf_bandwidth_mhz(0);
    ad_set_samplerate();
    iio_write_attr("out_altvoltage1_TX_LO_powerdown", "1"); // the transmitter is never used

    filter_apply(false);
    tune_base(cfg_num(KEY_F));
    gain_apply();
    iq_apply();

    video_config_apply();
    sound_apply();
    mute_apply();
    dac_apply();
    ms_config_apply();
    display_flags_apply();

    status_rate_apply();
    tnr_config_apply();
    vban_dst_apply();

    if (cfg_bool(KEY_AFC))
        afc_start();
    iio_write_attr("ensm_mode", supervisor_heat_holds() ? "sleep" : "fdd");
    supervisor_ensm_watchdog_arm(now_ms() + 1000);
}

void filter_apply(bool by_hand)
{
    if (by_hand) {
        seek_filter_clear();
        if (cfg_bool(KEY_AUTO)) {
            cfg_set_bool(KEY_AUTO, false);
            display_flags_apply();
            notice(false, "Viziziruv off (filter chosen manually)");
        }
    }

    bool fir_off = cfg_bool(KEY_AD_FIR_OFF);
    const std::string& loaded = ad_fir_loaded();
    int bw;
    if (am()) {
        if (!fir_off && loaded != "18")
            ad_fir_take("18");
        else if (fir_off && loaded != "uit")
            fir_disable();
        bw = ana_bw_mhz();
    } else {
        bool automatic = cfg_bool(KEY_AUTO);
        const FilterRow& row = filter_row(cfg_str(KEY_FILTER));
        std::string fir = automatic || !cfg_bool(KEY_AD_FOLLOW) ? "27" : row.ad_fir;
        bw = automatic || !cfg_bool(KEY_ANA_FOLLOW) ? ana_bw_mhz() : row.rf_bw_mhz;
        if (row.code == WIDE_FILTER_CODE && !automatic) {
            fir = "uit";
            bw = std::max(bw, WIDE_FILTER_MIN_BW);
        }
        if (!fir_off && fir != ad_fir_loaded()) {
            if (fir == "uit") {
                fir_disable();
            } else {
                ad_fir_take(fir.c_str());
                log_info("AD936x-FIR %s MHz geladen", fir.c_str());
            }
        } else if (fir_off && ad_fir_loaded() != "uit") {
            fir_disable();
        }
    }
    if (double(bw) != ad_rf_bandwidth_mhz()) {
        iio_write_attr_fmt("in_voltage_rf_bandwidth", "%d", bw * 1000000);
        ad_set_rf_bandwidth_mhz(bw);
    }
    video_config_apply();
}

//  Register 68 (video path), FM:
//  bit 0 invert ("inv" XOR LNB "boven")   bit 1 de-emphasis off   bit 2 clamp off
//  bits 4-8 filter code                   bit 9 colour bar        bit 10 ramp
//  bit 11 de-click                        bits 12-17 first level x 64 / 100 (16..63)
//  bits 18-21 second level x 32 / 100 (1..15)
//  bit 22 DC/TNR test                     bits 23-31 "dc_vertr" / 4 (0..511)
//  AM: colour bar and ramp with 0x1DA (clamp on) or 0x1DE; base 0.
uint32_t video_config_apply()
{
    uint32_t w;
    if (am()) {
        w = bit(cfg_bool(KEY_CB_RAMP), reg::VIDEO_RAMP) | bit(cfg_bool(KEY_COLORBAR), reg::VIDEO_COLORBAR) |
            (cfg_bool(KEY_CLAMP) ? VIDEO_AM_CLAMP_ON : VIDEO_AM_CLAMP_OFF);
        video_base = 0;
        // AM has no de-click: the flag follows the register, so its level tuner stays away.
        declick = false;
    } else {
        std::string name = seek_active ? cfg_str(KEY_VANG_BW)
                           : viziziruv_active() ? VIZ_STEPS[std::clamp(supervisor_viz_step(), 0, 3)].filter
                                                : cfg_str(KEY_FILTER);
        const FilterRow& row = filter_row(name);
        uint32_t code = cfg_bool(KEY_FPGA_FIR_OFF) ? 0 : uint32_t(row.code);
        declick = declick_condition() && code != 0 && atof(row.name) >= DECLICK_MIN_MHZ;
        w = bit(cfg_bool(KEY_INV) != lnb_above(), reg::VIDEO_INVERT) |
            bit(cfg_bool(KEY_DEEMPH_OFF), reg::VIDEO_DEEMPH_OFF) | bit(!cfg_bool(KEY_CLAMP), reg::VIDEO_CLAMP_OFF) |
            code << reg::VIDEO_FILTER_SHIFT | bit(cfg_bool(KEY_COLORBAR), reg::VIDEO_COLORBAR) |
            bit(cfg_bool(KEY_CB_RAMP), reg::VIDEO_RAMP) | bit(declick, reg::VIDEO_DECLICK);
        w |= uint32_t(round_limited(supervisor_declick_first() * 64 / 100, 16, 63, 16)) << reg::VIDEO_DECLICK1_SHIFT;
        w |= uint32_t(round_limited(supervisor_declick_second() * 32 / 100, 1, 15, 1)) << reg::VIDEO_DECLICK2_SHIFT;
        w |= bit(tnr_split_view() || cfg_bool(KEY_DC_HALVE) || cfg_bool(KEY_DC_TEST), reg::VIDEO_DCTEST);
        w |= uint32_t(round_limited(cfg_num(KEY_DC_VERTR) / 4, 0, 511, 0)) << reg::VIDEO_DC_SHIFT;
        video_base = w & ~VIDEO_DECLICK_FIELDS;
    }
    if (bank_present())
        reg_write(reg::VIDEO, w);
    return w;
}

//  Register 76 (display and mode flags):
//  bit 2 AM Viziziruv   bit 3 automatic OSD   bit 4 AM   bit 5 Viziziruv active (no seek filter)
//  bits 6-7 AM filter index   bits 8-15 RSSI + 32 (1..255, 0 = none)
//  bits 16-21 S/N (AM) or C/N (FM) in dB, 0xC00000 below 0, 0xBF0000 above 63, bit 23 valid
void display_flags_apply()
{
    if (!bank_present())
        return;
    uint32_t w = 0;
    if (double rssi = measure_level_dbuv(now_ms()); std::isfinite(rssi))
        w |= uint32_t(round_limited(rssi + 32, 1, 255, 0)) << reg::DISPLAY_RSSI_SHIFT;
    bool osd = false;
    if (!cfg_bool(KEY_OSD_U1)) {
        bool window = osd_window_from != 0 && now_ms() - osd_window_from < OSD_AUTO_WINDOW_MS;
        osd = cfg_bool(KEY_MS_OSD) || (cfg_bool(KEY_OSD_AUTO) && window);
    }
    w |= bit(osd, reg::DISPLAY_AUTO_OSD);
    w |= bit(viziziruv_active() && !seek_active, reg::DISPLAY_AUTO);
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

//  Register 92 (DAC): bits 0-1 output filter (3 = on), bits 2-4 chroma phase (bit 2 = clock
//  inversion when the phase is 0), bits 5-6 test pattern, bits 7-9 luma phase, bit 10 8-bit DAC.
void dac_apply()
{
    if (!bank_present())
        return;
    uint32_t w = cfg_bool(KEY_DAC_FILT) ? reg::DAC_FILTER_ON : 0;
    uint32_t ph = low_bits("dac_ph", 7);
    w |= ph != 0 ? ph << reg::DAC_CPHASE_SHIFT : bit(cfg_bool(KEY_DAC_CINV), 1u << reg::DAC_CPHASE_SHIFT);
    w |= low_bits("dac_test", 3) << reg::DAC_TEST_SHIFT;
    w |= low_bits("dac_lph", 7) << reg::DAC_LPHASE_SHIFT;
    w |= bit(dac_is_8bit() == 1, reg::DAC_8BIT);
    reg_write(reg::DAC, w);
}

int dac_is_8bit()
{
    if (dac_8bit_cache >= 0)
        return dac_8bit_cache;
    dac_8bit_cache = 0;
    std::ifstream in(hardware_path());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("dac=8bit", 0) == 0) {
            dac_8bit_cache = 1;
            break;
        }
    }
    return dac_8bit_cache;
}

void dac_type_set(int bits)
{
    std::string path = hardware_path();
    char tmp[320];
    snprintf(tmp, sizeof tmp, "%s.nieuw", path.c_str());
    {
        UniqueFd fd(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd) {
            char line[32];
            int n = snprintf(line, sizeof line, "dac=%s\n", bits == 8 ? "8bit" : "10bit");
            bool ok = write(fd.get(), line, size_t(n)) == n && fsync(fd.get()) == 0;
            if (close(fd.release()) == 0 && ok)
                rename(tmp, path.c_str());
            else
                unlink(tmp);
        }
    }
    dac_8bit_cache = bits == 8 ? 1 : 0;
    log_info("uitgang: %s", bits == 8 ? "DAC904 (8 bit)" : "DAC900 (10 bit)");
    dac_apply();
}

void receiver_reset_for_test()
{
    seek_filter_clear();
    video_base = 0;
    declick = false;
    dac_8bit_cache = -1;
    osd_window_from = 0;
}
