// The weak-signal search: coarse sweep every 100 kHz, a fine sweep every 25 kHz around the
// best, then to the best position when it stands out from the noise floor, else back.
#include "rx/weak_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/notice.h"
#include "hw/board.h"
#include "rx/regulator.h"
#include "rx/rx_keys.h"
#include "rx/tune.h"
#include "rx/tuner.h"
#include "rx/video.h"

namespace {

constexpr int64_t PERIOD_MS = 50, RETRY_MS = 30000, NO_LOCK_MS = 4999, CONFIRM_MS = 1000;
constexpr double RANGE_KHZ = 2000, COARSE_KHZ = 100, FINE_KHZ = 25;
// At 25 kHz spacing, -2000 to 2000 kHz takes 4000 / 25 + 1 = 161 bins.
constexpr int MAX_STEPS = 200, BINS = 161;

struct Step {
    double fine;
    bool measure;
};

struct State {
    int64_t next_ms = 0;
    bool eligible_before = false, active = false;
    // phase: 0 coarse, 1 fine, 2 moving to the best, 3 moving back. sub: 0 take the next step, 1
    // restart the score, 2 read it.
    int phase = 0, sub = 0;
    Step list[MAX_STEPS];
    int count = 0, pos = 0;
    int64_t step_ms = 0;
    double lock_avg = 0;
    int64_t last_lock_ms = 0;
    // Blocks further sweeps after a successful one, until lock returns, a hand change clears it or
    // the search becomes eligible afresh.
    bool found = false;
    int64_t retry_ms = 0, confirm_ms = 0;
    double start_fine = 0;
    // Score total and number of measurements per bin, kept from coarse into fine, so a position
    // measured twice is averaged.
    double sum[BINS], n[BINS];
    double best = 0, best_score = 0, floor = 0;
} ws;

bool real_stats(double* q)
{
    MsStats s = ms_stats();
    *q = s.quality;
    return s.valid;
}
WeakSearchRegulator reg_default() { return {real_stats, ms_search_mode_set, ms_score_restart, ms_score_read}; }
WeakSearchRegulator regulator = reg_default();

// -2000 kHz gives bin 0, 0 gives 80 and 2000 gives 160; values outside land in the end bins.
int bin_of(double fine) { return std::clamp(int(std::lround((fine + RANGE_KHZ) / FINE_KHZ)), 0, BINS - 1); }

void push(double fine, bool measure)
{
    if (ws.count < MAX_STEPS)
        ws.list[ws.count++] = {fine, measure};
}

// From `from` toward `to` every `step` kHz, the start itself excluded.
void walk(double from, double to, double step, bool measure)
{
    double dir = to >= from ? 1 : -1;
    // The tolerance keeps `to` itself when whole steps reach it; otherwise the walk stops short of
    // it.
    for (double f = from + dir * step; dir * (to - f) > -1e-6; f += dir * step)
        push(f, measure);
}

void new_list(int64_t now)
{
    ws.count = ws.pos = 0;
    // Must go back to 0 with pos: a leftover 2 would make advance read list[pos - 1] at pos 0.
    ws.sub = 0;
    ws.step_ms = now;
}

// Scores each position from b to c as the mean of itself and its neighbours a kHz away, all three
// measured. Scores 3, 9, 3 give 5, while a lone 9 between zeros gives only 3. If no score exceeds
// 0, best keeps its old value.
void analyse(double a, double b, double c)
{
    double values[BINS];
    int nv = 0;
    ws.best_score = 0;
    for (double x = b; x <= c + 1e-6; x += FINE_KHZ) {
        int i = bin_of(x);
        if (ws.n[i] > 0)
            values[nv++] = ws.sum[i] / ws.n[i];
        double score = 0;
        // Without this range check, bin_of would clamp a neighbour beyond the edge and count the
        // end bin twice.
        if (x - a >= -RANGE_KHZ - 1e-6 && x + a <= RANGE_KHZ + 1e-6) {
            int l = bin_of(x - a), r = bin_of(x + a);
            if (ws.n[l] > 0 && ws.n[i] > 0 && ws.n[r] > 0)
                score = (ws.sum[l] / ws.n[l] + ws.sum[i] / ws.n[i] + ws.sum[r] / ws.n[r]) / 3;
        }
        if (score > ws.best_score) {
            ws.best_score = score;
            ws.best = x;
        }
    }
    std::sort(values, values + nv);
    // The median hardly moves when a few positions carry a signal; for an even count it is the
    // upper middle value.
    ws.floor = nv > 0 ? values[nv / 2] : 0;
}

bool eligible()
{
    return active_filter_mhz() == 4 && !tuner_searching() && !seek_filter_active() && !cfg_bool(KEY_AFC) &&
           cfg_bool(KEY_FIND_AUTO);
}

void sweep_start(int64_t now)
{
    ws.active = true;
    tuner_claim(TunerHolder::WeakSearch, "");
    ws.phase = 0;
    ws.confirm_ms = 0;
    // Rounded to the bin grid, so a Fine of 40 starts at, and later returns to, 50.
    double P = std::round(cfg_num(KEY_FIJN) / 25) * 25;
    ws.start_fine = P;
    std::fill(ws.sum, ws.sum + BINS, 0.0);
    std::fill(ws.n, ws.n + BINS, 0.0);
    // The outermost positions a whole number of coarse steps from P: P = 25 gives lo = -1975 and
    // hi = 1925.
    double lo = P - std::floor((P + RANGE_KHZ) / COARSE_KHZ + 1e-6) * COARSE_KHZ;
    double hi = P + std::floor((RANGE_KHZ - P) / COARSE_KHZ + 1e-6) * COARSE_KHZ;
    new_list(now);
    push(P, true);
    // Goes to the nearer end first, then across to the other. P = 25 takes 1 + 19 + 39 = 59 steps,
    // and the stretch between P and the nearer end is measured twice.
    bool upper_first = hi - P < P - lo;
    double near = upper_first ? hi : lo, far = upper_first ? lo : hi;
    walk(P, near, COARSE_KHZ, true);
    walk(near, far, COARSE_KHZ, true);
    regulator.search_mode_set(true);
    notice(false, "Weak-signal search: no lock for 5 s, slowly sweeping Fine %.0f .. %.0f kHz (%d steps)", lo, hi,
           ws.count);
}

void list_done(int64_t now)
{
    const double F = cfg_num(KEY_FIJN);
    switch (ws.phase) {
    case 0: {
        analyse(COARSE_KHZ, -RANGE_KHZ, RANGE_KHZ);
        log_info("zacht zoeken: grof beste %.0f kHz score %.1f, ruisvloer %.1f", ws.best, ws.best_score, ws.floor);
        new_list(now);
        if (ws.best_score < ws.floor + 2) {
            walk(F, ws.start_fine, COARSE_KHZ, false);
            ws.phase = 3;
            break;
        }
        // The fine sweep starts on the side where Fine now stands. From F = 2000 with best 300, u
        // is 450 and t is 150, giving 13 measured positions.
        double u = std::clamp(F > ws.best ? ws.best + 150 : ws.best - 150, -RANGE_KHZ, RANGE_KHZ);
        double t = std::clamp(F > ws.best ? ws.best - 150 : ws.best + 150, -RANGE_KHZ, RANGE_KHZ);
        walk(F, u, COARSE_KHZ, false);
        // The coarse walk may stop short, here at 500, so u is first set without measuring.
        if (ws.count == 0 || std::fabs(ws.list[ws.count - 1].fine - u) > 1e-6)
            push(u, false);
        push(u, true);
        walk(u, t, FINE_KHZ, true);
        ws.phase = 1;
        break;
    }
    case 1: {
        double prev = ws.best, prev_score = ws.best_score;
        analyse(FINE_KHZ, ws.best - 150, ws.best + 150);
        // No fine position scored above zero, so the coarse result stands.
        if (ws.best_score <= 0) {
            ws.best = prev;
            ws.best_score = prev_score;
        }
        new_list(now);
        walk(F, ws.best, FINE_KHZ, false);
        ws.phase = 2;
        break;
    }
    case 2: {
        ws.found = true;
        ws.retry_ms = now + RETRY_MS;
        char why[128];
        snprintf(why, sizeof why, "sync found at Fine %.0f kHz (z %.1f, noise floor %.1f)", ws.best, ws.best_score,
                 ws.floor);
        weak_search_stop(why);
        return;
    }
    default: {
        ws.retry_ms = now + RETRY_MS;
        char why[160];
        snprintf(why, sizeof why, "no sync found (best %.1f, noise floor %.1f), Fine back to %.0f kHz, again in 30 s",
                 ws.best_score, ws.floor, ws.start_fine);
        weak_search_stop(why);
        return;
    }
    }
}

// Runs one stage of the current step once its wait is over. A measured step takes at least 60 ms
// to settle plus 350 ms of scoring, or 700 ms in the fine phase. An exhausted list goes to
// list_done, which prepares the next phase or ends the sweep.
void advance(int64_t now)
{
    if (now < ws.step_ms)
        return;
    if (ws.sub == 1) {
        regulator.score_restart();
        ws.sub = 2;
        ws.step_ms = now + (ws.phase == 1 ? 700 : 350);
        return;
    }
    if (ws.sub == 2) {
        double z = regulator.score_read();
        // A NaN would spoil the bin's total and the sort in analyse; it counts as a measured zero.
        if (std::isnan(z))
            z = 0;
        const Step& s = ws.list[ws.pos - 1];
        int b = bin_of(s.fine);
        ws.sum[b] += z;
        ws.n[b] += 1;
        log_info("zacht zoeken: Fijn %.0f kHz z %.1f", s.fine, z);
    }
    if (ws.pos < ws.count) {
        const Step& s = ws.list[ws.pos++];
        fine_set(s.fine);
        ws.sub = s.measure ? 1 : 0;
        ws.step_ms = now + (s.measure ? 60 : 100);
        return;
    }
    list_done(now);
}

} // namespace

