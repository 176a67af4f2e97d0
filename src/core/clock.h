// Daemon time: one monotonic millisecond clock that every deadline and timer uses.
#pragma once
#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC; never goes back, never jumps with the wall clock.
int64_t now_ms();

// Milliseconds of CLOCK_REALTIME since 1970: the wall clock, for times shown to people.
int64_t wall_clock_ms();

// Tests drive time: while set, now_ms answers this value instead of the monotonic clock.
void clock_set_for_test(int64_t ms);
void clock_clear_for_test();

// Sleeps the calling thread; only start-up sequences and workers may use it, never the main loop.
void sleep_ms(int ms);
