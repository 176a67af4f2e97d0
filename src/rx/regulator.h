// The RorazAdod line-sync regulator: its realtime
// thread, register 72, the published statistics and the score of the weak-signal search.
#pragma once
#include <cstdint>

// The statistics record the thread replaces after every batch of FIFO records.
struct MsStats {
    bool valid = false;          // the thread published within the last 100 ms
    uint32_t line = 0;           // line counter of the last record
    bool tracking = false;
    double phase = 0;            // samples, 0 <= phase < 1728
    double rate = 0;             // samples per line, -1..1
    double quality = 0;          // 0..1, of the last record
    double long_quality = 0;     // 0..1, averaged over about 4096 records
    uint32_t relocks = 0, acquisitions = 0, rejected = 0;
    uint32_t skipped_words = 0;  // FIFO words outside a record, and records dropped unfinished
    uint32_t fifo_counter = 0;   // register 212 bits 16-31, unchanged
    uint64_t records = 0;        // records processed in all
};

// Starts the thread once (with the bank, never on the simulated board, which the app names);
// 0, or -1 when it does not run.
int ms_start(bool simulated_board);
bool ms_running();
// The thread at normal priority on whatever bank is open (the simulated one included),
// and its end; for tests.
int ms_start_for_test();
void ms_stop_for_test();

// Register 72 from the "ms*" settings and `colour_off_condition`; with the bank only.
void ms_config_apply();

// A copy of the published statistics; valid false before the first batch, when the
// thread does not run and when it published nothing for 100 ms.
MsStats ms_stats();
// Statistics valid with a long-term quality of at least 0.7 (the supervisor's hold-off step).
bool ms_stats_hold_lock();

// Weak-signal search: search mode, a new score window, the score read back
// (the largest hypothesis z-score since the window began; NaN before the first window,
// 0 while a window has seen nothing).
void ms_search_mode_set(bool on);
void ms_score_restart();
double ms_score_read();

void ms_reset_for_test();
