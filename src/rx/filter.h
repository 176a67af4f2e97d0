// The receive filter path: the AD936x FIR and analogue bandwidth chosen from the filter
// settings, then the FPGA filter of register 68.
#pragma once

// Applies the filter settings; by_hand: a filter chosen by the user, which ends the seek
// filter and switches Viziziruv off.
void filter_apply(bool by_hand);
int ana_bw_mhz(); // "ana_bw" when within 20..56, else 30
