// The tuning state and who holds the tuner: the user's frequency and fine-tuning centre,
// the LO and NCO as last set, the AFC loop's state, the seek filter's flags, and the claim on
// the tuner by a hand tune, a memory recall, a seek, a find or the weak-signal search.
// State only, main thread only: the modules that move the receiver keep it here, and
// nothing here writes to the hardware.
#pragma once
#include <cmath>
#include <cstdint>

constexpr double FINE_LIMIT_KHZ = 3000;

// Frequency state. Searches (seek/find) and the AFC loop move it too.
struct TuneState {
    double last_hand_mhz = -1; // "f" of the last tune operation, -1 = none yet
    int64_t base_hz = 0;       // the frequency the user chose, 0 = not tuned yet
    int64_t centre_hz = 0;     // the base fine tuning works around
    int64_t current_hz = 0;    // where the receiver is now
    int fine_sign = 1;         // direction a positive "fijn" moves the frequency
    int64_t lo_hz = 0;         // LO as last read back, 0 = unknown
    int64_t nco_offset_hz = 0; // last NCO offset before the demodulator sign
    double am_gain_db = NAN;   // gain while AM runs its own AGC
    int am_agc_errors = 0;     // the AM AGC's consecutive large errors; a gain set anew clears them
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

// The seek filter: set by hand tunes and seeks, cleared by filter choices and searches.
bool seek_filter_active();
void seek_filter_set_active(bool on);
int64_t seek_filter_deadline(); // 0 = none
void seek_filter_set_deadline(int64_t at);
bool seek_filter_find_mark();
void seek_filter_set_find_mark(bool on);
void seek_filter_clear(); // flag, deadline and find mark

// Who holds the tuner. Hand is the resting state; a seek or find holds it while it runs.
enum class TunerHolder { Hand, Memory, Seek, Find, WeakSearch };
// Called when a hand tune or a memory recall asks for the tuner, with why as the text;
// the holder decides whether it lets go (a seek does not, an automatic find does).
using TunerYield = void (*)(const char* why);

// A search takes the tuner, over whoever holds it.
void tuner_hold(TunerHolder who, TunerYield yield);
// The holder gives the tuner back to the hand; nothing happens when another holds it now.
void tuner_release(TunerHolder who);
// A hand tune, a memory recall or the weak-signal search asks for the tuner: a running
// search is asked to yield; whether who holds it now.
bool tuner_claim(TunerHolder who, const char* why);
TunerHolder tuner_holder();
// A seek or a find holds the tuner.
bool tuner_searching();
// The AM seek tuned to a carrier and leaves it to the carrier tracking until the PLL locks.
void tuner_lend_to_tracking(bool on);
bool tuner_lent_to_tracking();

// Every tune and every finished user search restarts the no-sync find from scratch: the
// supervisor compares the count with the one it last saw.
void tuner_restart_nosync();
uint64_t tuner_nosync_epoch();

// Resets the module state; for tests.
void tuner_reset_for_test();
