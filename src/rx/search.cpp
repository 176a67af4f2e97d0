// Station seek and find: the FM state machine around the FPGA searcher and the AFC-driven
// 1 MHz seek, the AM seek over the spectrum's peak list, their progress text and notices.
#include "rx/search.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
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
#include "rx/filter.h"
#include "rx/lnb.h"
#include "rx/measure.h"
#include "rx/rx_keys.h"
#include "rx/tune.h"
#include "rx/tuner.h"
#include "rx/video.h"

namespace {

// A find (direction 0) runs PREPARE, START, SEARCHER, TUNE_RESULT, WAIT_LOCK. A seek runs PREPARE,
// START and then alternates between STEP and VERIFY, until a carrier passes the check or the range
// ends.
enum FmState {
    FM_IDLE = 0,
    FM_PREPARE = 1,
    FM_START = 2,
    FM_SEARCHER = 3,
    FM_TUNE_RESULT = 5,
    FM_WAIT_LOCK = 6,
    FM_VERIFY = 7,
    FM_STEP = 8,
};

constexpr int64_t MHZ = 1000000;
// The two limits are compared with the seek's candidate, a frequency on the receiver's side of the
// LNB. The progress text converts them to RF, so the user may see quite different numbers.
constexpr int64_t SEEK_MIN_HZ = 325 * MHZ;
constexpr int64_t SEEK_MAX_HZ = 3800 * MHZ;
constexpr int64_t SEEK_FIRST_HZ = 5 * MHZ;       // the first seek point lies this far away
constexpr int64_t SEEK_AWAY_HZ = 4 * MHZ;        // a carrier nearer the start is the old station
constexpr int64_t SEEK_MIN_CORRECTION_HZ = 500000;
constexpr int64_t SEEK_PAIR_SPREAD_HZ = 600000;  // two AFC readings of one step must agree this well
constexpr int64_t SEEK_SLOPE_TOLERANCE_HZ = 400000;
// One below 500 kHz because the comparison in step_verify is "not less than": a correction counts
// as helpful from exactly 500 kHz of improvement.
constexpr int64_t VERIFY_CLOSER_HZ = 499999;
constexpr int64_t VERIFY_DONE_HZ = 1000000;
constexpr int VERIFY_POLLS = 15;
constexpr int VERIFY_MIN_LOCKED = 12;
constexpr uint32_t SEEK_STATUS_LINES = 156;      // about 100 status sets a second
constexpr int SEARCHER_MAX_POLLS = 80;
constexpr int SEARCHER_MIN_POLLS = 3;
constexpr int LOCK_MAX_WAITS = 13;
constexpr int64_t SEARCHER_UNIT_HZ = 25000;      // register 320 positions
constexpr int64_t AUTO_FIND_RANGE_HZ = 5000000;
constexpr int64_t AFC_ROUND_HZ = 100000;

constexpr int64_t AM_FIRST_EDGE_HZ = 400000;
constexpr int64_t AM_POLL_MS = 50;
constexpr int64_t AM_SETTLE_MS = 300;
constexpr int64_t AM_LOCK_WAIT_MS = 2000;
constexpr int64_t AM_SPECTRUM_WAIT_MS = 4000;
constexpr double AM_SOUND_LOW_HZ = 5300000;       // a stronger peak this far below is the vision carrier
constexpr double AM_SOUND_HIGH_HZ = 6700000;
constexpr int64_t AM_DOWN_EDGE_HZ = 7200000;
constexpr int64_t AM_UP_EDGE_HZ = 500000;
constexpr int64_t AM_MIN_STEP_HZ = 2000000;
constexpr int AM_MAX_STEPS = 40;
// The AM seek stays within the tuning range.
constexpr int64_t AM_MIN_HZ = int64_t(SDR_MIN_MHZ) * MHZ;
constexpr int64_t AM_MAX_HZ = int64_t(SDR_MAX_MHZ) * MHZ;

// State of one FM search, replaced as a whole by search_start. steps changes meaning with the
// state: -1 asks step_seek for the next frequency but tells step_tune_result that the retune is
// done; elsewhere it counts polls or status sets.
struct FmSearch {
    int state = FM_IDLE;
    int direction = 0;
    int64_t next_ms = 0;
    int64_t start_hz = 0;
    int64_t candidate_hz = 0;
    // Where the search has left the receiver tuned. search_finish stores it as the new frequency,
    // and 0 tells it to leave the tuning and the stored frequency alone.
    int64_t result_hz = 0;
    // Direction in which a measured offset is applied: +1 adds it to the tuned frequency, -1
    // subtracts it.
    int sign = 1;
    // Result of the hardware searcher.
    int sync_tip = 0, black = 0, quality = 0;
    bool black_valid = false;
    int64_t offset_hz = 0;
    int polls = 0, steps = 0, checks = 0, sign_retry = 0;
    bool locked = false;
    // Seek measurements.
    int64_t afc_hz[2] = {};
    int afc_count = 0;
    bool have_prev = false;
    int64_t prev_candidate_hz = 0, prev_mean_hz = 0;
    // Sign learned from how the AFC moves between two steps, 0 while unknown. It stays valid for
    // the rest of the seek, even after have_prev is dropped.
    int step_sign = 0;
    uint32_t last_status = 0;
    int64_t prev_verify_hz = 0, prev_verify_afc_hz = 0;
    // Verification sums.
    int verify_polls = 0, verify_locked = 0;
    int64_t sum_hi = 0, sum_lo = 0;
    bool automatic = false;
    bool afc_was_active = false;
    bool wide_fir = false; // state 1 left the 27 MHz FIR and 30 MHz bandwidth in the AD936x
    char gain_mode[32] = {};
    double gain_db = 0;
};

struct AmSeek {
    bool active = false;
    int direction = 0;
    int steps = 0;
    int64_t next_ms = 0;
    // Only a peak list measured later than this time is used. The same time starts the count for
    // the "no spectrum" timeout, so it must be renewed at each retune.
    int64_t spectrum_wait_ms = 0;
    int64_t lock_wait_ms = 0; // 0 = not waiting
    int64_t start_hz = 0;
    int64_t target_hz = 0;
    // Border of what has been dealt with: a peak must lie beyond it in the seek direction to be
    // considered.
    int64_t edge_hz = 0;
};

FmSearch fm;
AmSeek ams;
// Outlives the FmSearch object, so the next search starts with the sign that last gave a lock and
// a find need not try the wrong side first.
int remembered_sign = 1;
// Shared by the FM and AM searches. It keeps the closing message after a search has ended, until
// the next one writes over it.
char text[SEARCH_TEXT_MAX + 1] = {};

void yield_to_hand(const char* why);

// The tuner's holder follows the searches: an FM search holds it as a seek or a find, the
// AM seek as a seek, lending it to the carrier tracking while it waits for the PLL.
void hold_sync()
{
    // Derived entirely from fm and ams, so call this after any change that starts or ends a search
    // or changes lock_wait_ms; otherwise the tuner stays held, or lent, for a search that has
    // moved on. A running FM search takes precedence over the AM seek.
    if (fm.state != FM_IDLE)
        tuner_hold(fm.direction != 0 ? TunerHolder::Seek : TunerHolder::Find, yield_to_hand);
    else if (ams.active)
        tuner_hold(TunerHolder::Seek, yield_to_hand);
    else if (tuner_searching())
        tuner_release(tuner_holder());
    tuner_lend_to_tracking(fm.state == FM_IDLE && ams.active && ams.lock_wait_ms != 0);
}

void set_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_text(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
}

// The word names the RF direction: an LNB with its LO above turns the spectrum round.
const char* dir_word(int direction) { return (direction > 0) != lnb_above() ? "up" : "down"; }

const char* rf_mhz(int64_t sdr_hz, int decimals = 3) { return number_nl(decimals, sdr_to_rf(double(sdr_hz) / 1e6)); }

int16_t hi16(uint32_t w) { return int16_t(w >> 16); }
int16_t lo16(uint32_t w) { return int16_t(w & 0xFFFF); }

// The demodulator's frequency error from the black and sync-tip halves of register 260.
int64_t afc_from_halves(double hi, double lo)
{
    // Extends the black level by two thirds of the black-to-tip distance, away from the sync tip,
    // and scales 65536 counts to 27 MHz. With hi = 1000 and lo = -2000 this gives 2000 + 1000 =
    // 3000 counts, about 1.236 MHz.
    return std::llround((2.0 * (hi - lo) / 3.0 + hi) * 27000000.0 / 65536.0);
}

bool fm_locked(uint32_t r256)
{
    return (r256 & (reg::ST_LOCK_BIT | reg::ST_SYNC_BIT)) == (reg::ST_LOCK_BIT | reg::ST_SYNC_BIT);
}

// Signed 10-bit field of register 320.
int field10(uint32_t w, int shift)
{
    int v = int((w >> shift) & 0x3FF);
    // Two's complement in ten bits: 511 stays 511, 512 becomes -512 and 1023 becomes -1.
    return v >= 512 ? v - 1024 : v;
}

// trunc("fijn") in kHz, 0 when it is not a number.
int64_t fine_khz()
{
    double v = cfg_num(KEY_FIJN);
    // The clamp comes before the cast because converting an infinite or huge double to an integer
    // is undefined; NaN would pass through the clamp, hence its own test.
    return std::isnan(v) ? 0 : int64_t(std::trunc(std::clamp(v, -3000.0, 3000.0)));
}

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    // C++ division truncates towards zero, so a negative quotient with a remainder needs one less:
    // -7 / 2 gives -3 and becomes -4.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void save_gain()
{
    char mode[32];
    if (iio_read_attr("in_voltage0_gain_control_mode", mode, sizeof mode) < 0)
        mode[0] = '\0';
    snprintf(fm.gain_mode, sizeof fm.gain_mode, "%s", mode);
    fm.gain_db = iio_read_num("in_voltage0_hardwaregain", 0);
}

void restore_gain()
{
    if (fm.gain_mode[0] == '\0')
        return;
    iio_write_attr("in_voltage0_gain_control_mode", fm.gain_mode);
    // The gain value is written back only for manual mode; in the other modes the gain is not ours
    // to set. The mode goes first, so that the value lands in manual mode.
    if (strcmp(fm.gain_mode, "manual") == 0 && std::isfinite(fm.gain_db))
        iio_write_attr_fmt("in_voltage0_hardwaregain", "%d", int(std::clamp(fm.gain_db, -100.0, 100.0)));
}

// State 1: the searcher needs the whole 27 MHz the AD936x can deliver.
void step_prepare(int64_t now)
{
    fm.state = FM_START;
    // With the FIR switched off in the settings there is no filter to swap, so the search goes on
    // after 100 ms instead of the full second allowed for the new filter.
    if (cfg_bool(KEY_AD_FIR_OFF)) {
        fm.next_ms = now + 100;
        return;
    }
    set_text("AD936x wide (27 MHz)");
    // Must come before the two writes below, or the fixed manual gain would be saved as the user's
    // own setting.
    save_gain();
    iio_write_attr("in_voltage0_gain_control_mode", "manual");
    iio_write_attr("in_voltage0_hardwaregain", "-3");
    // The FIR is disabled while its coefficients are replaced and enabled again once the load is
    // done.
    iio_write_attr("in_voltage_filter_fir_en", "0");
    char path[512];
    snprintf(path, sizeof path, "%s/rx_27.ftr", iio_fir_dir().c_str());
    fir_load("filter_fir_config", path);
    iio_write_attr("in_voltage_filter_fir_en", "1");
    iio_write_attr("in_voltage_rf_bandwidth", "30000000");
    restore_gain();
    fm.wide_fir = true;
    fm.next_ms = now + 1000;
}

void step_start(int64_t now)
{
    fm.start_hz = tuned_hz();
    tune_to_hz(fm.start_hz);
    fm.candidate_hz = fm.start_hz;
    fm.sign = remembered_sign;
    if (fm.direction == 0) {
        fm.result_hz = fm.start_hz;
        if (bank_present())
            reg_write(reg::STROBE, reg::STROBE_SEARCH);
        fm.polls = 0;
        fm.state = FM_SEARCHER;
        fm.next_ms = now + 250;
        return;
    }
    int64_t d = fm.direction;
    // Rounds the first point to a whole MHz, then steps one MHz back because step_seek adds a step
    // before it tunes. Upwards from 1250.4 MHz: 1255.9 is cut to 1255, stored as 1254, and the
    // first point tuned is 1255. Downwards it stores 1246 and first tunes 1245.
    fm.candidate_hz = floor_div(fm.start_hz + d * SEEK_FIRST_HZ + MHZ / 2, MHZ) * MHZ - d * MHZ;
    fm.step_sign = 0;
    fm.have_prev = false;
    fm.state = FM_STEP;
    fm.steps = -1;
    // Each step waits for fresh status sets, so their rate sets the seek's speed. search_finish
    // and search_end_idle put the normal rate back through status_rate_apply.
    if (bank_present())
        reg_write(reg::STATUS_RATE, SEEK_STATUS_LINES);
}

//  Register 320, the hardware searcher's answer:
//  bits 0-9   black-level position, signed, 25 kHz units from the tuned frequency
//  bits 10-19 sync-tip position, signed, 25 kHz units
//  bit 20, 21 horizontal, vertical sync locked
//  bits 22-25 quality 0..15      bits 26-28 searcher phase
//  bit 29 black position valid   bit 30 station found   bit 31 busy
void step_searcher(int64_t now)
{
    fm.polls++;
    uint32_t r = bank_present() ? reg_read(reg::ST_SEARCH) : 0;
    if (fm.direction == 0)
        set_text("finding, phase %u/4", (r >> reg::ST_SEARCH_PHASE_SHIFT) & reg::ST_SEARCH_PHASE_MASK);
    if (r & reg::ST_SEARCH_BUSY) {
        // Polls are 250 ms apart, so a searcher that stays busy is given up after about 20
        // seconds.
        if (fm.polls > SEARCHER_MAX_POLLS) {
            search_finish(false, "error: the searcher does not respond");
            return;
        }
        fm.next_ms = now + 250;
        return;
    }
    // An idle answer is not believed before the third poll, which leaves the searcher time to
    // react to the strobe. Without a register bank r is 0, and the find ends here as "nothing
    // found".
    if (fm.polls < SEARCHER_MIN_POLLS) {
        fm.next_ms = now + 250;
        return;
    }
    if (!(r & reg::ST_SEARCH_FOUND)) {
        fm.result_hz = fm.start_hz;
        search_finish(false, "nothing found");
        return;
    }
    fm.black = field10(r, reg::ST_SEARCH_BLACK_SHIFT);
    fm.sync_tip = field10(r, reg::ST_SEARCH_TIP_SHIFT);
    fm.quality = int((r >> reg::ST_SEARCH_QUALITY_SHIFT) & reg::ST_SEARCH_QUALITY_MASK);
    fm.black_valid = (r & reg::ST_SEARCH_BLACK_VALID) != 0;
    // The black level is the preferred reference, and the user's fine offset is added to it;
    // search_finish subtracts that offset again for the base frequency. Black position 40 with a
    // fine value of 200 gives 1000 + 200 = 1200 kHz. The sync tip is the fallback, without the
    // fine offset.
    if (fm.black_valid)
        fm.offset_hz = fm.black * SEARCHER_UNIT_HZ + fine_khz() * 1000;
    else
        fm.offset_hz = fm.sync_tip * SEARCHER_UNIT_HZ;
    fm.steps = 0;
    fm.locked = false;
    fm.sign_retry = 1;
    fm.state = FM_TUNE_RESULT;
    fm.next_ms = 0;
}

void step_tune_result(int64_t now)
{
    // Runs twice for each attempt: the first call retunes and sets steps to -1, the second, 300 ms
    // later, restarts the sync on the settled signal.
    if (fm.steps != -1) {
        fm.result_hz = fm.candidate_hz + fm.sign * fm.offset_hz;
        tune_state().current_hz = fm.result_hz;
        set_text("tuning %s MHz, locking H/V", rf_mhz(fm.result_hz));
        tune_to_hz(fm.result_hz);
        fm.steps = -1;
        fm.next_ms = now + 300;
        return;
    }
    sync_restart();
    fm.steps = 0;
    fm.state = FM_WAIT_LOCK;
    fm.next_ms = now + 250;
}

void report_find()
{
    char black[16];
    if (fm.black_valid)
        snprintf(black, sizeof black, "%d", fm.black * 25);
    else
        snprintf(black, sizeof black, "-");
    if (!fm.locked) {
        tune_to_hz(fm.result_hz);
        sync_restart();
    }
    search_finish(true, "%s: sync tip %d kHz, black %s kHz, quality %d/15",
                  fm.locked ? "station found, H and V locked" : "station found, NOT locked (H/V)", fm.sync_tip * 25,
                  black, fm.quality);
}

void step_wait_lock(int64_t now)
{
    fm.steps++;
    uint32_t r = bank_present() ? reg_read(reg::ST_SEARCH) : 0;
    if ((r & (reg::ST_SEARCH_HLOCK | reg::ST_SEARCH_VLOCK)) == (reg::ST_SEARCH_HLOCK | reg::ST_SEARCH_VLOCK)) {
        fm.locked = true;
        // Stored only on a real H and V lock, so a failed attempt cannot spoil the sign that the
        // next search starts with.
        remembered_sign = fm.sign;
        report_find();
        return;
    }
    // Allows 14 polls of 250 ms, about 3.5 seconds for each side.
    if (fm.steps <= LOCK_MAX_WAITS) {
        fm.next_ms = now + 250;
        return;
    }
    if (fm.sign_retry == 1) {
        // The searcher's offsets may be mirrored on this board: try the other side once.
        fm.sign = -fm.sign;
        fm.sign_retry = 2;
        fm.steps = 0;
        fm.state = FM_TUNE_RESULT;
        fm.next_ms = 0;
        return;
    }
    report_find();
}

// Resumes one MHz beyond candidate_hz. After a rejected check that is the carrier that was being
// verified, so the following steps need not lie on whole MHz.
void back_to_stepping()
{
    fm.state = FM_STEP;
    fm.steps = -1;
    fm.next_ms = 0;
}

// Each frequency takes several calls: the first moves and tunes, the later ones collect two status
// sets, and the last judges them. A carrier is recognised by its AFC reading shifting by about as
// much as the tuning did.
void step_seek(int64_t now)
{
    int64_t d = fm.direction;
    if (fm.steps < 0) {
        fm.candidate_hz += d * MHZ;
        if (fm.candidate_hz < SEEK_MIN_HZ || fm.candidate_hz > SEEK_MAX_HZ) {
            tune_to_hz(fm.start_hz);
            sync_restart();
            fm.result_hz = fm.start_hz;
            search_finish(false, "nothing found (limit %s MHz, going back)", rf_mhz(fm.candidate_hz, 0));
            return;
        }
        retune_near(fm.candidate_hz);
        fm.result_hz = tune_state().current_hz = fm.candidate_hz;
        set_text("seeking %s: %s MHz", dir_word(fm.direction), rf_mhz(fm.candidate_hz, 0));
        fm.steps = 0;
        fm.afc_count = 0;
        // The first status set after the retune may still describe the old frequency.
        fm.last_status = reg_read(reg::STATUS_COUNT) + 1;
        fm.next_ms = now + 3;
        return;
    }

    uint32_t counter = reg_read(reg::STATUS_COUNT);
    // The signed difference keeps the comparison right when the 32-bit counter wraps. If it read
    // 100 after the retune, last_status is 101, so set 101 is skipped and 102 is the first one
    // used.
    if (counter != fm.last_status && int32_t(counter - fm.last_status) > 0) {
        fm.last_status = counter;
        if (fm_locked(reg_read(reg::ST_LOCK)) && fm.afc_count < 2) {
            uint32_t w = reg_read(reg::ST_VIDEO_LEVELS);
            fm.afc_hz[fm.afc_count++] = afc_from_halves(hi16(w), lo16(w));
        }
        // Counts unlocked sets as well, so an empty frequency is left after two sets instead of
        // waiting for a lock.
        fm.steps++;
    }
    if (fm.steps < 2) {
        fm.next_ms = now + 2;
        return;
    }

    // Both sets must have been locked and must agree; noise that locks briefly gives scattered
    // readings. Dropping have_prev prevents a slope being taken across the gap.
    if (fm.afc_count != 2 || std::llabs(fm.afc_hz[0] - fm.afc_hz[1]) > SEEK_PAIR_SPREAD_HZ) {
        fm.have_prev = false;
        back_to_stepping();
        return;
    }
    int64_t mean = (fm.afc_hz[0] + fm.afc_hz[1]) / 2;
    if (fm.have_prev) {
        int64_t dm = mean - fm.prev_mean_hz;
        int64_t dc = fm.candidate_hz - fm.prev_candidate_hz;
        // Tuning towards a carrier should change its AFC by the same amount. From 1255 to 1256 MHz
        // with the mean falling from 3.0 to 2.1 MHz, the sizes 0.9 and 1.0 differ by less than
        // 0.4, so the sign is +1 and the carrier lies at 1256 + 2.1 = 1258.1 MHz.
        if (std::llabs(std::llabs(dm) - std::llabs(dc)) < SEEK_SLOPE_TOLERANCE_HZ)
            fm.step_sign = ((dm <= 0 && dc > 0) || (dm > 0 && dc <= 0)) ? 1 : -1;
    }
    fm.have_prev = true;
    fm.prev_candidate_hz = fm.candidate_hz;
    fm.prev_mean_hz = mean;
    if (fm.step_sign != 0) {
        int64_t carrier = fm.candidate_hz + fm.step_sign * mean;
        // The first test rejects the station the seek started from. The second wants the carrier
        // more than 500 kHz ahead of this step, so that one already passed is not taken up again.
        if ((carrier - fm.start_hz) * d > SEEK_AWAY_HZ && d * fm.step_sign * mean > SEEK_MIN_CORRECTION_HZ) {
            log_info("vind: doortellen bij %s MHz: draaggolf %s MHz (AFC %+.2f MHz)", rf_mhz(fm.candidate_hz, 0),
                     rf_mhz(carrier), double(fm.step_sign * mean) / 1e6);
            fm.result_hz = tune_state().current_hz = carrier;
            fm.sign = fm.step_sign;
            // From here the candidate is where the receiver listens: the AFC read there
            // corrects that position.
            fm.candidate_hz = carrier;
            retune_near(carrier);
            fm.verify_polls = fm.verify_locked = 0;
            fm.sum_hi = fm.sum_lo = 0;
            fm.checks = 0;
            fm.state = FM_VERIFY;
            fm.next_ms = now + 300;
            set_text("station at %s MHz, checking", rf_mhz(carrier));
            return;
        }
    }
    back_to_stepping();
}

// Averages the AFC over 15 polls, 100 ms apart, and then accepts the station, corrects the tuning
// and measures again, or resumes the seek. At most two corrections are made before it accepts.
void step_verify(int64_t now)
{
    if (fm_locked(reg_read(reg::ST_LOCK))) {
        uint32_t w = reg_read(reg::ST_VIDEO_LEVELS);
        fm.sum_hi += hi16(w);
        fm.sum_lo += lo16(w);
        fm.verify_locked++;
    }
    if (++fm.verify_polls < VERIFY_POLLS) {
        fm.next_ms = now + 100;
        return;
    }
    if (fm.verify_locked < VERIFY_MIN_LOCKED) {
        log_info("vind: %s MHz zonder stabiele lock (%d/15): verder", rf_mhz(fm.candidate_hz, 1), fm.verify_locked);
        set_text("seeking %s: no stable lock at %s MHz, continuing", dir_word(fm.direction),
                 rf_mhz(fm.candidate_hz, 1));
        back_to_stepping();
        return;
    }
    int64_t afc = afc_from_halves(double(fm.sum_hi) / fm.verify_locked, double(fm.sum_lo) / fm.verify_locked);
    int64_t from = fm.candidate_hz;
    // Example: the previous error was 1.5 MHz and after the correction it is still 1.2. That is
    // not 500 kHz better, so the old position and its reading are taken again with the opposite
    // sign.
    if (fm.checks > 0 && std::llabs(afc) >= std::llabs(fm.prev_verify_afc_hz) - VERIFY_CLOSER_HZ) {
        // The last correction did not bring the carrier closer: it went the wrong way.
        fm.sign = -fm.sign;
        log_info("vind: teken omgedraaid bij de controle (%d)", fm.sign);
        from = fm.prev_verify_hz;
        afc = fm.prev_verify_afc_hz;
    }
    int64_t correction = afc * fm.sign;
    int64_t fresh = from + correction;
    log_info("vind: controle %s MHz: AFC %+.2f MHz -> draaggolf %s MHz (begin %s)", rf_mhz(from), double(afc) / 1e6,
             rf_mhz(fresh), rf_mhz(fm.start_hz));
    // Checked again with the averaged reading, which can show that the carrier is the old station
    // after all.
    if ((fresh - fm.start_hz) * fm.direction > SEEK_AWAY_HZ) {
        if (std::llabs(correction) <= VERIFY_DONE_HZ || fm.checks > 1) {
            search_finish(true, "station found at %s MHz", rf_mhz(fm.result_hz));
            return;
        }
        fm.checks++;
        fm.prev_verify_hz = from;
        fm.prev_verify_afc_hz = afc;
        fm.result_hz = tune_state().current_hz = fresh;
        fm.candidate_hz = fresh;
        retune_near(fresh);
        fm.verify_polls = fm.verify_locked = 0;
        fm.sum_hi = fm.sum_lo = 0;
        fm.next_ms = now + 500;
        set_text("tuning to the carrier at %s MHz", rf_mhz(fresh));
        return;
    }
    set_text("seeking %s: %s MHz is the previous station, continuing", dir_word(fm.direction), rf_mhz(fresh, 1));
    back_to_stepping();
}

void am_start(int direction, int64_t now)
{
    if (direction == 0) {
        notice(true, "AM: tune to the vision carrier, the PLL finds it within 150 kHz");
        return;
    }
    // Ends the earlier seek first, so that its closing notice appears before its state is
    // replaced.
    if (ams.active)
        am_search_finish(false, "search stopped");
    ams = AmSeek{};
    ams.active = true;
    hold_sync();
    ams.direction = direction > 0 ? 1 : -1;
    ams.next_ms = ams.spectrum_wait_ms = now;
    double f = cfg_num(KEY_F);
    ams.start_hz = ams.target_hz = std::isfinite(f) ? std::llround(std::clamp(f, 0.0, 1e7) * 1e6) : 0;
    // Starts 400 kHz away, so that the carrier the receiver is on now is not found again.
    ams.edge_hz = ams.start_hz + ams.direction * AM_FIRST_EDGE_HZ;
    set_text("seeking %s", dir_word(ams.direction));
}

void am_tune(int64_t hz) { tune_sdr(double(hz) / 1e6); }

} // namespace

