// The receiver's frequency state and plan: the LO/NCO split for FM and AM, fine tuning,
// steps and memory recall, gain, I/Q options, the status rate and the RorazAdod hold-off.
#include "rx/tune.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/mem.h"
#include "core/notice.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "rx/lnb.h"
#include "rx/rx_keys.h"
#include "rx/tuner.h"
#include "rx/video.h"

namespace {

std::atomic<int64_t> holdoff_deadline{0};

constexpr int64_t SEEK_FILTER_DELAY_MS = 1500;
constexpr double SEEK_FILTER_MIN_JUMP_MHZ = 5;
constexpr int64_t FINE_CENTRE_RANGE_HZ = 5000000;
constexpr int64_t LO_READ_LIMIT_HZ = 1000000000000; // 1 THz

TuneState& st = tune_state();
AfcState& afc = afc_state();

// trunc(v) limited to lo..hi; NaN gives 0. Clamping first keeps the conversion defined.
int64_t whole(double v, double lo, double hi)
{
    if (std::isnan(v))
        return 0;
    return int64_t(std::trunc(std::clamp(v, lo, hi)));
}

int64_t mhz_to_hz(double mhz) { return std::llround(std::clamp(mhz, 0.0, 1e7) * 1e6); }

// The driver's LO text; a value no transceiver can hold counts as unknown, so that the
// offsets computed from it stay far from the limits of 64-bit arithmetic.
int64_t lo_readback()
{
    int64_t hz = lo_read();
    return hz > LO_READ_LIMIT_HZ || hz < -LO_READ_LIMIT_HZ ? 0 : hz;
}

void lo_tune(int64_t lo_hz)
{
    lo_write(lo_hz);
    int64_t back = lo_readback();
    st.lo_hz = back != 0 ? back : lo_hz;
}

} // namespace

int demod_sign()
{
    bool x = cfg_bool(KEY_RX_SWAP) != cfg_bool(KEY_RX_NEGQ);
    if (!tune_am_active())
        return x ? -1 : 1;
    return x == lnb_above() ? 1 : -1;
}

int afc_sign()
{
    int a = cfg_bool(KEY_INV) == lnb_above() ? 1 : -1;
    int b = cfg_bool(KEY_RX_SWAP) == cfg_bool(KEY_RX_NEGQ) ? 1 : -1;
    return a * b;
}

uint32_t nco_word(int64_t hz)
{
    // round(hz x 2^32 / 54 MHz); the phase word wraps modulo 2^32 like the NCO itself.
    // Whole clock periods only add multiples of 2^32: dropping them first keeps any offset
    // within range of the conversion (and the quotient is never exactly halfway).
    double w = std::round(double(hz % NCO_CLOCK_HZ) * 4294967296.0 / double(NCO_CLOCK_HZ));
    return uint32_t(int64_t(w) & 0xFFFFFFFF);
}

void nco_set(int64_t offset_hz)
{
    st.nco_offset_hz = offset_hz;
    int64_t v = offset_hz * demod_sign();
    if (tune_am_active())
        v += AM_NCO_ADD_HZ;
    if (bank_present())
        reg_write(reg::NCO, nco_word(v));
}

void tune_to_hz(int64_t target_hz)
{
    if (tune_am_active()) {
        nco_set(AM_LO_BELOW_HZ);
        lo_tune(target_hz - AM_LO_BELOW_HZ);
        nco_set(target_hz - st.lo_hz);
    } else {
        // The few hertz the driver rounds the LO by are left uncorrected in FM.
        nco_set(0);
        lo_tune(target_hz);
    }
}

int retune_near(int64_t target_hz)
{
    if (st.lo_hz == 0)
        st.lo_hz = lo_readback();
    if (st.lo_hz == 0) {
        tune_to_hz(target_hz);
        return 0;
    }
    int64_t d = target_hz - st.lo_hz;
    if (std::llabs(d) > LO_WINDOW_HZ || (tune_am_active() && std::llabs(d) < AM_LO_GUARD_HZ)) {
        tune_to_hz(target_hz);
        return 0;
    }
    nco_set(d);
    return 1;
}

