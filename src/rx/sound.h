// FM sound subcarriers, NICAM and the NICAM-to-FM fallback, volumes and the squelch mute
// mask: the sound settings turned into registers 80, 84, 88 and 104.
#pragma once

// Writes registers 84, 80 and 88 from the sound settings (with the bank only).
void sound_apply();
// Writes the mute mask, register 104, from "sql" and the squelch state (with the bank only).
void mute_apply();
// The squelch decision of each status evaluation; logs and re-mutes when it changed.
void squelch_update(bool left_closed, bool right_closed);
bool squelch_closed(int channel); // channel 1 = left, 2 = right

// Sound subcarrier in MHz: 5.5 in AM, else "f1" for channel 1 and "f2" otherwise.
double sound_carrier_mhz(int channel);

// Resets the squelch state; for tests.
void sound_reset_for_test();