// Only sets up the search; the work is done by later calls of search_step or am_search_step. A
// search already running in FM is replaced without its closing steps, which is why some of its
// flags are carried over below.
void search_start(int direction)
{
    if (!bank_present()) {
        notice(true, "No register bank: cannot search");
        return;
    }
    direction = direction > 0 ? 1 : direction < 0 ? -1 : 0;
    if (tune_am_active()) {
        am_start(direction, now_ms());
        return;
    }
    if (direction != 0 && !seek_filter_active()) {
        seek_filter_set_active(true);
        // Written before the search holds the tuner, with the de-click flag as it was.
        display_flags_write_now();
        video_config_write_now();
    }
    // The mark tells search_finish to switch the seek filter off again. The deadline is cleared so
    // that it does not apply while the search runs.
    if (seek_filter_active()) {
        seek_filter_set_deadline(0);
        seek_filter_set_find_mark(true);
    }
    if (!cfg_bool(KEY_AD_FIR_OFF)) {
        ad_fir_set_loaded("");
        ad_set_rf_bandwidth_mhz(0);
    }
    // A search restarted over a running one must not forget that AFC ran before either.
    bool afc_was = afc_state().active || (fm.state != FM_IDLE && fm.afc_was_active);
    afc_state().active = false;
    // If the interrupted search had already loaded the wide filter, it is still in the AD936x, and
    // search_finish must know that.
    bool wide_fir = fm.state != FM_IDLE && fm.wide_fir;
    fm = FmSearch{};
    fm.wide_fir = wide_fir;
    fm.afc_was_active = afc_was;
    text[0] = '\0';
    fm.automatic = false;
    fm.result_hz = 0;
    fm.next_ms = 0;
    fm.state = FM_PREPARE;
    fm.direction = direction;
    if (direction == 0)
        set_text("finding started");
    else
        set_text("seeking %s", dir_word(direction));
    hold_sync();
}