int64_t tuned_hz()
{
    if (st.lo_hz == 0)
        st.lo_hz = lo_readback();
    if (st.lo_hz == 0)
        return 0;
    return st.lo_hz + st.nco_offset_hz;
}

void tune_base(double mhz)
{
    bool afc_was_active = afc.active;
    afc.active = false;
    st.last_hand_mhz = mhz;
    st.base_hz = st.centre_hz = mhz_to_hz(mhz);
    tuner_restart_nosync();
    st.current_hz = st.base_hz + fine_offset_hz();
    tune_to_hz(st.current_hz);
    if (afc_was_active)
        afc_start();
    ms_holdoff_start();
}

void fine_set(double khz)
{
    if (std::isnan(khz))
        return;
    double v = std::clamp(khz, -FINE_LIMIT_KHZ, FINE_LIMIT_KHZ);
    v = std::round(v / FINE_STEP_KHZ) * FINE_STEP_KHZ;
    cfg_set_num(KEY_FIJN, v);
    fine_apply();
}

void fine_apply()
{
    if (st.centre_hz == 0)
        st.centre_hz = st.base_hz != 0 ? st.base_hz : mhz_to_hz(cfg_num(KEY_F));
    int64_t centre = st.centre_hz;
    if (st.base_hz != 0)
        centre = std::clamp(centre, st.base_hz - FINE_CENTRE_RANGE_HZ, st.base_hz + FINE_CENTRE_RANGE_HZ);
    int64_t target = centre + fine_offset_hz();
    tuner_restart_nosync();
    int only_nco = retune_near(target);
    st.current_hz = tuned_hz();
    if (!only_nco)
        ms_holdoff_start();
    if (afc.active) {
        // A new correction run from here; direction, sign and limit flag stay.
        AfcState keep = afc;
        afc = AfcState{};
        afc.active = true;
        afc.direction = keep.direction;
        afc.sign = keep.sign;
        afc.limit = keep.limit;
        afc.ref_hz = st.current_hz;
        afc.next_ms = now_ms() + 400;
    }
}

namespace {

// A tune by hand to mhz; "f" is stored unless it holds mhz already.
void hand_tune(double mhz, bool stored)
{
    if (std::isnan(mhz))
        return;
    double limited = std::clamp(mhz, SDR_MIN_MHZ, SDR_MAX_MHZ);
    stored = stored && limited == mhz;
    mhz = limited;
    double dist = st.last_hand_mhz < 0 ? 0 : std::fabs(mhz - st.last_hand_mhz);
    tuner_claim(TunerHolder::Hand, "search stopped: tuned by hand");
    if (!stored)
        cfg_set_num(KEY_F, mhz);
    tune_base(mhz);

    if (tune_am_active() || !cfg_bool(KEY_AUTO) || !cfg_bool(KEY_VANG) || !cfg_bool(KEY_FIND_AUTO))
        return;
    if (dist < SEEK_FILTER_MIN_JUMP_MHZ && !seek_filter_active())
        return;
    if (!seek_filter_active()) {
        seek_filter_set_active(true);
        notice(false, "Seek filter: %s MHz while tuning", cfg_str(KEY_VANG_BW).c_str());
    }
    display_flags_stale();
    video_config_stale();
    seek_filter_set_deadline(now_ms() + SEEK_FILTER_DELAY_MS);
}

} // namespace

void tune_sdr(double mhz) { hand_tune(mhz, false); }
void tune_stored_f() { hand_tune(cfg_num(KEY_F), true); }

void tune_step(double mhz)
{
    if (std::isnan(mhz))
        return;
    if (st.current_hz == 0 || tune_am_active()) {
        tune_sdr(cfg_num(KEY_F) + mhz);
        return;
    }
    int64_t x = st.current_hz - fine_offset_hz();
    if (afc.active)
        x = (x + (x >= 0 ? 50000 : -50000)) / 100000 * 100000;
    tune_sdr(double(x) / 1e6 + mhz);
}

