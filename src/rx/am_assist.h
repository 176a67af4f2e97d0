// AM signal assistance: carrier tracking, the AM AGC and the AM video filter, run by the
// supervisor (the AM S/N figure itself is read with register 76, in rx/video).
#pragma once
#include <cstdint>

// The supervisor's AM assistance steps, in this order.
void am_tracking_step(int64_t now);
void am_agc_step(int64_t now);
void am_video_filter_step(int64_t now);

// Clears the carrier-tracking state: apply sequence, modulation change, AM seek step.
void am_track_clear();
// Clears the AGC's consecutive-error counter, as a gain set anew does.
void am_agc_reset();

void am_assist_reset_for_test();
