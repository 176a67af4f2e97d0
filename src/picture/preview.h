// Preview delivery and stream settings: settings into capture parameters, CPU
// balancing, the web preview, the two D1 workers and the preview statistics.
#pragma once
#include <optional>
#include <string>

// Every main-loop tick, in this order.
void stream_config_tick();
void preview_tick();

// Starts the two D1 workers once; 0, or -1 when they do not run (a later call retries).
int d1_workers_start();
bool d1_workers_running();
// The action "d1" of a web client (none: forget the client).
void preview_d1_set(std::optional<int> client, bool on);
// The client that asked for D1 pictures; its closing connection calls preview_d1_set off.
std::optional<int> preview_d1_client();

// "prev" "fps" and "enc" of the status message.
struct PreviewStats {
    double fps = 0, enc_ms = 0;
};
PreviewStats preview_stats();
// The noise-reduction level 0..3 of the capture path, the status "tnr".
int preview_tnr_level();

// The counters of one CPU in the order of the kernel's "cpuN" line (user, nice, system,
// idle, iowait, irq, softirq, steal), and how many of them it had.
struct CpuCounters {
    int count = 0;
    unsigned long long ticks[8] = {};
};
// The counters of CPU 0 and 1 for the load balancing, false while unknown; the app hands
// over the host's reader.
using CpuCountersSource = bool (*)(CpuCounters out[2]);
void preview_set_cpu_source(CpuCountersSource source);
// One balancing step at once, as stream_config_tick runs it every 100 ms.
void preview_balance_step();
// Chooses the noise-reduction level from the settings and the signal quality q (dB, NaN
// unknown) as every tick does; the level.
int preview_tnr_step(double quality_db);
// Starting the D1 workers fails while set (tests of the start-up without them).
void preview_fail_workers_for_test(bool fail);

// Stops and joins the D1 workers (tests only).
void preview_reset_for_test();
