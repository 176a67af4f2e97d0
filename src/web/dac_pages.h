// The DAC width pages "/8bit" and "/10bit" of the receiver configuration: a browser link
// that switches the DAC between the DAC904 and the DAC900 board.
#pragma once

// Switches to bits and returns the width now in effect.
using DacSwitch = int (*)(int bits);

// Registers both routes; the receiver configuration's switch, or sw (tests). Start-up.
void dac_pages_start(DacSwitch sw = nullptr);
// Replaces the switch of the registered routes; nullptr restores the receiver's.
void web_set_dac_switch(DacSwitch sw);
