// The noise-reduction level 0..3 of the capture path: fixed by the setting "prev_tnr" or,
// on "auto", following the signal quality with hysteresis.
#pragma once

// Takes the setting's choice; the reaction to a change, at start-up and after the whole
// document is replaced.
void tnr_level_apply();
// Chooses the level for the signal quality q (dB, NaN unknown), as every main-loop pass
// does, and hands it to the conversion; the level.
int tnr_level_step(double quality_db);
// The level last chosen, the status "tnr".
int tnr_level();

void tnr_level_reset_for_test();
