// The receiver's frequency state and plan: the LO/NCO split for FM and AM, fine tuning,
// steps and memory recall, gain, I/Q options, the status rate and the RorazAdod hold-off.
#pragma once
#include <cmath>
#include <cstdint>

constexpr double SDR_MIN_MHZ = 70;
constexpr double SDR_MAX_MHZ = 6000;
constexpr double FINE_LIMIT_KHZ = 3000;
constexpr double FINE_STEP_KHZ = 25;
constexpr int64_t NCO_CLOCK_HZ = 54000000;
constexpr int64_t AM_LO_BELOW_HZ = 1500000; // the LO sits this far below the AM vision carrier
constexpr int64_t AM_NCO_ADD_HZ = 3500000;
constexpr int64_t LO_WINDOW_HZ = 6000000;   // the NCO reaches this far from the LO
constexpr int64_t AM_LO_GUARD_HZ = 1000000; // AM vision carrier must stay this far from the LO
constexpr int64_t HOLDOFF_MS = 1300;

// Frequency state, main thread only. Searches (seek/find) and the AFC loop move it too.
struct TuneState {
    double last_hand_mhz = -1; // "f" of the last tune operation, -1 = none yet
    int64_t base_hz = 0;       // the frequency the user chose, 0 = not tuned yet
    int64_t centre_hz = 0;     // the base fine tuning works around
    int64_t current_hz = 0;    // where the receiver is now
    int fine_sign = 1;         // direction a positive "fijn" moves the frequency
    int64_t lo_hz = 0;         // LO as last read back, 0 = unknown
    int64_t nco_offset_hz = 0; // last NCO offset before the demodulator sign
    double am_gain_db = NAN;   // gain while AM runs its own AGC
};
TuneState& tune_state();

// AFC state. The loop itself runs in the supervisor; afc_start clears everything here
// except the direction.
struct AfcState {
    bool active = false;
    int direction = 1; // survives restarts of the loop
    int64_t ref_hz = 0;
    int sign = 1;
    int64_t next_ms = 0;
    int status = 0; // 0 none, 1 correcting, 2 at the limit, 3 no lock
    int64_t sum_hi = 0, sum_lo = 0;
    int samples = 0, unlocked = 0;
    int64_t last_proposal = 0, last_step = 0, rounded_target = 0;
    int flips = 0;
    bool limit = false;
};
AfcState& afc_state();

// AM is active when "mod" is exactly "am".
bool tune_am_active();
// fine sign x trunc("fijn") x 1000: the fine offset in Hz.
int64_t fine_offset_hz();

// User-level tuning.
void tune_sdr(double mhz);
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
