// Preview delivery and stream settings; until it is built no worker runs and
// no preview is sent.
#include "picture/preview.h"

namespace {

// The one place that says whether the D1 workers and the preview delivery run.
constexpr bool RUNNING = false;

} // namespace

void stream_config_tick() {}
void preview_tick() {}

int d1_workers_start() { return RUNNING ? 0 : -1; }
bool d1_workers_running() { return RUNNING; }
void preview_d1_set(std::optional<int> /*client*/, bool /*on*/) {}

PreviewStats preview_stats() { return {}; }
int preview_tnr_level() { return 0; }

void preview_reset_for_test() {}
