// AM signal assistance: carrier tracking, the AM AGC and the AM video filter,
// run by the supervisor, and the AM S/N figure of the status message and register 76.
#pragma once
#include <cstdint>
#include <optional>

// The supervisor's AM assistance steps, in this order.
void am_tracking_step(int64_t now);
void am_agc_step(int64_t now);
void am_video_filter_step(int64_t now);

// Clears the carrier-tracking state: apply sequence, modulation change, AM seek step.
void am_track_clear();
// Clears the AGC's consecutive-error counter when the gain is set anew (tuning).
void am_agc_reset();

// AM S/N in dB; NaN unless AM, with the bank, and a positive sync amplitude.
double am_snr();
// The video filter index (0, 1, 2 for 5, 3, 2 MHz) the AM video filter chose; nothing
// while it has not chosen one (the receiver configuration's filter choice then reads
// "vbw").
std::optional<int> am_snr_filter_index();

void am_assist_reset_for_test();
