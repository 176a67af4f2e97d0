// CPU balancing of the two capture threads: the load of CPU 0 and 1 from the kernel's
// counters, and pictures moved away from the thread on the busier CPU by its skip rate.
#include "picture/cpu_balance.h"

#include <algorithm>

#include "picture/capture.h"

namespace {

constexpr int64_t BALANCE_PERIOD_MS = 100;
constexpr int LOAD_SAMPLES = 5;
constexpr int LOAD_MARGIN = 100;  // per mille
constexpr int SKIP_STEP = 50;     // per mille
constexpr int SKIP_TOP = 899;

struct CpuSample {
    unsigned long long total, busy;
};

struct Balance {
    CpuSample ring[2][LOAD_SAMPLES] = {};
    int samples = 0, head = 0;
    int64_t next_ms = 0;
};
Balance bal;
CpuCountersSource cpu_source = nullptr;

// The counters of CPU 0 and 1; false unless both are known.
bool read_cpu_samples(CpuSample out[2])
{
    CpuCounters c[2];
    if (!cpu_source || !cpu_source(c))
        return false;
    for (int cpu = 0; cpu < 2; cpu++) {
        if (c[cpu].count < 4)
            return false;
        unsigned long long total = 0;
        for (unsigned long long x : c[cpu].ticks)
            total += x;
        out[cpu] = {total, total - c[cpu].ticks[3] - c[cpu].ticks[4]}; // idle and iowait are fields 4 and 5
    }
    return true;
}

// Moves share of the pictures away from the capture thread on the busier CPU.
void shift_load(int busy_cpu)
{
    int other = 1 - busy_cpu;
    int other_rate = capture_skip_rate(other);
    if (other_rate > 0) {
        capture_set_skip_rate(other, std::max(0, other_rate - SKIP_STEP));
    } else {
        int rate = capture_skip_rate(busy_cpu);
        if (rate <= SKIP_TOP)
            capture_set_skip_rate(busy_cpu, rate + SKIP_STEP);
    }
}

} // namespace

void cpu_balance_step()
{
    CpuSample now[2];
    if (!read_cpu_samples(now))
        return;
    for (int c = 0; c < 2; c++)
        bal.ring[c][bal.head] = now[c];
    bal.head = (bal.head + 1) % LOAD_SAMPLES;
    bal.samples = std::min(bal.samples + 1, LOAD_SAMPLES);
    if (bal.samples < LOAD_SAMPLES)
        return;
    int load[2];
    for (int c = 0; c < 2; c++) {
        const CpuSample& oldest = bal.ring[c][bal.head]; // the slot written next
        unsigned long long dt = now[c].total - oldest.total;
        load[c] = dt == 0 ? -1 : int((now[c].busy - oldest.busy) * 1000 / dt);
    }
    if (load[0] - load[1] > LOAD_MARGIN)
        shift_load(0);
    else if (load[1] - load[0] > LOAD_MARGIN)
        shift_load(1);
}

void cpu_balance_tick(int64_t now, bool capturing)
{
    if (!capturing) {
        // Samples from before the rest would count its load as the capture's.
        bal.samples = 0;
        bal.next_ms = 0;
        return;
    }
    if (now < bal.next_ms)
        return;
    bal.next_ms = now + BALANCE_PERIOD_MS;
    cpu_balance_step();
}

void cpu_balance_set_source(CpuCountersSource source) { cpu_source = source; }

void cpu_balance_reset_for_test() { bal = Balance{}; }
