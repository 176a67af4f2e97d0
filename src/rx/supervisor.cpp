// The supervisor run once per main-loop pass: heat protection, AD936x mode and sample-rate
// repair, FM AFC, de-click and its level tuner, Viziziruv, the no-sync find and the searches.
#include "rx/supervisor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cfg.h"
#include "core/clock.h"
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
#include "rx/rx_keys.h"
#include "rx/search.h"
#include "rx/tune.h"
#include "rx/tuner.h"
#include "rx/video.h"
#include "rx/weak_search.h"

namespace {

// Each pass runs a fixed chain of small steps, gated by the due() timers in `sv` or by deadlines
// that the AFC, the seek filter and the hold-off keep elsewhere. A step reads a measurement or a
// register, decides against hysteresis or repeat counts, and acts through the tuner, video and iio
// modules. Steps that put the AD936x back to work also restart sync and the hold-off. The heat
// state governs the rest: while it is 2 the pass ends right after the de-click work. Searches come
// last, so one started earlier in a pass gets its first step in that same pass.
constexpr int64_t HEAT_PERIOD_MS = 1000;
// Share of a new reading in the smoothed value: at 70 C a reading of 90 C gives 70 + 20 x 0.3 = 76
// C, so one outlier does not stop the receiver.
constexpr double HEAT_SMOOTHING = 0.3;
// The stop and resume limits lie 15 degrees apart, the warm and cool limits 3, so the state does
// not flutter around one temperature.
constexpr double HEAT_STOP_C = 80;
constexpr double HEAT_WARM_C = 75;
constexpr double HEAT_COOL_C = 72;
constexpr double HEAT_RESUME_C = 65;
constexpr int64_t DECLICK_PERIOD_MS = 200;
constexpr double DECLICK_MIN_MHZ = 12;
constexpr double TUNER_GOOD_CN_DB = 16;  // above this the fixed levels below serve best
constexpr double TUNER_GOOD_FIRST = 60;
constexpr double TUNER_GOOD_SECOND = 19;
constexpr int64_t TUNER_SAMPLE_MS = 45;
constexpr int64_t TUNER_HALF_MS = 50;
// One period is a pair of 50 ms halves, so a trial takes at least 20 x 2 x 50 ms = 2 s.
constexpr int TUNER_PERIODS = 20;
constexpr int64_t WATCHDOG_PERIOD_MS = 2000;
// The accepted band is 999 Hz either side of 54 MHz, compared after the fraction has been cut off.
constexpr double RATE_LOW_HZ = 53999001;
constexpr double RATE_HIGH_HZ = 54000999;
constexpr int64_t GAIN_PERIOD_MS = 250;
constexpr int64_t AFC_PERIOD_MS = 100;
constexpr int AFC_SAMPLES = 20;
constexpr int AFC_MAX_UNLOCKED = 9;
constexpr int64_t AFC_MAX_STEP_HZ = 1000000;
constexpr int64_t AFC_RANGE_HZ = 5000000;
constexpr int64_t AFC_ROUND_HZ = 100000;
// Hysteresis on the 100 kHz rounding: a rounded target stays until the measured centre is at least
// 150 kHz away from it.
constexpr int64_t AFC_KEEP_ROUNDED_HZ = 149999;
constexpr int64_t AFC_MIN_GROWTH_HZ = 250000;
constexpr int64_t VIZ_PERIOD_MS = 500;
constexpr int64_t NOSYNC_PERIOD_MS = 50;
constexpr int64_t NOSYNC_FIRST_MS = 3000;
constexpr int64_t NOSYNC_LONGEST_MS = 60000;
constexpr int NOSYNC_MIN_CN_DB = 7;
constexpr int NARROWEST_NOSYNC_CODE = 16; // filters of 12 MHz and wider

// One trial of the de-click level search. `direction` outlives a finished trial, so the next one
// carries on from there; assigning a fresh LevelTuner also returns it to the first direction.
struct LevelTuner {
    int direction = 0; // counter, modulo 4 into TUNER_DIRS
    bool running = false;
    double trial_first = 0, trial_second = 0;
    int64_t trial_start_ms = 0;
    int halves = 0, periods = 0;
    bool sampled = false;
    int phase = 0; // 0 current levels, 1 trial levels
    int64_t sum_a = 0, sum_b = 0;
};

// A filter step that has been proposed but not yet applied; the next evaluation must choose the
// same one.
struct VizPending {
    int step = -1; // -1 = none
    int count = 0;
};

// Everything the supervisor remembers between passes. The zero deadlines make every periodic step
// due at the first opportunity, and NAN means nothing has been measured yet.
struct Supervisor {
    int heat = 0;
    double smoothed_c = NAN;
    double gain_db = NAN;
    LevelTuner tuner;
    int colour_off = -1;
    VizPending pending;
    int64_t nosync_timer_ms = 0;
    int64_t nosync_interval_ms = 0;
    uint64_t nosync_epoch = 0; // the tuner's count when the timers last started from scratch
    int64_t heat_next = 0, declick_next = 0, watchdog_next = 0, gain_next = 0, viz_next = 0, nosync_next = 0;
};

Supervisor sv;

constexpr double TUNER_DIRS[4][2] = {{5, 0}, {-5, 0}, {0, 5}, {0, -5}};

// The next deadline counts from this pass, not from the missed deadline, so a late pass causes one
// run and no burst of catching up.
bool due(int64_t now, int64_t& next, int64_t period)
{
    if (now < next)
        return false;
    next = now + period;
    return true;
}

// The cast to int16_t restores the sign of a 16-bit field: 0xFFFF becomes -1 instead of 65535.
int16_t hi16(uint32_t w) { return int16_t(w >> 16); }
int16_t lo16(uint32_t w) { return int16_t(w & 0xFFFF); }

bool fm_locked(uint32_t r256)
{
    return (r256 & (reg::ST_LOCK_BIT | reg::ST_SYNC_BIT)) == (reg::ST_LOCK_BIT | reg::ST_SYNC_BIT);
}

const char* rf_mhz(int64_t sdr_hz) { return number_nl(3, sdr_to_rf(double(sdr_hz) / 1e6)); }

// Cuts a text at its first CR or LF.
void first_line(char* s) { s[strcspn(s, "\r\n")] = '\0'; }

// Moves between 0 normal, 1 warm and 2 stopped on the smoothed temperature. State 2 can be entered
// from either other state and is left only at 65 C or below, straight to 0.
void heat_step(int64_t now)
{
    double t = zynq_temperature();
    if (std::isnan(t))
        return;
    // The first reading seeds the filter; mixing it with the initial NAN would leave the result
    // NAN for good.
    sv.smoothed_c = std::isnan(sv.smoothed_c) ? t : sv.smoothed_c + (t - sv.smoothed_c) * HEAT_SMOOTHING;
    double s = sv.smoothed_c;
    if (sv.heat != 2) {
        if (s >= HEAT_STOP_C) {
            sv.heat = 2;
            // The pass skips search_step in state 2, so a running search has to end here, before
            // the chip sleeps.
            search_stop();
            iio_write_attr("ensm_mode", "sleep");
            log_warn("hitte: Zynq %.1f C >= %.0f C, ontvanger stil (AD936x sleep)", s, HEAT_STOP_C);
            notice(true, "Temperature too high (%.0f °C): receiver stopped. Please add cooling.", s);
        } else if (sv.heat == 0 && s >= HEAT_WARM_C) {
            sv.heat = 1;
        } else if (sv.heat == 1 && s < HEAT_COOL_C) {
            sv.heat = 0;
        }
        return;
    }
    if (s > HEAT_RESUME_C)
        return;
    sv.heat = 0;
    // The AD936x state machine leaves sleep through alert, so fdd cannot be requested directly.
    iio_write_attr("ensm_mode", "alert");
    iio_write_attr("ensm_mode", "fdd");
    sync_restart();
    ms_holdoff_start();
    // This pass goes on past the heat check, and the watchdog's deadline has long expired during
    // the stop; without the delay it would inspect the mode at once.
    sv.watchdog_next = now + 1000;
    log_info("hitte: Zynq %.1f C <= %.0f C, ontvanger weer aan", s, HEAT_RESUME_C);
    notice(false, "Temperature back to %.0f °C: receiver running again", s);
}

// The de-click rule of the video configuration, for the filter that is in use now.
bool declick_wanted()
{
    std::string name = seek_filter_active()    ? cfg_str(KEY_VANG_BW)
                       : viziziruv_active()    ? VIZ_STEPS[std::clamp(video_viz_step(), 0, 3)].filter
                                               : cfg_str(KEY_FILTER);
    const FilterRow& row = filter_row(name);
    // With the FPGA filter switched off the code counts as 0, which rules de-click out whatever
    // filter is named.
    int code = cfg_bool(KEY_FPGA_FIR_OFF) ? 0 : row.code;
    // atof takes the leading number of the filter's name as its width in MHz; a name without one
    // gives 0 and fails the 12 MHz test.
    return declick_condition() && code != 0 && atof(row.name) >= DECLICK_MIN_MHZ;
}

void declick_step()
{
    if (!tune_am_active() && declick_wanted() != declick_flag()) {
        video_config_write_now();
        // Counts gathered under the previous configuration cannot be compared with new ones, so a
        // running trial is dropped.
        sv.tuner = LevelTuner{};
    }
    int c = colour_off_condition();
    if (c != sv.colour_off) {
        sv.colour_off = c;
        ms_config_apply();
    }
}

// Stores the levels and writes them. Trials call levels_apply alone, so the stored pair remains
// the one to go back to.
void set_levels(double first, double second)
{
    video_set_declick_levels(first, second);
    levels_apply(first, second);
}

// Hill climbing on register 288's count: alternate current and trial levels in 50 ms halves
// (current, trial, trial, current, ...) so slow drifts cancel, and adopt the trial only when
// it is clearly better than the noise of the counts allows.
void level_tuner_step(int64_t now)
{
    LevelTuner& t = sv.tuner;
    if (tune_am_active() || !declick_flag()) {
        t = LevelTuner{};
        return;
    }
    double cn = measure_cn_video(now);
    // Without a usable C/N, or with a good one, no search is made and the fixed levels apply; they
    // are written only when the stored ones differ, not on every pass.
    if (std::isnan(cn) || cn >= TUNER_GOOD_CN_DB) {
        if (video_declick_first() != TUNER_GOOD_FIRST || video_declick_second() != TUNER_GOOD_SECOND)
            set_levels(TUNER_GOOD_FIRST, TUNER_GOOD_SECOND);
        else if (t.running)
            levels_apply(video_declick_first(), video_declick_second()); // an abandoned trial may have its levels in register 68
        t = LevelTuner{};
        return;
    }
    if (!t.running) {
        const double* d = TUNER_DIRS[t.direction % 4];
        double f = video_declick_first() + d[0], s = video_declick_second() + d[1];
        // A trial stays within 30..70 for the first level and 10..50 for the second. From a first
        // level of 70, +5 would give 75, so the next direction is tried on the next pass.
        if (f < 30 || f > 70 || s < 10 || s > 50) {
            t.direction++;
            return;
        }
        t.running = true;
        t.trial_first = f;
        t.trial_second = s;
        t.halves = t.periods = 0;
        t.sum_a = t.sum_b = 0;
        t.sampled = false;
        t.phase = 0;
        t.trial_start_ms = now;
        levels_apply(video_declick_first(), video_declick_second());
        return;
    }
    int64_t el = now - t.trial_start_ms;
    // Each half contributes exactly one count, taken near its end. If a pass comes later than 50
    // ms, the count is still read before the levels change below.
    if (!t.sampled && el >= TUNER_SAMPLE_MS) {
        uint32_t r = reg_read(reg::ST_EVENTS);
        reg_read(reg::ST_EVENTS);
        (t.phase == 0 ? t.sum_a : t.sum_b) += r & 0xFFFF;
        t.sampled = true;
    }
    if (el < TUNER_HALF_MS)
        return;
    t.trial_start_ms = now;
    t.sampled = false;
    int before = t.halves++;
    if (t.halves % 2 == 0)
        t.periods++;
    if (t.periods < TUNER_PERIODS) {
        // Gives the phase of the coming half: `before` 0, 1, 2, 3 yields 1, 1, 0, 0. With the
        // initial 0 the order is 0, 1, 1, 0 and repeats, so 40 halves give both pairs 20 samples.
        t.phase = ((before + 2) / 2) % 2;
        if (t.phase == 0)
            levels_apply(video_declick_first(), video_declick_second());
        else
            levels_apply(t.trial_first, t.trial_second);
        return;
    }
    double n = double(t.sum_a + t.sum_b);
    double a = double(t.sum_a), b = double(t.sum_b);
    // Needs 60 events in total, a drop of more than 10 % and a difference above twice the square
    // root of the total. Current 100 against trial 70 passes: 30 > 2 x sqrt(171), about 26.2.
    // Against 80 it fails: 20 < 26.9.
    if (n >= 60 && b < 0.9 * a && a - b > 2 * std::sqrt(n + 1)) {
        // After a success `direction` stays, so the next trial goes on the same way; a failure
        // moves to the next one.
        video_set_declick_levels(t.trial_first, t.trial_second);
    } else {
        t.direction++;
    }
    levels_apply(video_declick_first(), video_declick_second());
    t.running = false;
}

// Repairs two things independently: an AD936x mode other than fdd, and a sample rate outside the
// accepted band. It must not run during a heat stop, as it would take the chip out of sleep.
void watchdog_step()
{
    char mode[16];
    if (iio_read_attr("ensm_mode", mode, sizeof mode) > 0 && strncmp(mode, "fdd", 3) != 0) {
        iio_write_attr("ensm_mode", "fdd");
        char now_mode[16];
        if (iio_read_attr("ensm_mode", now_mode, sizeof now_mode) < 0)
            now_mode[0] = '\0';
        first_line(mode);
        first_line(now_mode);
        log_warn("ensm stond op %s, nu %s", mode, now_mode);
        notice(true, "AD936x was in \"%s\" (no reception), set back to \"%s\"", mode, now_mode);
        sync_restart();
        ms_holdoff_start();
    }

    double rate = iio_read_num("in_voltage_sampling_frequency", 0);
    if (rate == 0 || !std::isfinite(rate))
        return;
    double whole = std::trunc(rate);
    if (whole >= RATE_LOW_HZ && whole <= RATE_HIGH_HZ)
        return;
    // The gain mode and gain are saved before the repair overrides them. An empty string marks a
    // mode that could not be read and is therefore not written back.
    char gain_mode[32];
    if (iio_read_attr("in_voltage0_gain_control_mode", gain_mode, sizeof gain_mode) < 0)
        gain_mode[0] = '\0';
    double gain = iio_read_num("in_voltage0_hardwaregain", NAN);
    iio_write_attr("in_voltage0_gain_control_mode", "manual");
    iio_write_attr("in_voltage0_hardwaregain", "-3");
    iio_write_attr("in_voltage_filter_fir_en", "0");
    iio_write_attr("out_voltage_filter_fir_en", "0");
    ad_set_samplerate();
    if (ad_fir_loaded() != "uit")
        iio_write_attr("in_voltage_filter_fir_en", "1");
    // Holds up the whole main loop for 100 ms; the steps after this one still work with the `now`
    // from before the wait.
    sleep_ms(100);
    if (gain_mode[0] != '\0')
        iio_write_attr("in_voltage0_gain_control_mode", gain_mode);
    // The gain goes back only if the mode was manual; under automatic control the value read was
    // just the momentary result of that control.
    if (strcmp(gain_mode, "manual") == 0 && std::isfinite(gain))
        iio_write_attr_fmt("in_voltage0_hardwaregain", "%.0f", gain);
    double fixed = iio_read_num("in_voltage_sampling_frequency", 0);
    log_warn("samplerate stond op %.0f, hersteld: %.0f", rate, fixed);
    notice(true, "AD936x sample rate was %s MHz, restored to %s MHz", number_nl(3, rate / 1e6),
           number_nl(3, fixed / 1e6));
    sync_restart();
    ms_holdoff_start();
}

void seek_filter_step(int64_t now)
{
    int64_t d = seek_filter_deadline();
    if (d == 0 || now < d)
        return;
    // Cleared before the filter is checked, so a deadline acts once, even when the seek filter has
    // meanwhile gone.
    seek_filter_set_deadline(0);
    if (!seek_filter_active())
        return;
    notice(false, "Seek filter: searching for the station around the new frequency");
    seek_filter_set_find_mark(true);
    search_start(0);
    // Must follow search_start, because it marks the find that was just started.
    search_set_automatic();
}

void holdoff_step(int64_t now)
{
    int64_t h = ms_holdoff_deadline();
    if (h == 0 || now < h)
        return;
    ms_holdoff_clear();
    // With the lock bit set and statistics that confirm it, the sync is left alone; otherwise it
    // is restarted, provided the setting allows.
    if ((reg_read(reg::ST_SEARCH) & reg::ST_SEARCH_VLOCK) && ms_stats_hold_lock())
        return;
    if (cfg_bool(KEY_MS))
        sync_restart();
}

//  Register 260 in FM: upper half the black level, lower half the sync tip, both signed
//  frequency errors in units of 27 MHz / 65536; their weighted sum is the carrier's offset.
void afc_step(int64_t now)
{
    // Averages 20 locked samples, turns them into a frequency error and retunes by at most 1 MHz.
    // At 100 ms per sample a correction takes about 2 s. An unlocked pass throws the collected
    // samples away.
    AfcState& a = afc_state();
    a.next_ms = now + AFC_PERIOD_MS;
    uint32_t r256 = reg_read(reg::ST_LOCK);
    int s = afc_sign();
    if (s != a.sign) {
        a.sign = s;
        a.sum_hi = a.sum_lo = 0;
        a.last_proposal = 0;
        a.status = 0;
        a.samples = 0;
    }
    // While samples are being collected the reference stays where they were taken.
    if (a.samples == 0) {
        int64_t t = tuned_hz();
        if (t != 0 && t != a.ref_hz) {
            a.status = 0;
            a.rounded_target = 0;
            a.sum_hi = a.sum_lo = 0;
            a.last_proposal = 0;
            a.ref_hz = t;
        }
    }
    if (!fm_locked(r256)) {
        a.samples = 0;
        a.sum_hi = a.sum_lo = 0;
        // The tenth unlocked pass in a row sets status 3; a shorter loss leaves the status as it
        // was.
        if (++a.unlocked > AFC_MAX_UNLOCKED)
            a.status = 3;
        return;
    }
    a.unlocked = 0;
    uint32_t w = reg_read(reg::ST_VIDEO_LEVELS);
    if (a.samples == 0)
        a.sum_hi = a.sum_lo = 0;
    a.sum_hi += hi16(w);
    a.sum_lo += lo16(w);
    if (++a.samples < AFC_SAMPLES)
        return;

    double h = double(a.sum_hi) / AFC_SAMPLES, l = double(a.sum_lo) / AFC_SAMPLES;
    // Averages of 100 for black and -200 for the tip give (300 x 2 / 3 + 100) = 300 units, or 300
    // x 27 MHz / 65536 = 123596 Hz.
    int64_t afc = std::llround(((h - l) * 2 / 3 + h) * 27000000.0 / 65536.0);
    int64_t k = afc * a.sign;
    int64_t fine = fine_offset_hz();
    a.sum_hi = a.sum_lo = 0;
    a.samples = 0;

    int64_t p = fine + a.direction * k;
    if (a.last_proposal != 0 && ((p <= 0) == (a.last_proposal <= 0))) {
        // Growth counts only beyond half the last step, at least 250 kHz. After a 1 MHz step and a
        // proposal of 600 kHz, the new one must exceed 1.1 MHz on the same side of zero.
        int64_t growth = std::max<int64_t>(std::llabs(a.last_step) / 2, AFC_MIN_GROWTH_HZ);
        if (std::llabs(p) > std::llabs(a.last_proposal) + growth) {
            // Corrections that keep growing mean the loop pushes the wrong way.
            if (++a.flips >= 2) {
                a.flips = 0;
                a.direction = -a.direction;
                p = fine + a.direction * k;
                log_info("afc: richting omgedraaid (teken %d)", a.direction);
            }
        } else {
            a.flips = 0;
        }
    } else {
        a.flips = 0;
    }

    a.status = 1;
    // Remains 0 unless this round retunes, so proposals are compared only across an actual
    // correction.
    a.last_proposal = 0;
    int64_t c = a.ref_hz + a.direction * k;
    TuneState& ts = tune_state();
    ts.centre_hz = c;
    // Rounds to the nearest 100 kHz: 1234567890 becomes 1234600000. Integer division cuts towards
    // zero, hence the half step is subtracted for negative values.
    int64_t r = (c >= 0 ? c + AFC_ROUND_HZ / 2 : c - AFC_ROUND_HZ / 2) / AFC_ROUND_HZ * AFC_ROUND_HZ;
    if (a.rounded_target != 0 && std::llabs(c - a.rounded_target) <= AFC_KEEP_ROUNDED_HZ)
        r = a.rounded_target;
    a.rounded_target = r;

    int64_t step = std::clamp((r + fine) - a.ref_hz, -AFC_MAX_STEP_HZ, AFC_MAX_STEP_HZ);
    int64_t fresh = a.ref_hz + step;
    if (ts.base_hz != 0) {
        // The tuner may move 5 MHz either side of the base frequency plus the fine offset. With
        // base 0 there is no such window.
        int64_t lo = ts.base_hz + fine - AFC_RANGE_HZ, hi = ts.base_hz + fine + AFC_RANGE_HZ;
        int64_t limited = std::clamp(fresh, lo, hi);
        if (limited != fresh) {
            a.status = 2;
            fresh = limited;
            if (fresh == a.ref_hz) {
                // Already on the edge and still pushed outwards: the direction is reversed, but
                // `limit` lets that happen once, as nothing in this step clears it.
                if (!a.limit) {
                    a.limit = true;
                    a.direction = -a.direction;
                    a.rounded_target = 0;
                    log_info("afc: op de limiet, richting omgedraaid (teken %d)", a.direction);
                }
                return;
            }
        }
    }
    if (fresh == a.ref_hz)
        return;
    int only_nco = retune_near(fresh);
    // Reads back where the tuner really landed. A reference that differed from it would look like
    // a new tuning on the next pass and clear the status and the last proposal.
    a.ref_hz = ts.current_hz = tuned_hz();
    a.last_proposal = p;
    a.last_step = step;
    // A retune needs time to settle before the next sample: 200 or 400 ms, depending on the
    // tuner's answer, instead of 100.
    a.next_ms = now + (only_nco ? 200 : 400);
}

void viziziruv_step(int64_t now)
{
    double cn = board_cn27_override().value_or(measure_cn27(now));
    if (std::isnan(cn))
        return;
    const int viz = video_viz_step();
    // Takes the first step whose threshold is met, which relies on VIZ_STEPS being sorted by
    // falling C/N; step 3 is the remainder. Narrowing follows this choice without an extra margin.
    int target = cn >= VIZ_STEPS[0].cn_db ? 0 : cn >= VIZ_STEPS[1].cn_db ? 1 : cn >= VIZ_STEPS[2].cn_db ? 2 : 3;
    if (target < viz) {
        // Widening needs 1 dB more than the step's threshold, so the choice does not flutter.
        target = viz;
        // Climbs one step at a time and may stop where it began; the test below then drops the
        // pending change.
        while (target > 0 && cn >= VIZ_STEPS[target - 1].cn_db + 1)
            target--;
    }
    if (target == viz) {
        sv.pending = VizPending{};
        return;
    }
    // A new target only gets noted. It is applied when the next evaluation, normally 500 ms later,
    // picks it again, so a single odd reading changes nothing.
    if (sv.pending.step != target) {
        sv.pending = {target, 1};
        return;
    }
    video_set_viz_step(target);
    sv.pending = VizPending{};
    video_config_write_now();
}

//  Register 268: bit 31 valid, bit 30 below range, bits 24-29 C/N in dB.
//  Register 256: FPGA filter code bits 0-2 in bits 27-29, bits 3-4 in bits 14-15.
void nosync_step(int64_t now)
{
    if (uint64_t epoch = tuner_nosync_epoch(); epoch != sv.nosync_epoch) {
        sv.nosync_epoch = epoch;
        supervisor_nosync_reset();
    }
    uint32_t r256 = reg_read(reg::ST_LOCK);
    uint32_t r268 = reg_read(reg::ST_CN);
    unsigned cn = (r268 >> 24) & 63;
    bool usable = (r268 & reg::ST_CN_VALID) && !(r268 & reg::ST_CN_LOW) && cn > NOSYNC_MIN_CN_DB;
    // Bits 27-29 holding 5 and bits 14-15 holding 2 give 5 + 2 x 8 = 21.
    int code = int((r256 >> 27) & 7) | int((r256 >> 14) & 3) << 3;
    bool locked = fm_locked(r256);
    bool holds = cfg_bool(KEY_FIND_AUTO) && cfg_bool(KEY_VANG) && cfg_bool(KEY_AUTO) &&
                 (code <= NARROWEST_NOSYNC_CODE || code == WIDE_FILTER_CODE) && !locked && usable;
    if (!holds) {
        sv.nosync_timer_ms = 0;
        // Only a lock shortens the wait again. A brief dip in C/N restarts the timer but keeps the
        // interval that earlier finds have built up.
        if (locked)
            sv.nosync_interval_ms = 0;
        return;
    }
    if (search_fm_running() || seek_filter_active()) {
        // The wait starts over after a search, so a find that failed is not followed at once by
        // another.
        sv.nosync_timer_ms = 0;
        return;
    }
    if (sv.nosync_interval_ms == 0)
        sv.nosync_interval_ms = NOSYNC_FIRST_MS;
    if (sv.nosync_timer_ms == 0) {
        sv.nosync_timer_ms = now;
        return;
    }
    if (now - sv.nosync_timer_ms < sv.nosync_interval_ms)
        return;
    sv.nosync_timer_ms = 0;
    // Successive waits are 3, 6, 12, 24, 48 and then 60 s, so a signal that never syncs is
    // disturbed less and less.
    sv.nosync_interval_ms = sv.nosync_interval_ms > 29999 ? NOSYNC_LONGEST_MS : 2 * sv.nosync_interval_ms;
    int64_t around = tune_state().base_hz != 0 ? tune_state().base_hz : tuned_hz();
    notice(false, "C/N %u dB but no sync: searching for the station around %s MHz", cn, rf_mhz(around));
    search_start(0);
    search_set_automatic();
}

} // namespace