// Does at most one step per call and never waits itself: each step sets next_ms to the time it
// wants to be called again, and 0 means at the next call.
void search_step(int64_t now)
{
    if (fm.state == FM_IDLE || now < fm.next_ms)
        return;
    switch (fm.state) {
    case FM_PREPARE: step_prepare(now); break;
    case FM_START: step_start(now); break;
    case FM_SEARCHER: step_searcher(now); break;
    case FM_TUNE_RESULT: step_tune_result(now); break;
    case FM_WAIT_LOCK: step_wait_lock(now); break;
    case FM_VERIFY: step_verify(now); break;
    case FM_STEP: step_seek(now); break;
    default:
        fm.state = FM_IDLE;
        hold_sync();
        break;
    }
}

// Common end of every FM search except search_end_idle. A caller that wants the frequency left
// alone sets result_hz to 0 first. The black level comes from the hardware searcher, so the steps
// that depend on black_valid concern finds and not seeks.
void search_finish(bool success, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fm.state = FM_IDLE;
    hold_sync();
    status_rate_apply();
    notice(!success, "%s", text);
    log_info("vind: %s", text);

    TuneState& ts = tune_state();
    if (success) {
        osd_auto_window_start();
        display_flags_write_now();
        if (fm.black_valid)
            ts.fine_sign = fm.sign;
    }
    int64_t fine = fine_offset_hz();
    if (fm.result_hz != 0) {
        // An automatic find may correct the tuning by up to 5 MHz from the base; a result further
        // away is probably another station, so the receiver returns to the base plus the fine
        // offset. Within the range only current_hz changes and the user's stored frequency stays.
        if (fm.automatic && ts.base_hz != 0 && std::llabs(fm.result_hz - ts.base_hz) > AUTO_FIND_RANGE_HZ) {
            notice(false, "Found at %s MHz: more than 5 MHz from %s MHz, going back", rf_mhz(fm.result_hz),
                   rf_mhz(ts.base_hz));
            fm.result_hz = ts.base_hz + fine;
            tune_to_hz(fm.result_hz);
            sync_restart();
            ts.current_hz = fm.result_hz;
        } else if (fm.automatic) {
            ts.current_hz = fm.result_hz;
        } else {
            int64_t b = fm.result_hz - fine;
            // With AFC in use the stored frequency is rounded to 100 kHz, halves away from zero:
            // 1250.037 MHz becomes 1250.0 and 1250.060 becomes 1250.1. AFC takes up the remainder.
            if (fm.afc_was_active)
                b = (b + (b >= 0 ? AFC_ROUND_HZ / 2 : -AFC_ROUND_HZ / 2)) / AFC_ROUND_HZ * AFC_ROUND_HZ;
            ts.current_hz = fm.result_hz;
            ts.base_hz = ts.centre_hz = b;
            cfg_set_num(KEY_F, double(b) / 1e6);
            tuner_restart_nosync();
            ts.last_hand_mhz = cfg_num(KEY_F);
        }
    }
    fm.automatic = false;
    // Replaces the rounded centre set above by the exact one. For an automatic find that went
    // back, result_hz is base plus fine, so the centre becomes the base again.
    if (success && fm.black_valid)
        ts.centre_hz = fm.result_hz - fine;
    // Records what step_prepare really loaded, in place of the values search_start put there. This
    // must precede filter_apply, which sets the filter for normal reception.
    if (!cfg_bool(KEY_AD_FIR_OFF) && fm.wide_fir) {
        ad_fir_set_loaded("27");
        ad_set_rf_bandwidth_mhz(30);
    }
    fm.wide_fir = false;
    if (seek_filter_find_mark()) {
        seek_filter_set_find_mark(false);
        if (seek_filter_active()) {
            seek_filter_set_active(false);
            display_flags_write_now();
            video_config_write_now();
            if (cfg_bool(KEY_AUTO))
                notice(false, "Seek filter: Viziziruv is choosing the bandwidth");
            else
                notice(false, "Back to the %s MHz filter", cfg_str(KEY_FILTER).c_str());
        }
    }
    filter_apply(false);
    // AFC was switched off by search_start and comes back last, when the frequency and the filter
    // are in place.
    if (fm.afc_was_active) {
        fm.afc_was_active = false;
        afc_start();
    }
}

