// AM signal assistance: carrier tracking (a widening search and AFC following), the AM AGC
// on the sync-tip amplitude and the AM video filter on the measured S/N. Main thread only.
#include "rx/am_assist.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/cfg.h"
#include "core/log.h"
#include "core/notice.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "rx/measure.h"
#include "rx/rx_keys.h"
#include "rx/tune.h"
#include "rx/tuner.h"
#include "rx/video.h"

namespace {

// Keeps an AM signal centred, at a usable level and behind a fitting video filter, in three steps
// that pace themselves by the time passed in. The tracking step reads the PLL lock bit: locked
// with AFC on, it averages the PLL offset and retunes; unlocked, it searches around the reference
// frequency. The gain step weighs sync-tip amplitude against broadband headroom, and the filter
// step moves through three widths on smoothed S/N. Tuning and gain are shared with other code
// through tune_state(), while timers and counters stay in the structs below.
constexpr int64_t TRACK_PERIOD_MS = 50, TRACK_RETUNE_MS = 60;
constexpr int64_t STEP_HZ = 6000, SEARCH_LIMIT_HZ = 150000;
constexpr int64_t SPECTRUM_WAIT_MS = 1500, RETRY_MS = 2000;
constexpr int64_t AFC_FOLLOW_HZ = 3000, AFC_RANGE_HZ = 5000000;
constexpr int64_t AGC_PERIOD_MS = 200, FILTER_PERIOD_MS = 250, FILTER_HOLD_MS = 2000;
constexpr double SYNC_TIP_WANTED = 500;
constexpr double BROADBAND_CEILING = 524288;
constexpr double NARROW_BELOW_DB[2] = {8.0, 3.0};
constexpr int FILTER_MHZ[3] = {5, 3, 2};

struct Track {
    int64_t next_ms = 0;
    int64_t ref_hz = 0;
    int64_t pll_sum = 0;
    int pll_count = 0;
    int64_t locked_ms = 0;   // 0 = never locked
    double pll_at_lock_hz = 0;
    int steps = 0, unlocked = 0;
    bool gave_up = false, was_locked = false, spectrum_checked = false;
    int64_t start_ms = 0, retry_ms = 0;
    int64_t spectrum_hz = 0;
} tr;

struct Agc {
    int64_t next_ms = 0;
} agc;

struct Filter {
    int64_t next_ms = 0;
    int index = 0;
    double smoothed = 0;
    bool smoothing = false;
    int64_t changed_ms = 0, no_signal_ms = 0;
} flt;

bool am_bank() { return tune_am_active() && bank_present(); }

// The register is a signed 32-bit fraction of 54 MHz, so a reading of 1000000 is about 12.6 kHz;
// the cast keeps negative offsets negative.
double pll_hz() { return double(int32_t(reg_read(reg::ST_AM_PLL_FREQ))) * 54000000.0 / 4294967296.0; }

void store_f(int64_t hz) { cfg_set_num(KEY_F, double(hz) / 1000000.0); }

// With AFC on and the PLL locked: keep the tuning on the carrier the PLL sees.
void afc_follow()
{
    TuneState& st = tune_state();
    int64_t now_hz = tuned_hz();
    // The tuning was moved more than 6 kHz from the base. Base and tr.ref_hz move together,
    // otherwise am_tracking_step would see a new reference and clear its state.
    if (st.base_hz != 0 && std::llabs(now_hz - st.base_hz) > 6000) {
        st.base_hz = tr.ref_hz = st.current_hz = now_hz;
        store_f(now_hz);
    }
    tr.pll_sum += int32_t(reg_read(reg::ST_AM_PLL_FREQ));
    if (++tr.pll_count < 10)
        return;
    // The mean of ten readings, about half a second at the 50 ms pace; demod_sign() turns it into
    // the direction in which to retune.
    auto c = int64_t(std::llround(double(tr.pll_sum) / 10 * 54000000.0 / 4294967296.0)) * demod_sign();
    tr.pll_sum = 0;
    tr.pll_count = 0;
    if (std::llabs(c) < AFC_FOLLOW_HZ)
        return;
    // Without a base (0) there is no centre to clamp around, so the target is used as it is.
    int64_t target = tuned_hz() + c;
    if (st.base_hz != 0)
        target = std::clamp(target, st.base_hz - AFC_RANGE_HZ, st.base_hz + AFC_RANGE_HZ);
    retune_near(target);
    st.current_hz = tuned_hz();
    store_f(st.current_hz);
}

// A newer carrier estimate than since_ms, its offset rounded.
std::optional<int64_t> carrier_since(int64_t since_ms)
{
    SpecAmCarrier c = measure_am_carrier();
    if (c.at_ms == 0 || c.at_ms <= since_ms || std::isnan(c.offset_hz))
        return std::nullopt;
    return std::llround(c.offset_hz);
}

} // namespace

