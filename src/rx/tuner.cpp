// The tuning state and who holds the tuner.
#include "rx/tuner.h"

#include <algorithm>
#include <atomic>

#include "core/cfg.h"
#include "rx/rx_keys.h"

namespace {

TuneState st;
AfcState afc;
bool seek_active = false;
int64_t seek_deadline = 0;
bool seek_find_mark = false;
TunerHolder holder = TunerHolder::Hand;
TunerYield holder_yield = nullptr;
bool lent = false;
uint64_t nosync_epoch = 0;
// "mod" as read at a settings generation: generation << 1 | am, 0 before the first read.
// Asked several times a pass, from the main and the analysis thread.
std::atomic<uint64_t> am_read{0};

// trunc(v) limited to lo..hi; NaN gives 0. Clamping first keeps the conversion defined.
int64_t whole(double v, double lo, double hi)
{
    if (std::isnan(v))
        return 0;
    return int64_t(std::trunc(std::clamp(v, lo, hi)));
}

bool is_search(TunerHolder h) { return h == TunerHolder::Seek || h == TunerHolder::Find; }

} // namespace

TuneState& tune_state() { return st; }
AfcState& afc_state() { return afc; }

bool tune_am_active()
{
    const uint64_t gen = cfg_generation();
    const uint64_t seen = am_read.load();
    if (seen >> 1 == gen)
        return seen & 1;
    const bool am = cfg_str(KEY_MOD) == "am";
    am_read.store(gen << 1 | uint64_t(am));
    return am;
}

int64_t fine_offset_hz()
{
    return st.fine_sign * whole(cfg_num(KEY_FIJN), -FINE_LIMIT_KHZ, FINE_LIMIT_KHZ) * 1000;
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

void tuner_hold(TunerHolder who, TunerYield yield)
{
    holder = who;
    holder_yield = yield;
}

void tuner_release(TunerHolder who)
{
    if (holder != who)
        return;
    holder = TunerHolder::Hand;
    holder_yield = nullptr;
    lent = false;
}

bool tuner_claim(TunerHolder who, const char* why)
{
    if (holder_yield)
        holder_yield(why); // releases the tuner when the holder lets go
    if (is_search(holder))
        return false;
    holder = who;
    holder_yield = nullptr;
    return true;
}

TunerHolder tuner_holder() { return holder; }
bool tuner_searching() { return is_search(holder); }

void tuner_lend_to_tracking(bool on) { lent = on; }
bool tuner_lent_to_tracking() { return lent; }

void tuner_restart_nosync() { nosync_epoch++; }
uint64_t tuner_nosync_epoch() { return nosync_epoch; }

void tuner_reset_for_test()
{
    st = TuneState{};
    afc = AfcState{};
    seek_active = false;
    seek_deadline = 0;
    seek_find_mark = false;
    holder = TunerHolder::Hand;
    holder_yield = nullptr;
    lent = false;
    nosync_epoch = 0;
}
