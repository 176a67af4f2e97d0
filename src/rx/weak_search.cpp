// The weak-signal search; until it is built no sweep ever starts.
#include "rx/weak_search.h"

namespace {

// The one place that says whether the weak-signal search runs.
constexpr bool RUNNING = false;

} // namespace

void weak_search_step(int64_t /*now*/)
{
    if (!RUNNING)
        return;
}

void weak_search_stop(const char* /*why*/) {}
void weak_search_hand_change(const char* /*key*/) {}
void weak_search_reset_for_test() {}