void weak_search_step(int64_t now)
{
    if (!bank_present() || now < ws.next_ms)
        return;
    ws.next_ms = now + PERIOD_MS;
    bool ok = eligible();
    double q = 0;
    if (!regulator.stats(&q))
        q = 0;
    // Smooths over about 100 passes, or 5 s: from 1, with quality 0, it takes 69 passes to fall
    // below 0.5.
    ws.lock_avg += (q - ws.lock_avg) / 100;
    if (ws.lock_avg >= 0.5) {
        ws.found = false;
        ws.last_lock_ms = now;
    }
    if (!ok) {
        ws.eligible_before = false;
        if (ws.active) {
            weak_search_stop("stopped (not on 4 MHz with AFC off), Fine back");
            fine_set(ws.start_fine);
        }
        return;
    }
    if (!ws.eligible_before) {
        notice(false, "4 MHz with AFC off: weak-signal search after 5 s without lock");
        tuner_restart_nosync();
        ws.retry_ms = 0;
        // Starting at the threshold with a fresh lock time gives a new eligible period its full 5
        // s before a sweep.
        ws.lock_avg = 0.5;
        ws.found = false;
        ws.last_lock_ms = now;
        ws.eligible_before = true;
    }
    if (!ws.active && ws.lock_avg < 0.5 && !ws.found && now - ws.last_lock_ms > NO_LOCK_MS && now >= ws.retry_ms)
        sweep_start(now);
    if (ws.lock_avg >= 0.5) {
        if (ws.confirm_ms == 0)
            ws.confirm_ms = now;
        if (now - ws.confirm_ms >= CONFIRM_MS) {
            if (ws.active)
                weak_search_stop("lock found, Fine stays here");
            // Renewed on every pass while lock holds, so after a loss the next sweep waits 30 s
            // from the last such pass.
            ws.retry_ms = now + RETRY_MS;
            return;
        }
    } else {
        ws.confirm_ms = 0;
    }
    if (ws.active)
        advance(now);
}

