// One regulator step per record, short and long, beside the 64 us line period: the goal is
// at most 2 % of a line (1.28 us) per record, so a 512-record batch stays far inside 1 ms.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "rx/regulator_core.h"

namespace {

// A tracking regulator and a clean record at the line it expects.
struct Bench {
    MsCore core;
    uint32_t line = 1;
    MsRecord rec;
    Bench()
    {
        ms_core_init(core);
        core.tracking = true;
        core.phase = 800;
        core.p[0][0] = 1;
        core.p[1][1] = 1e-4;
        core.sweep = false;
        core.avg_count = 100;
        rec.a = 800;
        rec.b = 100;
        rec.g = 3;
        rec.a_height = rec.d_height = 4000;
        rec.noise_dev = rec.d_noise_dev = 163408;
        rec.c = 800;
        rec.c_height = 1500;
        rec.second_height = -1000;
        rec.d_curv = rec.a_curv = -7700;
        rec.h_noise_dev = 638;
        rec.h_height = 2000;
        rec.h_int_height = 150;
        rec.h_length = 64;
    }
};

void BM_RegulatorShortRecord(benchmark::State& state)
{
    Bench b;
    for (auto _ : state) {
        b.rec.line = b.line++;
        b.rec.long_record = false;
        benchmark::DoNotOptimize(ms_core_step(b.core, b.rec, false));
    }
}
BENCHMARK(BM_RegulatorShortRecord);

void BM_RegulatorLongRecord(benchmark::State& state)
{
    Bench b;
    for (auto _ : state) {
        b.rec.line = b.line++;
        b.rec.long_record = true;
        b.rec.h_offset = b.core.nqueue > 0 ? b.core.queue[0].offset : 0;
        b.rec.h_length = b.core.nqueue > 0 ? b.core.queue[0].length : 64;
        benchmark::DoNotOptimize(ms_core_step(b.core, b.rec, false));
        if (b.core.nqueue > 2)
            b.core.nqueue = 2;
    }
}
BENCHMARK(BM_RegulatorLongRecord);

} // namespace