void tune_memory(double mhz)
{
    if (std::isnan(mhz))
        return;
    mhz = std::clamp(mhz, SDR_MIN_MHZ, SDR_MAX_MHZ);
    tuner_claim(TunerHolder::Memory, "search stopped: memory loaded");
    if (seek_filter_active()) {
        seek_filter_clear();
        display_flags_write_now(); // before the retune
    }
    cfg_set_num(KEY_F, mhz);
    tune_base(mhz);
    video_config_stale();
    tuner_release(TunerHolder::Memory);
}

void gain_apply()
{
    std::string agc = cfg_str(KEY_AGC);
    if (tune_am_active() && agc != "manual") {
        // AM regulates the gain itself; the driver's AGC would fight the carrier tracking.
        if (std::isnan(st.am_gain_db))
            st.am_gain_db = iio_read_num("in_voltage0_hardwaregain", NAN);
        if (std::isnan(st.am_gain_db))
            st.am_gain_db = 40;
        iio_write_attr("in_voltage0_gain_control_mode", "manual");
        iio_write_attr_fmt("in_voltage0_hardwaregain", "%d", int(whole(st.am_gain_db, -100, 100)));
        st.am_agc_errors = 0;
        return;
    }
    iio_write_attr("in_voltage0_gain_control_mode", agc.c_str());
    if (agc == "manual")
        iio_write_attr_fmt("in_voltage0_hardwaregain", "%d", int(whole(cfg_num(KEY_GAIN), -100, 100)));
}

void iq_apply()
{
    if (!bank_present())
        return;
    bool q = cfg_bool(KEY_RX_NEGQ);
    if (tune_am_active() && lnb_above())
        q = !q;
    //  Register 64: bits 0-3 I delay, bits 4-7 Q delay (signed 4-bit), bit 8 swap, bit 9 negate Q.
    uint32_t w = uint32_t(whole(cfg_num(KEY_RX_ISH), -8, 7) & 15) | uint32_t(whole(cfg_num(KEY_RX_QSH), -8, 7) & 15) << 4;
    if (cfg_bool(KEY_RX_SWAP))
        w |= reg::IQ_SWAP;
    if (q)
        w |= reg::IQ_NEGATE_Q;
    reg_write(reg::IQ_INPUT, w);
}

void status_rate_apply()
{
    // The FPGA publishes a status set every n television lines (15625 a second).
    double rate = cfg_num(KEY_RATE);
    uint32_t n;
    if (std::isnan(rate))
        n = 313;
    else if (rate < 15)
        n = 1042;
    else if (rate > 200)
        n = 78;
    else
        n = uint32_t(std::lround(15625 / rate));
    if (bank_present())
        reg_write(reg::STATUS_RATE, n);
}

void ms_holdoff_start()
{
    if (cfg_bool(KEY_MS))
        holdoff_deadline.store(now_ms() + HOLDOFF_MS);
}

int64_t ms_holdoff_deadline() { return holdoff_deadline.load(); }
void ms_holdoff_clear() { holdoff_deadline.store(0); }

void afc_start()
{
    int direction = afc.direction != 0 ? afc.direction : 1;
    afc = AfcState{};
    afc.direction = direction;
    afc.active = true;
    afc.ref_hz = tuned_hz();
    afc.sign = afc_sign();
    afc.next_ms = now_ms() + 100;
}

void sync_restart()
{
    if (bank_present())
        reg_write(reg::STROBE, reg::STROBE_RESYNC);
}

double tune_current_mhz()
{
    if (st.current_hz == 0)
        return cfg_num(KEY_F);
    return double(st.current_hz) / 1e6;
}

double tune_afc_khz()
{
    if (tune_am_active() || st.base_hz == 0 || st.current_hz == 0 || tuner_searching())
        return 0;
    return double(st.current_hz - st.base_hz - fine_offset_hz()) / 1000;
}

int64_t tune_lo_hz()
{
    if (st.lo_hz == 0)
        st.lo_hz = lo_readback();
    return st.lo_hz;
}

int64_t tune_nco_offset_hz() { return st.nco_offset_hz; }

void tune_reset_for_test() { holdoff_deadline.store(0); }