void am_tracking_step(int64_t now)
{
    // A searching tuner belongs to the search, unless it has lent the tuning to this step.
    if (!am_bank() || (tuner_searching() && !tuner_lent_to_tracking()))
        return;
    if (now < tr.next_ms)
        return;
    tr.next_ms = now + TRACK_PERIOD_MS;
    TuneState& st = tune_state();
    int64_t ref = st.base_hz != 0 ? st.base_hz : tuned_hz();
    if (ref == 0)
        return;
    const bool afc = cfg_bool(KEY_AFC);
    // A new reference restarts everything; start_ms then marks the age a spectrum estimate must
    // exceed to count for this frequency.
    if (ref != tr.ref_hz) {
        am_track_clear();
        tr.next_ms = now + TRACK_PERIOD_MS;
        tr.start_ms = now;
        tr.ref_hz = ref;
    }
    const double pll = pll_hz();
    // With AFC off, one lock (or a given-up search) ends the tracking: the tuning stays put until
    // the reference changes or the state is cleared.
    if (!afc && tr.was_locked) {
        tr.steps = tr.unlocked = 0;
        return;
    }
    if (reg_read(reg::ST_AM_PLL) & reg::ST_AM_PLL_LOCK) {
        tr.steps = 0;
        tr.locked_ms = now;
        tr.unlocked = 0;
        tr.gave_up = false;
        tr.pll_at_lock_hz = pll;
        if (!afc)
            tr.was_locked = true;
        else
            afc_follow();
        return;
    }
    // A lost lock discards the partial sum, so an AFC average is not mixed from before and after
    // the gap.
    tr.pll_sum = 0;
    tr.pll_count = 0;
    // Three unlocked passes are tolerated; only the fourth in a row goes on.
    if (++tr.unlocked <= 3)
        return;
    if (tr.locked_ms != 0) {
        // A lock lost for good: the carrier drifted away from where the PLL held it.
        if (now - tr.locked_ms < 2000 || std::fabs(pll - tr.pll_at_lock_hz) < 2000)
            return;
    }
    // From here this counts as never locked, so the following passes go on searching without the
    // drift test above.
    tr.locked_ms = 0;
    // After giving up, only AFC tries again, at most every 2 s, and only on a carrier estimate
    // newer than the previous attempt.
    if (tr.gave_up) {
        if (!afc || now - tr.retry_ms < RETRY_MS)
            return;
        auto c = carrier_since(tr.retry_ms);
        tr.retry_ms = now;
        if (!c)
            return;
        tr.spectrum_hz = *c;
        tr.gave_up = false;
        tr.steps = 0;
        tr.spectrum_checked = true;
        notice(false, "AM: carrier back %+.0f kHz from the tuning", double(*c) / 1000);
    }
    if (!tr.spectrum_checked) {
        auto c = carrier_since(tr.start_ms);
        // The first search waits up to 1.5 s for an estimate; without one it starts around the
        // reference itself.
        if (!c && now - tr.start_ms < SPECTRUM_WAIT_MS)
            return;
        if (c) {
            tr.spectrum_hz = *c;
            if (std::llabs(*c) > 6000)
                notice(false, "AM: carrier seen %+.0f kHz from the tuning", double(*c) / 1000);
        }
        tr.spectrum_checked = true;
    }
    // +6, -6, +12, -12 ... kHz around the reference.
    int k = tr.steps++;
    // steps is already one past k: k=0 gives +6 kHz, k=1 gives -6, k=48 gives +150 and k=49 gives
    // -150. At k=50 the offset is 156 kHz, over the limit, so the search ends after 50 tries.
    int64_t offset = int64_t((k + 2) / 2) * STEP_HZ * (tr.steps % 2 ? 1 : -1);
    if (std::llabs(offset) > SEARCH_LIMIT_HZ) {
        tr.steps = 0;
        offset = 0;
        tr.gave_up = true;
        // Set without a lock too, so that with AFC off the test near the top stops further
        // tracking. Offset and spectrum_hz are both zeroed, which makes the retune below return to
        // the reference.
        tr.was_locked = true;
        tr.spectrum_hz = 0;
        tr.retry_ms = now;
        notice(false, "AM: no lock within %lld kHz, staying on the tuned frequency", (long long)(SEARCH_LIMIT_HZ / 1000));
    }
    retune_near(ref + offset + tr.spectrum_hz);
    st.current_hz = tuned_hz();
    video_am_pll_restart();
    tr.next_ms = now + TRACK_RETUNE_MS;
}

