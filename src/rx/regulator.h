// The RorazAdod line-sync regulator: its realtime
// thread, register 72, the published statistics and the score of the weak-signal search.
#pragma once
#include <cstdint>
#include <optional>

// The statistics record the thread replaces after every batch of FIFO records.
struct MsStats {
    uint32_t line = 0;           // line counter of the last record
    bool tracking = false;
    double phase = 0;            // samples, 0 <= phase < 1728
    double rate = 0;             // samples per line, -1..1
    double quality = 0;          // 0..1, of the last record
    double long_quality = 0;     // 0..1, averaged over about 4096 records
    uint32_t relocks = 0, acquisitions = 0, rejected = 0;
    uint32_t skipped_words = 0;  // FIFO words outside a record
    uint32_t fifo_counter = 0;   // register 212 bits 16-31, unchanged
    uint64_t records = 0;        // records processed in all
};

// Starts the thread once (with the bank, never on the simulated board); 0, or -1 when it
// does not run.
int ms_start();
bool ms_running();

// Register 72 from the "ms*" settings and `colour_off_condition`; with the bank only.
void ms_config_apply();

// A copy of the published statistics; nothing while no valid record was published.
std::optional<MsStats> ms_stats();
// Statistics valid with a long-term quality of at least 0.7 (the supervisor's hold-off step).
bool ms_stats_hold_lock();

// Weak-signal search: search mode, a new score window, the score read back
// (the largest hypothesis z-score since the window began; NaN while nothing is measured).
void ms_search_mode_set(bool on);
void ms_score_restart();
double ms_score_read();

void ms_reset_for_test();