void search_stop()
{
    bool any = false;
    if (ams.active) {
        any = true;
        am_search_finish(false, "search stopped");
    }
    if (fm.state != FM_IDLE) {
        any = true;
        // Zero keeps search_finish from storing the frequency the search happened to be passing.
        fm.result_hz = 0;
        search_finish(false, "search stopped");
    }
    if (!any)
        seek_filter_clear();
}

// Must follow search_start, which clears the flag. Without a running FM search it does nothing.
void search_set_automatic()
{
    if (fm.state != FM_IDLE)
        fm.automatic = true;
}

namespace {

// A hand tune or memory recall ends an automatic find or one using the seek filter
// (success, nothing retuned), with why as its text; a seek or a find by hand goes on.
void yield_to_hand(const char* why)
{
    if (fm.state == FM_IDLE || fm.direction != 0 || !(fm.automatic || seek_filter_find_mark()))
        return;
    // Success would otherwise make search_finish take over the sign and the centre frequency from
    // this unfinished find.
    fm.black_valid = false;
    fm.result_hz = 0;
    search_finish(true, "%s", why);
}

} // namespace

// Drops both searches without a notice, a retune or a filter change. The status rate is restored
// because a seek may have raised it.
void search_end_idle()
{
    if (fm.state != FM_IDLE)
        status_rate_apply();
    fm = FmSearch{};
    ams = AmSeek{};
    hold_sync();
}

