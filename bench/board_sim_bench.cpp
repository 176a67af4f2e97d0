// What the simulated board costs: one main-loop step with a picture, and the fake capture.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hw/board.h"
#include "hw/board_sim.h"
#include "hw/iio.h"
#include "hw/regmap.h"

namespace {

// The simulated board in a directory of its own, removed afterwards.
struct SimBoard {
    std::string dir;
    // Both resets come before board_open so that state from an earlier benchmark does not carry
    // over; the PICPROC and LO writes follow it because they act on the opened board.
    SimBoard(uint32_t picproc, int64_t lo_hz)
    {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array, not
        // a pointer to a literal.
        char tmpl[] = "/tmp/ruzo_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        board_reset_for_test();
        iio_reset_for_test();
        board_open((dir + "/nep").c_str());
        reg_write(reg::PICPROC, picproc);
        lo_write(lo_hz);
    }
    ~SimBoard()
    {
        board_reset_for_test();
        iio_reset_for_test();
        std::filesystem::remove_all(dir);
    }
};

// The board is built and removed outside the timed loop, so the figure is the cost of
// board_sim_tick.
void step(benchmark::State& state, uint32_t picproc, int64_t lo_hz)
{
    SimBoard board(picproc, lo_hz);
    int64_t now = 0;
    for (auto _ : state) {
        board_sim_tick(now);
        now += 1000; // always due
    }
}

// The LO alone separates bars (1252 MHz) from noise (1500 MHz), and PICPROC_LAYOUT_D1 alone
// separates full from small.
void BM_StepColourBarsSmall(benchmark::State& s) { step(s, reg::PICPROC_CAPTURE, 1252000000); }
void BM_StepNoiseSmall(benchmark::State& s) { step(s, reg::PICPROC_CAPTURE, 1500000000); }
void BM_StepColourBarsFull(benchmark::State& s) { step(s, reg::PICPROC_CAPTURE | reg::PICPROC_LAYOUT_D1, 1252000000); }
void BM_StepNoiseFull(benchmark::State& s) { step(s, reg::PICPROC_CAPTURE | reg::PICPROC_LAYOUT_D1, 1500000000); }
void BM_StepNoPicture(benchmark::State& s) { step(s, 0, 1252000000); }

void BM_Capture(benchmark::State& state)
{
    const int mode = int(state.range(0));
    const int count = 16384;
    // Two values per sample, so 32768 for a count of 16384.
    std::vector<int16_t> samples(2 * count);
    for (auto _ : state) {
        board_sim_capture(mode, samples.data(), count);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}

} // namespace

BENCHMARK(BM_StepColourBarsSmall);
BENCHMARK(BM_StepNoiseSmall);
BENCHMARK(BM_StepColourBarsFull);
BENCHMARK(BM_StepNoiseFull);
BENCHMARK(BM_StepNoPicture);
BENCHMARK(BM_Capture)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode");
