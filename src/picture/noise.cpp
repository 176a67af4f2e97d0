// Noise reduction and DAC output; until it is built it writes no register and
// reports no noise-reduction register.
#include "picture/noise.h"

namespace {

// The one place that says whether the noise reduction runs.
constexpr bool RUNNING = false;

} // namespace

void picture_regs_apply() {}
void dac_nr_tick() {}

bool tnr_active() { return RUNNING; }
bool bw_shown() { return false; }
bool dac_tnr_present() { return false; }
bool dac_sync_unstable() { return false; }
bool dac_colour_off() { return false; }

std::string dac_nr_osd_text() { return {}; }
DacNrFigures dac_nr_figures() { return {}; }

void dac_nr_reset_for_test() {}
