// The receiver's frequency plan: the LO/NCO split for FM and AM, fine tuning,
// steps and memory recall, gain, I/Q options, the status rate and the RorazAdod hold-off.
#pragma once
#include <cmath>
#include <cstdint>

#include "rx/tuner.h"

constexpr double SDR_MIN_MHZ = 70;
constexpr double SDR_MAX_MHZ = 6000;
constexpr double FINE_STEP_KHZ = 25;
constexpr int64_t NCO_CLOCK_HZ = 54000000;
constexpr int64_t AM_LO_BELOW_HZ = 1500000; // the LO sits this far below the AM vision carrier
constexpr int64_t AM_NCO_ADD_HZ = 3500000;
constexpr int64_t LO_WINDOW_HZ = 6000000;   // the NCO reaches this far from the LO
constexpr int64_t AM_LO_GUARD_HZ = 1000000; // AM vision carrier must stay this far from the LO
constexpr int64_t HOLDOFF_MS = 1300;

// User-level tuning.
void tune_sdr(double mhz); // stores "f" and tunes there
void tune_stored_f();      // tunes to "f" as stored (the setting's reaction); stores it only when out of range
void tune_step(double mhz);
void tune_memory(double mhz);
void fine_set(double khz);
void fine_apply();

// Tuning primitives.
void tune_base(double mhz);
void tune_to_hz(int64_t target_hz);
int retune_near(int64_t target_hz); // 1 = only the NCO changed, 0 = the LO was retuned
void nco_set(int64_t offset_hz);
int64_t tuned_hz(); // LO read-back + NCO offset; 0 when the LO cannot be read
int demod_sign();
int afc_sign();
// The NCO register word for a frequency offset already carrying sign and AM shift.
uint32_t nco_word(int64_t hz);

void gain_apply();
void iq_apply();
void status_rate_apply();
void ms_holdoff_start();
void afc_start();
void sync_restart();

// RorazAdod hold-off deadline in now_ms (0 = none); read by the regulator thread.
int64_t ms_holdoff_deadline();
void ms_holdoff_clear();

// Getters for the status message and the spectrum.
double tune_current_mhz();
double tune_afc_khz();
int64_t tune_lo_hz();
int64_t tune_nco_offset_hz();

// Resets the module state; for tests.
void tune_reset_for_test();
