// The signal history: one record a second of the last hour, taken from the status
// message's snapshot into a fixed ring that never allocates; nothing of it reaches flash.
#include "web/history.h"

#include <algorithm>
#include <optional>

#include "core/cfg.h"
#include "core/core_keys.h"
#include "rx/lnb.h"
#include "rx/tuner.h"

namespace {

struct State {
    HistoryRecord ring[HISTORY_RECORDS]; // the whole hour, in place from the start
    int next = 0;                        // where the next record goes
    int count = 0;
    int64_t due_ms = 0;                  // when the next record is due
    std::optional<int64_t> tuned_hz;     // the tuned frequency of the last record
};
State st;

float figure(double v) { return std::isfinite(v) ? float(v) : NAN; }

} // namespace

bool history_add(int64_t now, const StatusSnapshot& s, double tuned_rf_mhz, int memory)
{
    if (st.count > 0 && now < st.due_ms)
        return false;
    // Keep the one-second cadence through the jitter of the status step; after a pause
    // start it again from here rather than catch up.
    st.due_ms = st.count > 0 && now - st.due_ms < HISTORY_STEP_MS ? st.due_ms + HISTORY_STEP_MS
                                                                   : now + HISTORY_STEP_MS;
    HistoryRecord& r = st.ring[st.next];
    r.at_ms = now;
    r.rf_mhz = std::isfinite(s.rf_mhz) ? s.rf_mhz : NAN;
    r.level_dbuv = figure(s.rssi_dbuv);
    r.cn_db = figure(s.cnr_db);
    r.sn_db = figure(s.video_snr_db);
    r.sync_pct = std::isfinite(s.quality_smoothed_pct)
                     ? uint8_t(std::clamp(std::lround(s.quality_smoothed_pct), 0L, 100L))
                     : HISTORY_NO_SYNC;
    r.memory = memory >= 1 && memory <= 31 ? uint8_t(memory) : 0;
    r.locked = s.locked;
    std::optional<int64_t> tuned;
    if (std::isfinite(tuned_rf_mhz))
        tuned = std::llround(tuned_rf_mhz * 1e6);
    r.mark = tuned && st.tuned_hz && *tuned != *st.tuned_hz;
    st.tuned_hz = tuned;
    st.next = (st.next + 1) % HISTORY_RECORDS;
    st.count = std::min(st.count + 1, HISTORY_RECORDS);
    return true;
}

void history_step(int64_t now)
{
    const StatusSnapshot* s = status_snapshot();
    // Status messages come up to 50 a second; the LNB lookup and the settings read are for
    // the one that makes the second's record.
    if (!s || (st.count > 0 && now < st.due_ms))
        return;
    int64_t base_hz = tune_state().base_hz;
    double tuned = base_hz != 0 ? sdr_to_rf(double(base_hz) / 1e6) : NAN;
    history_add(now, *s, tuned, int(cfg_num(KEY_MEM_ACT)));
}

int history_count(int seconds, int64_t now)
{
    // Half a step of slack, so that the jitter of the status step keeps N records in N s.
    int64_t span_ms = int64_t(seconds) * HISTORY_STEP_MS + HISTORY_STEP_MS / 2;
    int n = 0;
    while (n < st.count && n < seconds && now - history_newest(n).at_ms < span_ms)
        n++;
    return n;
}

const HistoryRecord& history_newest(int back)
{
    return st.ring[((st.next - 1 - back) % HISTORY_RECORDS + HISTORY_RECORDS) % HISTORY_RECORDS];
}

int64_t history_unix_s(const HistoryRecord& r, int64_t now, int64_t wall_now_ms)
{
    int64_t at = wall_now_ms - (now - r.at_ms);
    return at >= 0 ? at / 1000 : -((-at + 999) / 1000);
}

void history_reset_for_test() { st = State{}; }
