// Preview delivery and stream settings: settings into capture parameters, CPU
// balancing, the web preview, the two D1 workers and the preview statistics.
#pragma once
#include <optional>

// Every main-loop tick, in this order.
void stream_config_tick();
void preview_tick();

// Starts the two D1 workers once; 0, or -1 when they do not run (a later call retries).
int d1_workers_start();
bool d1_workers_running();
// The action "d1" of a web client (none: forget the client).
void preview_d1_set(std::optional<int> client, bool on);

// "prev" "fps" and "enc" of the status message.
struct PreviewStats {
    double fps = 0, enc_ms = 0;
};
PreviewStats preview_stats();
// The noise-reduction level 0..3 of the capture path, the status "tnr".
int preview_tnr_level();

void preview_reset_for_test();
