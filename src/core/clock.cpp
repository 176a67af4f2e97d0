// Daemon time: one monotonic millisecond clock that every deadline and timer uses.
#include "core/clock.h"

#include <atomic>
#include <climits>
#include <ctime>

// The board sets its wall clock from NTP: a 32-bit time_t would end it in January 2038.
static_assert(sizeof(time_t) == 8, "build with _TIME_BITS=64");

namespace {
std::atomic<int64_t> test_now{INT64_MIN}; // INT64_MIN: the real clock
}

void clock_set_for_test(int64_t ms) { test_now.store(ms); }
void clock_clear_for_test() { test_now.store(INT64_MIN); }

int64_t now_ms()
{
    if (int64_t t = test_now.load(std::memory_order_relaxed); t != INT64_MIN)
        return t;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wall_clock_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms)
{
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
