// The CPU balancing of the capture threads from counter files: the load of the last five
// samples, the skip rates it moves, its top and files it cannot use.
#include "picture/cpu_balance.h"

#include <gtest/gtest.h>

#include <string>

#include "picture/capture.h"
#include "support/board_fixture.h"
#include "system/host.h"

namespace {

using CpuBalanceTest = FakeBoardTest;

// A "/proc/stat" with CPU 0 and 1 busy for the given counters (idle and iowait split).
std::string proc_stat(unsigned long long busy0, unsigned long long idle0, unsigned long long busy1,
                      unsigned long long idle1, bool with_cpu1 = true)
{
    auto line = [](int cpu, unsigned long long busy, unsigned long long idle) {
        return "cpu" + std::to_string(cpu) + " " + std::to_string(busy / 2) + " 0 " + std::to_string(busy - busy / 2) +
               " " + std::to_string(idle - idle / 4) + " " + std::to_string(idle / 4) + " 0 0 0 0 0\n";
    };
    std::string s = "cpu  1 2 3 4 5 6 7 8 9 10\n" + line(0, busy0, idle0);
    if (with_cpu1)
        s += line(1, busy1, idle1);
    return s + "intr 12345\n";
}

TEST_F(CpuBalanceTest, BalancingMovesPicturesAwayFromTheBusierCpu)
{
    const std::string path = data.file("stat");
    host_set_paths({.proc = data.path()}); // the host's reader, as the app hands it over
    // Per step: CPU 0 and CPU 1 busy per mille; the skip rates after the step. The load is
    // measured over the last five samples, so a change takes four steps to pass through.
    struct Step {
        int busy0, busy1;
        int skip0, skip1;
    };
    const Step steps[] = {
        {600, 100, 0, 0},   {600, 100, 0, 0},   {600, 100, 0, 0},   {600, 100, 0, 0}, // four samples: nothing yet
        {600, 100, 50, 0},  {600, 100, 100, 0},                                         // CPU 0 busier
        {500, 500, 150, 0}, {500, 500, 200, 0}, {500, 500, 250, 0}, {500, 500, 250, 0}, // 375, 250, 125, 0 apart
        {100, 900, 200, 0}, {100, 900, 150, 0}, {100, 900, 100, 0}, {100, 900, 50, 0},  // CPU 1 busier: give back
        {100, 900, 0, 0},   {100, 900, 0, 50},  {100, 900, 0, 100},                     // then skip on CPU 1
    };
    unsigned long long b0 = 1000, i0 = 1000, b1 = 1000, i1 = 1000;
    int n = 0;
    for (const Step& s : steps) {
        b0 += s.busy0;
        i0 += 1000 - s.busy0;
        b1 += s.busy1;
        i1 += 1000 - s.busy1;
        write_file(path, proc_stat(b0, i0, b1, i1));
        cpu_balance_step();
        EXPECT_EQ(capture_skip_rate(0), s.skip0) << "step " << n;
        EXPECT_EQ(capture_skip_rate(1), s.skip1) << "step " << n;
        n++;
    }
}

TEST_F(CpuBalanceTest, BalancingStopsAtNinetyPercentAndIgnoresBadFiles)
{
    const std::string path = data.file("stat");
    host_set_paths({.proc = data.path()}); // the host's reader, as the app hands it over
    unsigned long long b0 = 0, i0 = 0;
    for (int k = 0; k < 40; k++) {
        b0 += 900;
        i0 += 100;
        write_file(path, proc_stat(b0, i0, 100ull * k, 1000ull * k));
        cpu_balance_step();
    }
    EXPECT_EQ(capture_skip_rate(0), 900);
    EXPECT_EQ(capture_skip_rate(1), 0);

    // Without the CPU 1 line, or without the file, nothing moves.
    capture_set_skip_rate(0, 300);
    for (int k = 0; k < 6; k++) {
        write_file(path, proc_stat(b0 += 900, i0 += 100, 0, 0, false));
        cpu_balance_step();
    }
    host_set_paths({.proc = data.file("missing")});
    cpu_balance_step();
    EXPECT_EQ(capture_skip_rate(0), 300);
}

// CPU 0 at 800 and CPU 1 at 200 per mille for every 100 counter ticks read; the reads counted.
struct CountingSource {
    static inline int reads = 0;
    static inline unsigned long long ticks = 0;
    static bool read(CpuCounters out[2])
    {
        reads++;
        ticks += 100;
        out[0] = {.count = 8, .ticks = {ticks * 8 / 10, 0, 0, ticks * 2 / 10}};
        out[1] = {.count = 8, .ticks = {ticks * 2 / 10, 0, 0, ticks * 8 / 10}};
        return true;
    }
};

TEST_F(CpuBalanceTest, AtRestNothingIsReadAndTheLoadCountsAgainFromTheNextPicture)
{
    CountingSource::reads = 0;
    cpu_balance_set_source(CountingSource::read);
    int64_t now = 0;
    for (int k = 0; k < 5; k++, now += 100)
        cpu_balance_tick(now, true);
    EXPECT_EQ(CountingSource::reads, 5);
    EXPECT_EQ(capture_skip_rate(0), 50) << "five samples: CPU 0 is the busier";

    for (int k = 0; k < 50; k++, now += 100)
        cpu_balance_tick(now, false);
    EXPECT_EQ(CountingSource::reads, 5) << "nothing is read while the capture threads rest";
    EXPECT_EQ(capture_skip_rate(0), 50);

    // Back at work: the samples from before the rest do not count, so four steps move nothing.
    for (int k = 0; k < 4; k++, now += 100)
        cpu_balance_tick(now, true);
    EXPECT_EQ(CountingSource::reads, 9);
    EXPECT_EQ(capture_skip_rate(0), 50);
    cpu_balance_tick(now, true);
    EXPECT_EQ(capture_skip_rate(0), 100);
}

} // namespace
