// Cost of building one status message on the simulated board.
#include <benchmark/benchmark.h>

#include "core/cfg.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "support/test_support.h"
#include "web/status.h"

static void BM_StatusMessage(benchmark::State& state)
{
    TempDir dir;
    board_reset_for_test();
    cfg_set_data_dir(dir.path());
    cfg_reset_for_test();
    board_open(dir.file("nep").c_str());
    bank_set_present(true);
    status_reset_for_test();
    uint32_t counter = 0;
    int64_t now = 0;
    for (auto _ : state) {
        reg_write(reg::STATUS_COUNT, ++counter);
        now += 1000; // past every throttle, so each iteration builds a message
        status_step(now);
        benchmark::DoNotOptimize(status_last());
    }
    board_reset_for_test();
}
BENCHMARK(BM_StatusMessage);
