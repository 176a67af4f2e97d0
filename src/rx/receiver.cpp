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
#include "rx/filter.h"
#include "rx/lnb.h"
#include "rx/receiver_sinks.h"
#include "rx/regulator.h"
#include "rx/rx_keys.h"
#include "rx/search.h"
#include "rx/sound.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "rx/tuner.h"
#include "rx/video.h"

namespace {

// Carries stored settings over to the tuner, filters, sound and DAC. receiver_apply_all runs the
// whole sequence, while the reactions to one setting redo just the parts it touches; both read the
// current values from the configuration and share the tune and AFC state with the tuning code.
// Register 92 is built here from the DAC settings and the DAC type, which is read from a small
// file once, cached, and replaced by dac_type_set.
constexpr const char* HARDWARE_FILE = "hardware";

int dac_8bit_cache = -1; // -1 = "hardware" not read yet

uint32_t bit(bool on, uint32_t mask) { return on ? mask : 0; }

// round(v) limited to lo..hi, NaN gives nan_value; clamping first keeps the conversion defined.
int64_t round_limited(double v, double lo, double hi, int64_t nan_value)
{
    // NaN passes through std::clamp unchanged and llround has no defined result for it, so it is
    // caught first.
    if (std::isnan(v))
        return nan_value;
    return std::llround(std::clamp(v, lo, hi));
}

// Signed phase steps and pattern numbers take any finite number: only their low bits count.
uint32_t low_bits(const char* key, uint32_t mask)
{
    // Negative steps wrap in two's complement: -1 with mask 7 gives 7, and -4 gives 4.
    return uint32_t(round_limited(cfg_num(key), -1048576, 1048576, 0)) & mask;
}

std::string hardware_path()
{
    char path[300];
    snprintf(path, sizeof path, "%s/%s", cfg_data_dir().c_str(), HARDWARE_FILE);
    return path;
}

bool am() { return tune_am_active(); }

} // namespace

void modulation_changed()
{
    seek_filter_clear();
    am_track_clear();
    search_end_idle(); // an FM search would go on stepping in AM, an AM seek in FM
    iq_apply();
    TuneState& st = tune_state();
    // Three cases: a known base frequency is tuned again, with the fine offset in FM only; with
    // just an LO set the present frequency is tuned again; with neither, only the NCO offset is
    // written.
    if (st.base_hz != 0) {
        tune_to_hz(am() ? st.base_hz : st.base_hz + fine_offset_hz());
        st.current_hz = tuned_hz();
    } else if (st.lo_hz != 0) {
        tune_to_hz(tuned_hz());
    } else {
        nco_set(st.nco_offset_hz);
    }
    filter_apply(false);
    display_flags_write_now();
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
    // In AM the switch changes neither the filter path nor the supervisor state, so only the
    // display flags and the notice follow.
    if (am()) {
        display_flags_stale();
        if (on)
            notice(false, "Viziziruv on: video filter by S/N");
        else
            notice(false, "Viziziruv off: video filter %s MHz", cfg_str(KEY_VBW).c_str());
        return;
    }
    seek_filter_clear();
    display_flags_write_now();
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
    // Switching AFC off in FM returns the centre to the base frequency, and fine_apply then works
    // from there. In AM, or before a base is known, the tuning stays as it is.
    if (!am() && st.base_hz != 0) {
        st.centre_hz = st.base_hz;
        fine_apply();
    }
}

void receiver_apply_all()
{
    // AFC stops before anything is retuned and starts again near the end, once base frequency,
    // filters and gain are in place.
    afc_state().active = false;
    search_end_idle();
    seek_filter_clear();
    am_track_clear();

    // The NaN test must precede the clamp, because converting NaN to int is undefined; NaN selects
    // input 1.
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

    video_config_write_now();
    sound_apply();
    mute_apply();
    dac_apply();
    ms_config_apply();
    display_flags_write_now();

    status_rate_apply();
    tnr_config_apply();
    vban_dst_apply();

    if (cfg_bool(KEY_AFC))
        afc_start();
    // While the supervisor holds the chip for heat, even a complete apply leaves it asleep.
    iio_write_attr("ensm_mode", supervisor_heat_holds() ? "sleep" : "fdd");
    supervisor_ensm_watchdog_arm(now_ms() + 1000);
}

//  Register 92 (DAC): bits 0-1 output filter (3 = on), bits 2-4 chroma phase (bit 2 = clock
//  inversion when the phase is 0), bits 5-6 test pattern, bits 7-9 luma phase, bit 10 8-bit DAC.
void dac_apply()
{
    if (!bank_present())
        return;
    uint32_t w = cfg_bool(KEY_DAC_FILT) ? reg::DAC_FILTER_ON : 0;
    uint32_t ph = low_bits(KEY_DAC_PH, 7);
    // A phase other than 0 takes the whole field and the inversion setting is ignored. With phase
    // 0, inversion sets the lowest bit, the same word as phase 1.
    w |= ph != 0 ? ph << reg::DAC_CPHASE_SHIFT : bit(cfg_bool(KEY_DAC_CINV), 1u << reg::DAC_CPHASE_SHIFT);
    w |= low_bits(KEY_DAC_TEST, 3) << reg::DAC_TEST_SHIFT;
    w |= low_bits(KEY_DAC_LPH, 7) << reg::DAC_LPHASE_SHIFT;
    w |= bit(dac_is_8bit() == 1, reg::DAC_8BIT);
    reg_write(reg::DAC, w);
}

int dac_is_8bit()
{
    if (dac_8bit_cache >= 0)
        return dac_8bit_cache;
    // Set before the file is opened, so a missing file or one without the line counts as 10 bit
    // and is not opened again on the next call.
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
            // The data reaches the disk before the rename, so the old file is replaced only by a
            // completely written one.
            bool ok = write(fd.get(), line, size_t(n)) == n && fsync(fd.get()) == 0;
            // release keeps UniqueFd from closing the descriptor a second time. close stands first
            // in the condition so that it also runs after a failed write.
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

void receiver_reset_for_test() { dac_8bit_cache = -1; }