void supervisor_tick(int64_t now)
{
    video_flush(); // what changed since the last pass, before anything this pass writes
    if (due(now, sv.heat_next, HEAT_PERIOD_MS))
        heat_step(now);
    if (due(now, sv.declick_next, DECLICK_PERIOD_MS))
        declick_step();
    level_tuner_step(now);
    // Everything below would touch a sleeping receiver; the watchdog in particular would set fdd
    // again and undo the heat stop.
    if (sv.heat == 2)
        return;
    if (due(now, sv.watchdog_next, WATCHDOG_PERIOD_MS))
        watchdog_step();
    seek_filter_step(now);
    holdoff_step(now);
    if (due(now, sv.gain_next, GAIN_PERIOD_MS)) {
        sv.gain_db = iio_read_num("in_voltage0_hardwaregain", NAN);
        display_flags_write_now();
    }
    if (afc_state().active && bank_present() && !tune_am_active() && now >= afc_state().next_ms)
        afc_step(now);
    am_tracking_step(now);
    am_search_step(now);
    am_agc_step(now);
    am_video_filter_step(now);
    // due() stands last so that its deadline moves only when the step really runs; after a pause
    // the first evaluation comes without delay.
    if (viziziruv_active() && !seek_filter_active() && due(now, sv.viz_next, VIZ_PERIOD_MS))
        viziziruv_step(now);
    if (due(now, sv.nosync_next, NOSYNC_PERIOD_MS))
        nosync_step(now);
    search_step(now);
    weak_search_step(now);
}

int supervisor_heat_state() { return sv.heat; }
bool supervisor_heat_holds() { return sv.heat == 2; }
// The value cached by the 250 ms read, so callers cause no iio access. It is NAN before the first
// read and keeps its last value during a heat stop.
double supervisor_gain_db() { return sv.gain_db; }
double supervisor_declick_first() { return video_declick_first(); }
double supervisor_declick_second() { return video_declick_second(); }
int supervisor_viz_step() { return video_viz_step(); }

void supervisor_viz_reset()
{
    video_set_viz_step(0);
    // A leftover proposal would otherwise need just one more matching evaluation to take effect.
    sv.pending = VizPending{};
}

// Takes an absolute time on the clock of supervisor_tick and replaces the current deadline,
// whether that makes the check earlier or later.
void supervisor_ensm_watchdog_arm(int64_t at_ms) { sv.watchdog_next = at_ms; }

void supervisor_nosync_reset()
{
    sv.nosync_timer_ms = 0;
    // Zero makes the next wait start from 3 s again.
    sv.nosync_interval_ms = 0;
}

// Covers `sv` only; the AFC state, de-click levels and filter step are held by other modules.
void supervisor_reset_for_test() { sv = Supervisor{}; }