void am_search_step(int64_t now)
{
    if (!ams.active || now < ams.next_ms)
        return;
    if (!tune_am_active() || !bank_present()) {
        ams.active = false;
        hold_sync();
        return;
    }
    ams.next_ms = now + AM_POLL_MS;
    const int64_t d = ams.direction;

    if (ams.lock_wait_ms != 0) {
        // The wait began 300 ms after the retune, as lock_wait_ms was set to that later moment, so
        // the two seconds count from a settled signal.
        if (reg_read(reg::ST_AM_PLL) & reg::ST_AM_PLL_LOCK) {
            am_search_finish(true, "AM carrier found at %s MHz", number_nl(3, sdr_to_rf(cfg_num(KEY_F))));
            return;
        }
        if (now - ams.lock_wait_ms >= AM_LOCK_WAIT_MS) {
            set_text("seeking %s: no lock at %s MHz, continuing", dir_word(ams.direction), rf_mhz(ams.target_hz));
            // Clearing the wait before hold_sync takes the tuner back from the carrier tracking,
            // before the seek tunes again.
            ams.lock_wait_ms = 0;
            hold_sync();
            am_track_clear();
            ams.edge_hz = ams.target_hz + d * AM_FIRST_EDGE_HZ;
            am_tune(ams.target_hz);
            ams.next_ms = ams.spectrum_wait_ms = now + AM_SETTLE_MS;
        }
        return;
    }

    SpecPeakList list = measure_am_peaks();
    // The peaks are offsets from the tuned frequency, so a list measured before the last retune
    // would place them wrongly.
    if (list.at_ms == 0 || list.at_ms <= ams.spectrum_wait_ms) {
        if (now - ams.spectrum_wait_ms > AM_SPECTRUM_WAIT_MS)
            am_search_finish(false, "AM search: no spectrum");
        return;
    }

    double f = cfg_num(KEY_F);
    const int64_t F = std::isfinite(f) ? std::llround(std::clamp(f, 0.0, 1e7) * 1e6) : 0;
    int count = std::clamp(list.count, 0, SPEC_MAX_PEAKS);
    int best = -1;
    for (int i = 0; i < count; i++) {
        const SpecPeak& p = list.peaks[i];
        if ((double(F) + p.offset_hz - double(ams.edge_hz)) * double(d) <= 0)
            continue;
        // Downwards, a peak is judged only when the spectrum reaches 6.7 MHz below it, since a
        // stronger vision carrier there would mark it as sound. With the lower edge at -10 MHz,
        // peaks below -3.3 MHz are left for the next window.
        if (d < 0 && p.offset_hz < list.edge_lo_hz + AM_SOUND_HIGH_HZ)
            continue;
        bool sound = false;
        for (int j = 0; j < count && !sound; j++) {
            double below = p.offset_hz - list.peaks[j].offset_hz;
            sound = j != i && below >= AM_SOUND_LOW_HZ && below <= AM_SOUND_HIGH_HZ && list.peaks[j].ratio > p.ratio;
        }
        if (sound)
            continue;
        // Takes the nearest peak in the seek direction, not the strongest, so that no station is
        // skipped.
        if (best < 0 || double(d) * p.offset_hz < double(d) * list.peaks[best].offset_hz)
            best = i;
    }
    if (best >= 0) {
        const SpecPeak& p = list.peaks[best];
        ams.target_hz = F + std::llround(p.offset_hz);
        set_text("seeking %s: carrier at %s MHz (%.0f dB), waiting for lock", dir_word(ams.direction),
                 rf_mhz(ams.target_hz), 10 * std::log10(std::max(p.ratio, 1e-30)));
        am_track_clear();
        am_tune(ams.target_hz);
        ams.lock_wait_ms = ams.next_ms = ams.spectrum_wait_ms = now + AM_SETTLE_MS;
        hold_sync();
        return;
    }

    int64_t lo = std::llround(list.edge_lo_hz), hi = std::llround(list.edge_hi_hz);
    int64_t pos;
    if (d < 0) {
        int64_t p = F + lo;
        // Downwards the windows overlap by 7.2 MHz, to cover the 6.7 MHz in which peaks were left
        // unjudged. At 500 MHz with edges at -10 and +10, the border becomes 490 + 7.2 = 497.2 and
        // the next centre 487.2, so the new window ends at that border.
        if ((p - ams.edge_hz) * d > 0)
            ams.edge_hz = p + AM_DOWN_EDGE_HZ;
        pos = ams.edge_hz - hi;
    } else {
        int64_t p = F + hi;
        // Upwards half a MHz of overlap is enough: at 100 MHz with the same edges the border
        // becomes 109.5 and the next centre 119.5.
        if ((p - ams.edge_hz) * d > 0)
            ams.edge_hz = p - AM_UP_EDGE_HZ;
        pos = ams.edge_hz - lo;
    }
    // Guarantees progress of at least 2 MHz when the spectrum is narrow or its edges give a step
    // too small or backwards.
    if ((pos - F) * d < AM_MIN_STEP_HZ)
        pos = F + d * AM_MIN_STEP_HZ;
    ams.steps++;
    if (ams.steps <= AM_MAX_STEPS && pos >= AM_MIN_HZ && pos <= AM_MAX_HZ) {
        set_text("seeking %s: %s MHz", dir_word(ams.direction), rf_mhz(pos, 0));
        ams.target_hz = pos;
        am_tune(pos);
        ams.next_ms = ams.spectrum_wait_ms = now + AM_SETTLE_MS;
        return;
    }
    am_tune(ams.start_hz);
    ams.next_ms = ams.spectrum_wait_ms = now + AM_SETTLE_MS;
    am_search_finish(false, "AM search: no carrier found, back to %s MHz", rf_mhz(ams.start_hz));
}

// Leaves the tuning as it is; a caller that wants another frequency tunes first. Clearing active
// before hold_sync also ends any loan to the tracking.
void am_search_finish(bool success, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ams.active = false;
    hold_sync();
    notice(!success, "%s", text);
    log_info("AM zoeken: %s", text);
}

bool search_fm_running() { return fm.state != FM_IDLE; }
bool search_am_waiting_lock() { return ams.active && ams.lock_wait_ms != 0; }

// Returns 0 both for a find and when nothing runs; search_fm_running tells the two apart.
int search_direction()
{
    if (fm.state != FM_IDLE)
        return fm.direction;
    return ams.active ? ams.direction : 0;
}

std::string search_text() { return text; }
int search_remembered_sign() { return remembered_sign; }

void search_reset_for_test()
{
    fm = FmSearch{};
    ams = AmSeek{};
    remembered_sign = 1;
    text[0] = '\0';
    hold_sync();
}
