// CPU balancing of the two capture threads: the load of CPU 0 and 1 from the kernel's
// counters, and pictures moved away from the thread on the busier CPU by its skip rate.
#pragma once
#include <cstdint>

// A balancing step every 100 ms of the main loop's clock now (ms) while the capture threads
// make pictures; at rest nothing is read, and the load counts again from their next picture.
void cpu_balance_tick(int64_t now, bool capturing);
// One balancing step at once.
void cpu_balance_step();
// The counters of one CPU in the order of the kernel's "cpuN" line (user, nice, system,
// idle, iowait, irq, softirq, steal), and how many of them it had.
struct CpuCounters {
    int count = 0;
    unsigned long long ticks[8] = {};
};
// The counters of CPU 0 and 1, false while unknown; the app hands over the host's reader.
using CpuCountersSource = bool (*)(CpuCounters out[2]);
void cpu_balance_set_source(CpuCountersSource source);

void cpu_balance_reset_for_test();