void am_agc_step(int64_t now)
{
    if (!am_bank() || cfg_str(KEY_AGC) == "manual" || now < agc.next_ms)
        return;
    agc.next_ms = now + AGC_PERIOD_MS;
    const uint32_t v = reg_read(reg::ST_AM_PLL) & reg::ST_AM_PLL_TIP;
    const uint32_t w = reg_read(reg::ST_CN) & 0xFFFFFF;
    // Decibels from the wanted 500: v=1000 gives +6, v=250 gives -6. Zero is taken as 1, about -54
    // dB, because its logarithm does not exist.
    const double e = v == 0 ? 20 * std::log10(1 / SYNC_TIP_WANTED) : 20 * std::log10(v / SYNC_TIP_WANTED);
    const double hr = w <= 1 ? 10 * std::log10(BROADBAND_CEILING) : 10 * std::log10(BROADBAND_CEILING / w);
    bool act;
    // No reading at all, or a tip more than 4 dB off (below about 316 or above 792), must last
    // five passes, about a second. A tip over 2000, or broadband power more than 1 dB over the
    // ceiling, acts at once.
    if (v == 0 && w <= 1) {
        act = ++tune_state().am_agc_errors >= 5;
    } else if (v > 2000) {
        act = true;
    } else if (std::fabs(e) > 4) {
        act = ++tune_state().am_agc_errors >= 5 || hr < -1;
    } else {
        tune_state().am_agc_errors = 0;
        act = hr < -1;
    }
    if (!act)
        return;
    tune_state().am_agc_errors = 0;
    TuneState& st = tune_state();
    // NaN means the gain is not known yet, so it is read from the device, with 40 as fallback.
    if (std::isnan(st.am_gain_db))
        st.am_gain_db = iio_read_num("in_voltage0_hardwaregain", 40);
    // The headroom caps a rise: v=250 asks for +6 dB, but with 3.4 dB of headroom the step is +3.
    // A negative headroom lowers the gain even when the tip is right.
    double step = std::clamp(std::min(std::floor(hr), -double(std::lround(e))), -10.0, 10.0);
    int gain = int(std::clamp(std::round(st.am_gain_db + step), 0.0, 71.0));
    // At the 0 or 71 dB end, or with a zero step, nothing is written.
    if (gain == int(std::lround(st.am_gain_db)))
        return;
    st.am_gain_db = gain;
    iio_write_attr_fmt("in_voltage0_hardwaregain", "%d", gain);
    log_info("AM-AGC: synctip %u, breedband %.1f dB onder het plafond -> versterking %d dB", v, hr, gain);
}

void am_video_filter_step(int64_t now)
{
    // Leaving automatic keeps the filter index but drops the average and the no-signal time, so
    // both start afresh later.
    if (!am_bank() || !cfg_bool(KEY_AUTO)) {
        flt.smoothing = false;
        flt.no_signal_ms = 0;
        return;
    }
    if (now < flt.next_ms)
        return;
    flt.next_ms = now + FILTER_PERIOD_MS;
    auto raw = am_raw_snr();
    int next = flt.index;
    if (!raw) {
        flt.smoothing = false;
        // Two seconds without a reading, and as long since the last change, go straight to the
        // narrowest filter.
        if (flt.no_signal_ms == 0)
            flt.no_signal_ms = now;
        else if (now - flt.no_signal_ms >= FILTER_HOLD_MS && now - flt.changed_ms >= FILTER_HOLD_MS)
            next = 2;
    } else {
        flt.no_signal_ms = 0;
        // Taking off the current filter's correction puts readings from different widths on one
        // scale, so they can be averaged and compared.
        double o = *raw - AM_FILTER_CORRECTION_DB[flt.index];
        if (flt.smoothing)
            o = flt.smoothed + (o - flt.smoothed) * 0.3;
        flt.smoothed = o;
        flt.smoothing = true;
        if (now - flt.changed_ms >= FILTER_HOLD_MS) {
            int i = flt.index;
            // Narrower below 8 dB (index 0) or 3 dB (index 1); back only when the S/N predicted
            // for the wider filter exceeds 11 or 6 dB. The 3 dB gap keeps it from flipping to and
            // fro.
            if (i < 2 && o + AM_FILTER_CORRECTION_DB[i] < NARROW_BELOW_DB[i])
                next = i + 1;
            else if (i > 0 && o + AM_FILTER_CORRECTION_DB[i - 1] > NARROW_BELOW_DB[i - 1] + 3)
                next = i - 1;
        }
    }
    if (next == flt.index)
        return;
    double snr = flt.smoothed;
    flt.index = next;
    video_set_am_filter_index(next);
    // The next reading comes through another filter, so it starts a new average.
    flt.smoothing = false;
    flt.changed_ms = now;
    display_flags_write_now();
    log_info("AM-videofilter: S/N %.1f dB bij 5 MHz -> %d MHz", snr, FILTER_MHZ[next]);
}

// Keeps next_ms so that clearing does not hurry the next pass. The zeroed ref_hz makes that pass
// treat its frequency as new.
void am_track_clear()
{
    int64_t next = tr.next_ms;
    tr = Track{};
    tr.next_ms = next;
}

void am_agc_reset() { tune_state().am_agc_errors = 0; }

void am_assist_reset_for_test()
{
    tr = Track{};
    agc = Agc{};
    tune_state().am_agc_errors = 0;
    flt = Filter{};
    video_set_am_filter_index(0);
}
