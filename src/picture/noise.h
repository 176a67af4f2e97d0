// Noise reduction and DAC output: registers 100, 132 and 140 of the analogue
// picture chain, the automatic TNR level, level control, colour killer and the NR OSD word.
#pragma once
#include <string>

// Registers 100, 132 and 140 from the settings and the module state; on related setting
// changes (through the receiver's picture sink), the action "d1" and start-up.
void picture_regs_apply();
// The periodic control step, once after each status message, with the status message's
// line frequency (Hz) and picture S/N (dB), NaN when unknown.
void dac_nr_tick(double line_hz, double video_snr);

// "dac_tnr" not "uit", "dc_test" off, and not "auto" with a clean signal or unstable sync.
bool tnr_active();
// The picture shown in black and white (the receiver's video configuration reads it).
bool bw_shown();
// Bodies of the receiver's picture sink (rx/receiver_sinks.h): register 132 read back
// what was written; the sync has been poor for 1.5 s; the body of `colour_off_condition`.
bool dac_tnr_present();
bool dac_sync_unstable();
// The noise reduction is on and, set to "auto", sees a steady sync.
bool dac_declick_wanted();
// "dac_tnr_split": half of the picture is shown without noise reduction.
bool dac_split_view();
bool dac_colour_off();
// The burst PLL range step r (1..5) from the line frequency.
int dac_pll_range();

// The 20-character "NR" text of OSD line 2; "" while there is none.
const std::string& dac_nr_osd_text(); // main thread

// The "prev" pll figures and the "dtnr" object of the status message.
struct DacNrFigures {
    double pll_hz = 0, pll_deg = 0, pll_burst = 0;
    unsigned ml = 0, mh = 0;
    bool zw = false;
    int lv = 0, ct = 0;
    bool sp = false, kl = false;
    int p2 = -999, p98 = -999; // -999 = not measured
    bool bu = false;
};
DacNrFigures dac_nr_figures();

void dac_nr_reset_for_test();
