// The RorazAdod line-sync regulator; until it is built it never runs, so it
// writes nothing and publishes no statistics.
#include "rx/regulator.h"

#include <cmath>

namespace {

// The one place that says whether the regulator thread runs.
constexpr bool RUNNING = false;

} // namespace

int ms_start() { return RUNNING ? 0 : -1; }
bool ms_running() { return RUNNING; }

void ms_config_apply() {}

std::optional<MsStats> ms_stats() { return std::nullopt; }

bool ms_stats_hold_lock()
{
    auto s = ms_stats();
    return s && s->long_quality >= 0.7;
}

void ms_search_mode_set(bool /*on*/) {}
void ms_score_restart() {}
double ms_score_read() { return NAN; }

void ms_reset_for_test() {}
