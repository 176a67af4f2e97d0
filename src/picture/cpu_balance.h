// CPU balancing of the two capture threads: the load of CPU 0 and 1 from the kernel's
// counters, and pictures moved away from the thread on the busier CPU by its skip rate.
#pragma once
#include <cstdint>
#include <string>

// A balancing step every 100 ms of the main loop's clock now (ms).
void cpu_balance_tick(int64_t now);
// One balancing step at once.
void cpu_balance_step();
// The CPU counters file ("/proc/stat"); tests give fixture files.
void cpu_balance_set_proc_stat_path(const std::string& path);

void cpu_balance_reset_for_test();