// Leaves Fine and retry_ms alone; callers restore or postpone where needed.
void weak_search_stop(const char* why)
{
    ws.active = false;
    tuner_release(TunerHolder::WeakSearch);
    regulator.search_mode_set(false);
    notice(false, "Weak-signal search: %s", why);
}

void weak_search_hand_change(const char* key)
{
    static const char* const KEYS[] = {KEY_F, KEY_FIJN, KEY_FILTER, KEY_AUTO};
    bool ours = false;
    for (const char* k : KEYS)
        ours = ours || strcmp(k, key) == 0;
    if (!ours)
        return;
    // A changed frequency, Fine or filter makes the earlier find obsolete; the auto setting does
    // not.
    if (strcmp(key, KEY_AUTO) != 0)
        ws.found = false;
    if (ws.active) {
        weak_search_stop("stopped (changed by hand)");
        ws.retry_ms = now_ms() + RETRY_MS;
    }
}

void weak_search_set_regulator_for_test(const WeakSearchRegulator& r) { regulator = r; }

// Gives only the list of the phase last reached, since new_list empties it for each phase.
int weak_search_list(double* fine_khz, int max)
{
    int n = std::min(ws.count, max);
    for (int i = 0; i < n; i++)
        fine_khz[i] = ws.list[i].fine;
    return n;
}

void weak_search_reset_for_test()
{
    ws = State{};
    regulator = reg_default();
}
