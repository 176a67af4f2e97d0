// The supervisor run once per main-loop pass: heat protection, AD936x mode and sample-rate
// repair, FM AFC, de-click and its level tuner, Viziziruv, the no-sync find and the searches.
#pragma once
#include <cstdint>

// One pass; the main loop calls it with the register bank only, right after board_sim_tick.
// It first writes registers 68 and 76 when they were marked stale since the last pass.
void supervisor_tick(int64_t now);

// Getters for the status message and the receiver configuration.
int supervisor_heat_state();     // 0 normal, 1 warm, 2 hot: the receiver is stopped
bool supervisor_heat_holds();    // heat state 2
double supervisor_gain_db();     // "in_voltage0_hardwaregain" as last read, NaN when unknown
double supervisor_declick_first();  // de-click levels in percent
double supervisor_declick_second();
int supervisor_viz_step();       // Viziziruv step 0..3 into VIZ_STEPS
void supervisor_viz_reset();     // back to step 0, nothing pending

// The AD936x state-machine watchdog runs next at at_ms (the apply sequence arms it).
void supervisor_ensm_watchdog_arm(int64_t at_ms);
// Restarts the no-sync find from scratch; the tuner's count (tuner_restart_nosync) does it
// at the next no-sync step after every tune and every finished user search.
void supervisor_nosync_reset();

// Resets the module state; for tests.
void supervisor_reset_for_test();
