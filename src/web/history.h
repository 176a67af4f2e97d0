// The signal history: one record a second of the last hour, taken from the status
// message's snapshot into a fixed ring that never allocates; nothing of it reaches flash.
#pragma once
#include <cmath>
#include <cstdint>

#include "web/status.h"

constexpr int HISTORY_RECORDS = 3600;
constexpr int64_t HISTORY_STEP_MS = 1000;
constexpr uint8_t HISTORY_NO_SYNC = 255;

// One second of the receiver. The figures are the status message's: level "rssi", C/N
// "cnr", S/N "sn", sync quality "msq", "lock" and the received RF frequency "frf".
struct HistoryRecord {
    int64_t at_ms = 0;      // now_ms when it was taken
    double rf_mhz = NAN;    // NaN: unknown
    float level_dbuv = NAN, cn_db = NAN, sn_db = NAN; // NaN: not measured
    uint8_t sync_pct = HISTORY_NO_SYNC; // 0 .. 100
    uint8_t memory = 0;     // the active memory 1 .. 31, 0 = none
    bool locked = false;
    bool mark = false;      // the tuned frequency changed since the record before (tune, memory, seek)
};

// After every new status message (main loop): takes a record when a second has passed
// since the last one, from the message's snapshot, the tuned frequency and the active memory.
void history_step(int64_t now);
// The same with its inputs given: tuned_rf_mhz is the frequency the receiver was tuned to
// (NaN before the first tune), memory the active one (0 none). True when it took a record.
bool history_add(int64_t now, const StatusSnapshot& s, double tuned_rf_mhz, int memory);

// How many of the newest records fall in the last `seconds` seconds before now (at most
// `seconds`, fewer after start or a pause of the status).
int history_count(int seconds, int64_t now);
// The back-th newest record, 0 = the newest; back below history_count.
const HistoryRecord& history_newest(int back);
// The record's time in Unix seconds, from its age on now_ms and the wall clock now (in
// ms), so that records taken before the clock was set carry the right time afterwards.
int64_t history_unix_s(const HistoryRecord& r, int64_t now, int64_t wall_now_ms);

// Empties the ring; for tests.
void history_reset_for_test();
