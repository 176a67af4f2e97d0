// Daemon time: one monotonic millisecond clock that every deadline and timer uses.
#include "core/clock.h"

#include <ctime>

// The board sets its wall clock from NTP: a 32-bit time_t would end it in January 2038.
static_assert(sizeof(time_t) == 8, "build with _TIME_BITS=64");

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms)
{
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
