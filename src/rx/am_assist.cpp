// AM signal assistance; until it is built it never acts and knows no S/N.
#include "rx/am_assist.h"

#include <cmath>

namespace {

// The one place that says whether the AM assistance runs.
constexpr bool RUNNING = false;

} // namespace

void am_track_step(int64_t /*now*/)
{
    if (!RUNNING)
        return;
}

void am_agc_step(int64_t /*now*/)
{
    if (!RUNNING)
        return;
}

void am_video_filter_step(int64_t /*now*/)
{
    if (!RUNNING)
        return;
}

void am_track_clear() {}
void am_agc_reset() {}

// Nothing measured while the assistance does not run.
double am_snr() { return NAN; }
std::optional<int> am_snr_filter_index() { return std::nullopt; }

void am_assist_reset_for_test() {}
