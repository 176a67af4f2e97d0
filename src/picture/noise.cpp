// Noise reduction and DAC output; so far only the picture-processing register 100 is
// written, the TNR and level registers and their control are still to come.
#include "picture/noise.h"

#include <algorithm>
#include <cmath>

#include "core/cfg.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/preview.h"

namespace {

// The one place that says whether the noise reduction runs.
constexpr bool RUNNING = false;

int burst_range_step = 1;

} // namespace

// Register 100, picture-processing control:
//   bit 0      1 (capture on)
//   bit 1      25 pictures a second ("prev_fps" < 40)
//   bit 2      "prev_comb"
//   bit 3      "prev_raw"
//   bits 4-7   burst PLL range step 1..5 (1 until the level control computes it)
//   bits 8-15  saturation round("prev_sat" × 64 / 100), 1..255
//   bits 16-23 hue round("prev_hue" × 256 / 360), low 8 bits
//   bits 24-25 both set while the D1 workers run (full-size frames in frame memory)
//   bits 26-31 "prev_sharp", integer part
namespace {
uint32_t picproc_word()
{
    uint32_t w = reg::PICPROC_CAPTURE;
    if (cfg_num("prev_fps") < 40)
        w |= reg::PICPROC_FPS25;
    if (cfg_bool("prev_comb"))
        w |= reg::PICPROC_COMB;
    if (cfg_bool("prev_raw"))
        w |= reg::PICPROC_RAW;
    w |= uint32_t(burst_range_step) << reg::PICPROC_BURST_RANGE_SHIFT;
    double sat = std::round(cfg_num("prev_sat") * 64 / 100);
    w |= uint32_t(std::isnan(sat) ? 64 : std::clamp(sat, 1.0, 255.0)) << reg::PICPROC_SAT_SHIFT;
    double hue = std::round(cfg_num("prev_hue") * 256 / 360);
    w |= (uint32_t(int32_t(std::isnan(hue) ? 0 : hue)) & 0xFF) << reg::PICPROC_HUE_SHIFT;
    if (d1_workers_running())
        w |= reg::PICPROC_LAYOUT_D1;
    double sharp = cfg_num("prev_sharp");
    w |= (uint32_t(std::isnan(sharp) || sharp < 0 ? 0 : sharp) & 0x3F) << reg::PICPROC_SHARP_SHIFT;
    return w;
}
} // namespace

void picture_regs_apply()
{
    if (!bank_present())
        return;
    if (!d1_workers_running())
        d1_workers_start(); // a later retry of the start-up
    reg_write(reg::PICPROC, picproc_word());
}
void dac_nr_tick() {}

bool tnr_active() { return RUNNING; }
bool bw_shown() { return false; }
bool dac_tnr_present() { return false; }
bool dac_sync_unstable() { return false; }
bool dac_colour_off() { return false; }

std::string dac_nr_osd_text() { return {}; }
DacNrFigures dac_nr_figures() { return {}; }

void dac_nr_reset_for_test() { burst_range_step = 1; }
