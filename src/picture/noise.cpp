// Noise reduction and DAC output: registers 132 and 140 of the analogue picture chain,
// the automatic TNR strength, histogram level control, colour killer and the NR OSD word.
#include "picture/noise.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/cfg.h"
#include "core/clock.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/d1_workers.h"
#include "picture/picture_keys.h"
#include "rx/am_assist.h"
#include "rx/measure.h"
#include "rx/receiver.h"
#include "rx/regulator.h"
#include "rx/rx_keys.h"
#include "rx/search.h"
#include "rx/tune.h"

namespace {

// Turns signal measurements into noise reduction strength, video level and colour on or off.
// dac_nr_tick drives it: each pass compares fresh readings with the record nr, and
// picture_regs_apply rewrites the registers when one of the steps reports a change. The small
// query functions combine nr with the current settings, so their answers can change between ticks.
// The histogram level control stays idle until picture_regs_apply has once written the TNR
// register and read the same value back.
constexpr int64_t LEVEL_PERIOD_MS = 250, POOR_SYNC_MS = 1499, BW_DELAY_MS = 500;
constexpr uint32_t LEVEL_NEUTRAL = 0x2000; // gain 1.0, offset 0

struct State {
    // Becomes 1 or 0 at the first register write with the bank present and is not probed again
    // after that.
    int tnr_present = -1; // unknown until the first write of 132
    int auto_level = -1;  // unknown
    bool clean = false, sync_unstable = false;
    // Start of the current run of poor sync; 0 means no run is being timed. bw_pending uses 0 the
    // same way.
    int64_t poor_since = 0;
    bool searching = false;
    int pll_range = 1;
    bool bw = false;
    int64_t bw_pending = 0;
    double burst_avg = 1;
    bool no_burst = false;
    // The smoothed values stay in floating point so that slow steps are not lost to rounding; the
    // codes below are what the register gets.
    double gain = 1, offset = 0;
    int gain_code = 32, offset_code = 0;
    double p2 = NAN, p10 = NAN, p50 = NAN, p90 = NAN, p98 = NAN;
    bool unusable = false;
    std::string osd;
    bool bw_shown_last = false;
    int64_t level_next = 0;
} nr;

bool fm() { return !tune_am_active(); }

// The colour class: the active video bandwidth in whole MHz (the FM filter the FPGA uses,
// the AM video filter's 5, 3 or 2); 0 when unknown.
int colour_class() { return fm() ? int(active_filter_mhz()) : am_video_mhz(); }

// An unknown width of 0 does not count as narrow, so colour is not dropped before the filter is
// known.
bool fm_narrow()
{
    double w = active_filter_mhz();
    return fm() && w > 0 && w < 8;
}

int strength()
{
    std::string t = cfg_str(KEY_DAC_TNR);
    if (t == "minimaal" || t == "licht")
        return 0;
    if (t == "middel")
        return 1;
    if (t == "sterk")
        return 2;
    if (t == "extreem")
        return 3;
    // Automatic levels 0 and 1 share the lightest strength; a level still unknown (-1) gives 0 as
    // well.
    static constexpr int AUTO[] = {0, 0, 1, 2, 3};
    return nr.auto_level >= 0 && nr.auto_level <= 4 ? AUTO[nr.auto_level] : 0;
}

const char* level_name()
{
    if (!tnr_active() || nr.searching)
        return "OFF";
    std::string t = cfg_str(KEY_DAC_TNR);
    if (t == "minimaal" || t == "licht")
        return "LIGHT";
    if (t == "middel")
        return "MEDIUM";
    if (t == "sterk")
        return "STRONG";
    if (t == "extreem")
        return "EXTREME";
    static constexpr const char* AUTO[] = {"LIGHT", "LIGHT", "MEDIUM", "STRONG", "EXTREME"};
    return AUTO[std::clamp(nr.auto_level, 0, 4)];
}

// The 64-bin histogram through register 140's bin select and register 144; false when a
// bin does not answer, the toggle changes or too few pixels were counted.
bool histogram_read(uint32_t base, uint32_t counts[64])
{
    // Bit 31 must read the same for all 64 bins; a change partway means the counts do not belong
    // together, and the read is dropped.
    int toggle = -1;
    bool ok = true;
    uint64_t total = 0;
    for (uint32_t i = 0; i < 64 && ok; i++) {
        reg_write(reg::LEVEL_CONTROL, base | i << 2);
        uint32_t w = 0;
        bool answered = false;
        for (int poll = 0; poll < 50 && !answered; poll++) {
            w = reg_read(reg::HISTOGRAM);
            // The register returns the bin number with the count, so polling goes on until the
            // selected bin is the one answering, at most 50 reads.
            answered = ((w >> 24) & 0x3F) == i;
        }
        int tg = int(w >> 31);
        ok = answered && (toggle < 0 || tg == toggle);
        toggle = tg;
        counts[i] = w & 0xFFFFFF;
        total += counts[i];
    }
    // Runs after a failed read too, so the bin select goes back to 0 with gain and offset kept.
    reg_write(reg::LEVEL_CONTROL, base);
    return ok && total > 9999;
}

// Finds the bin where the running count reaches the target and interpolates linearly inside it.
// Bins are 16 wide and start at -64. With 100 pixels, all in bin 10, frac 0.5 gives 50 * 16 / 100
// + 96 = 104.
double percentile(const uint32_t c[64], double total, double frac)
{
    double target = frac * total, sum = 0;
    for (int k = 0; k < 64; k++) {
        if (c[k] > 0 && sum + c[k] >= target)
            return (target - sum) * 16 / c[k] + (k - 4) * 16;
        sum += c[k];
    }
    return 960.0;
}

// Moves gain and offset a quarter of the way to their targets and returns whether a register code
// changed. With the TNR off or a search running the targets are gain 1 and offset 0, so the
// correction fades out. A failed histogram read leaves gain and offset as they were.
bool level_step(double snr)
{
    bool active = tnr_active() && !nr.searching;
    double gain_t = 1, offset_t = 0;
    if (active) {
        uint32_t c[64];
        uint32_t base = uint32_t(nr.gain_code) << 8 | uint32_t(nr.offset_code) << 20;
        if (!histogram_read(base, c))
            return false;
        double total = 0;
        for (uint32_t v : c)
            total += v;
        nr.p2 = percentile(c, total, 0.02);
        nr.p10 = percentile(c, total, 0.1);
        nr.p50 = percentile(c, total, 0.5);
        nr.p90 = percentile(c, total, 0.9);
        nr.p98 = percentile(c, total, 0.98);
        double d = nr.p90 - nr.p10, gain, centre, blend = 1;
        // With no SNR, or with nearly all pixels below 34.5 or above 310.5, the percentiles are no
        // basis for a normal stretch: the median becomes the centre, the target spread is smaller
        // and the contrast setting is ignored.
        if (std::isnan(snr) || nr.p98 < 34.5 || nr.p2 > 310.5) {
            nr.unusable = true;
            gain = d < 2 ? 7.9 : 207 / d;
            centre = nr.p50;
        } else {
            centre = (nr.p10 + nr.p90) / 2;
            // Stretches the 10 to 90 percent spread to 276 and never compresses it. For p10 = 50
            // and p90 = 250 the gain is 1.38 and the offset 172.5 - 1.38 * 150 = -34.5, which puts
            // the two at 34.5 and 310.5.
            gain = std::max(1.0, d < 2 ? 138 : 276 / d);
            nr.unusable = false;
            if (!cfg_bool(KEY_DAC_TNR_LVL))
                blend = 0;
            else
                blend = 1 + (cfg_num(KEY_DAC_TNR_CONTRAST) / 100 - 1) * std::clamp((snr - 20) / 10, 0.0, 1.0);
        }
        gain = std::clamp(gain, 0.25, 7.9);
        gain_t = 1 + (gain - 1) * blend;
        offset_t = (172.5 - gain * centre) * blend;
    }
    nr.gain += (gain_t - nr.gain) * 0.25;
    nr.offset += (offset_t - nr.offset) * 0.25;
    // The limits keep the codes inside their fields: 253 fits the 8 gain bits and +/-2000 fits the
    // 12 signed offset bits.
    int gc = int(std::clamp(std::lround(nr.gain * 32), 8L, 253L));
    int oc = int(std::clamp(std::lround(nr.offset), -2000L, 2000L));
    bool changed = gc != nr.gain_code || oc != nr.offset_code;
    nr.gain_code = gc;
    nr.offset_code = oc;
    return changed;
}

// Picks level 0 to 4 and the clean flag, in the "auto" setting only; any other setting leaves both
// as they were. FM goes by filter width, and below 5 MHz by the video C/N. AM, or FM with an
// unknown width, goes by the SNR.
bool auto_level_step(double snr)
{
    std::string t = cfg_str(KEY_DAC_TNR);
    if (t != "auto")
        return false;
    int level = nr.auto_level;
    bool clean = nr.clean;
    double w = active_filter_mhz();
    if (nr.searching) {
        level = 0;
    } else if (fm() && w > 0) {
        clean = w >= 17;
        if (w >= 9)
            level = 1;
        else if (w >= 5)
            level = 2;
        else {
            double c = measure_cn_video(now_ms());
            // Level 4 starts at a C/N of 0 or less and holds until it rises above 1, so a value
            // hovering near 0 does not toggle the strength.
            level = std::isnan(c) ? 3 : c <= 0 ? 4 : (level == 4 && c <= 1) ? 4 : 3;
        }
    } else {
        double q = snr;
        if (std::isnan(q)) {
            double a = am_snr();
            q = std::isnan(a) ? measure_cn_video(now_ms()) + 15 : a + 15;
        }
        // T[n] is the SNR below which level n moves up to n + 1; moving back needs 2 dB more. At
        // 17 dB the level climbs to 3, stays there at 19 and drops to 2 only above 20. The first
        // entry lets any real reading leave level 0.
        static constexpr double T[] = {1e9, 22, 18, 12};
        if (level < 0)
            level = 0;
        if (!std::isnan(q)) {
            while (level < 4 && q < T[level])
                level++;
            while (level > 0 && q > T[level - 1] + 2)
                level--;
            if (q > 30)
                clean = true;
            else if (q < 28)
                clean = false;
        }
    }
    bool changed = level != nr.auto_level || clean != nr.clean;
    nr.auto_level = level;
    nr.clean = clean;
    return changed;
}

} // namespace

// Clean signal and unstable sync switch the TNR off only in "auto"; a fixed strength keeps running
// through both.
bool tnr_active()
{
    std::string t = cfg_str(KEY_DAC_TNR);
    if (t == "uit" || t.empty() || cfg_bool(KEY_DC_TEST))
        return false;
    return !(t == "auto" && (nr.clean || nr.sync_unstable));
}

bool dac_colour_off()
{
    int c = colour_class();
    return (c > 0 && c < 4) || fm_narrow();
}

// A missing burst on a channel of class 4 or wider does not count here, although nr.bw may be set.
bool bw_shown() { return (nr.bw && !nr.searching && tnr_active() && colour_class() <= 3) || fm_narrow(); }

// Register 100, picture-processing control:
//   bit 0      1 (capture on)
//   bit 1      25 pictures a second ("prev_fps" < 40)
//   bit 2      "prev_comb"
//   bit 3      "prev_raw"
//   bits 4-7   burst PLL range step 1..5, from the line frequency
//   bits 8-15  saturation round("prev_sat" × 64 / 100), 1..255
//   bits 16-23 hue round("prev_hue" × 256 / 360), low 8 bits
//   bits 24-25 both set while the D1 workers run (full-size frames in frame memory)
//   bits 26-31 "prev_sharp", integer part
static uint32_t picproc_word()
{
    uint32_t w = reg::PICPROC_CAPTURE;
    if (cfg_num(KEY_PREV_FPS) < 40)
        w |= reg::PICPROC_FPS25;
    if (cfg_bool(KEY_PREV_COMB))
        w |= reg::PICPROC_COMB;
    if (cfg_bool(KEY_PREV_RAW))
        w |= reg::PICPROC_RAW;
    w |= uint32_t(dac_pll_range()) << reg::PICPROC_BURST_RANGE_SHIFT;
    double sat = std::round(cfg_num(KEY_PREV_SAT) * 64 / 100);
    w |= uint32_t(std::isnan(sat) ? 64 : std::clamp(sat, 1.0, 255.0)) << reg::PICPROC_SAT_SHIFT;
    double hue = std::round(cfg_num(KEY_PREV_HUE) * 256 / 360);
    // Going through a signed integer makes negative hues wrap: -90 degrees gives -64, stored as
    // 0xC0.
    w |= (uint32_t(int32_t(std::isnan(hue) ? 0 : hue)) & 0xFF) << reg::PICPROC_HUE_SHIFT;
    if (d1_workers_running())
        w |= reg::PICPROC_LAYOUT_D1;
    double sharp = cfg_num(KEY_PREV_SHARP);
    w |= (uint32_t(std::isnan(sharp) || sharp < 0 ? 0 : sharp) & 0x3F) << reg::PICPROC_SHARP_SHIFT;
    return w;
}

//  Register 132: bit 0 3D processing, 1 split screen, 8-15 3D motion threshold,
//  19 black and white, 20-21 TNR on (3), 22-23 strength 0..3, bit 30 always 1.
//  Register 140: bits 8-15 gain x 32, bits 20-31 signed offset; 0x2000 while the TNR is off.
void picture_regs_apply()
{
    if (bank_present()) {
        // Comes before picproc_word, which sets the layout bits from whether the workers run.
        if (!d1_workers_running())
            d1_workers_start(); // a later retry of the start-up
        reg_write(reg::PICPROC, picproc_word());
    }
    const uint32_t B = 0x40000000u | uint32_t(strength()) << 22 |
                       ((uint32_t(std::max(0.0, cfg_num(KEY_PREV_3D_T))) << 8) & 0xFFFF) |
                       (cfg_bool(KEY_DAC_TNR_SPLIT) ? 2u : 0u);
    uint32_t r132, r140;
    if (tnr_active() && !nr.searching) {
        r132 = B | 1 | 3u << 20 | (nr.bw ? 1u << 19 : 0);
        r140 = uint32_t(nr.gain_code) << 8 | uint32_t(nr.offset_code) << 20;
    } else {
        r132 = B | (cfg_bool(KEY_PREV_3D) && cfg_bool(KEY_PREV_COMB) ? 1u : 0u);
        r140 = LEVEL_NEUTRAL;
    }
    if (cfg_str(KEY_DAC_TNR) == "uit") {
        nr.bw = false;
        nr.bw_pending = 0;
    }
    if (bank_present()) {
        reg_write(reg::TNR_CONTROL, r132);
        reg_write(reg::LEVEL_CONTROL, r140);
        // The read-back must follow the write directly: equal values show that the register
        // exists.
        if (nr.tnr_present < 0)
            nr.tnr_present = reg_read(reg::TNR_CONTROL) == r132;
    }
    // The video configuration is rewritten only when the black and white state flips, not on each
    // apply.
    if (bw_shown() != nr.bw_shown_last) {
        nr.bw_shown_last = !nr.bw_shown_last;
        video_config_write_now();
    }
}

void dac_nr_tick(double line_hz, double snr)
{
    const int64_t now = now_ms();
    bool apply = false;
    if (!std::isnan(line_hz) && line_hz > 0) {
        // Scales the relative line frequency error to the PAL colour subcarrier, in Hz. A line
        // rate of 15628 Hz gives about 851 Hz, and (851 + 250) / 500 rounds up to range 3.
        double dev = std::fabs((line_hz / 15625 - 1) * 4433618.75);
        int r = int(std::clamp(std::ceil((dev + 250) / 500), 1.0, 5.0));
        apply |= r != nr.pll_range;
        nr.pll_range = r;
    }
    bool s = tuner_searching();
    apply |= s != nr.searching;
    nr.searching = s;

    // The text is built before the level and colour steps below, so their changes appear one tick
    // later.
    const char* name = level_name();
    const char* mode = declick_flag() ? "DECLICK" : (bw_shown() || (strcmp(name, "OFF") != 0 && nr.bw)) ? "B&W" : "";
    char text[48];
    snprintf(text, sizeof text, " NR %-7s  %-7s", name, mode);
    text[20] = 0;
    if (nr.osd != text && bank_present())
        nr.osd = text;

    MsStats ms = ms_stats();
    bool poor = !ms.valid || ms.quality < 0.05;
    bool was = nr.sync_unstable;
    if (ms.valid && ms.quality >= 0.15) {
        nr.sync_unstable = false;
        nr.poor_since = 0;
    } else if (!poor) {
        // Quality from 0.05 up to 0.15 stops the timer but keeps the flag, so unstable sync clears
        // only at 0.15 or better.
        nr.poor_since = 0;
    } else {
        if (nr.poor_since == 0)
            nr.poor_since = now;
        if (now - nr.poor_since > POOR_SYNC_MS)
            nr.sync_unstable = true;
    }
    apply |= was != nr.sync_unstable;

    if (nr.tnr_present == 1 && now >= nr.level_next) {
        // Set before the step, so a failed histogram read also waits a full period.
        nr.level_next = now + LEVEL_PERIOD_MS;
        apply |= level_step(snr);
    }
    apply |= auto_level_step(snr);

    double m = bank_present() && (reg_read(reg::PICTURE) & reg::PICTURE_BURST) ? 1 : 0;
    // Each tick counts for 2 percent. Starting from 1, the average falls below 0.5 after 35 ticks
    // without a burst; colour needs it back above 0.7.
    nr.burst_avg += (m - nr.burst_avg) * 0.02;
    if (nr.burst_avg < 0.5)
        nr.no_burst = true;
    else if (nr.burst_avg > 0.7)
        nr.no_burst = false;
    bool off = dac_colour_off();
    bool want = off || nr.no_burst;
    // Too little bandwidth for colour acts at once. Any other change must last 500 ms, and the
    // wait restarts if the wish reverts in between.
    if (want == nr.bw) {
        nr.bw_pending = 0;
    } else if (nr.bw_pending == 0 && !off) {
        nr.bw_pending = now;
    } else if (off || now - nr.bw_pending >= BW_DELAY_MS) {
        nr.bw = want;
        nr.bw_pending = 0;
        apply = true;
    }
    if (apply)
        picture_regs_apply();
}

bool dac_tnr_present() { return nr.tnr_present == 1; }
bool dac_sync_unstable() { return nr.sync_unstable; }

// Unlike tnr_active, a clean signal in "auto" does not turn this off.
bool dac_declick_wanted()
{
    std::string tnr = cfg_str(KEY_DAC_TNR);
    return tnr != "uit" && !(tnr == "auto" && nr.sync_unstable);
}

bool dac_split_view() { return cfg_bool(KEY_DAC_TNR_SPLIT); }
int dac_pll_range() { return nr.pll_range; }

const std::string& dac_nr_osd_text() { return nr.osd; }

DacNrFigures dac_nr_figures()
{
    DacNrFigures f;
    if (bank_present()) {
        // Reads the register as a signed step per 27 MHz clock in units of 2^-32 cycle; 159073 is
        // about 1000 Hz.
        f.pll_hz = double(int32_t(reg_read(reg::COLOUR_PLL_FREQ))) * 27000000.0 / 4294967296.0;
        uint32_t ph = reg_read(reg::COLOUR_PLL_PHASE);
        f.pll_deg = double(int16_t(ph >> 16)) * 360 / 65536;
        f.pll_burst = double(ph & 0xFFFF) * 100 / 8468;
    }
    if (nr.tnr_present == 1) {
        uint32_t st = reg_read(reg::TNR_STATS);
        f.ml = (st >> 16) & 0xFF;
        f.mh = st >> 24;
    }
    bool active = tnr_active();
    f.zw = nr.bw && !nr.searching && active;
    bool is_auto = cfg_str(KEY_DAC_TNR) == "auto";
    // -2 stands for unstable sync and -1 for a clean signal, both in "auto" only; unstable sync
    // takes precedence.
    f.lv = is_auto && nr.sync_unstable ? -2 : is_auto && nr.clean ? -1 : std::max(nr.auto_level, 0);
    f.ct = int(std::lround(nr.gain_code * 100.0 / 32));
    f.sp = false;
    f.kl = nr.tnr_present == 1 && active && !nr.bw && !nr.searching;
    f.p2 = std::isnan(nr.p2) ? -999 : int(nr.p2);
    f.p98 = std::isnan(nr.p98) ? -999 : int(nr.p98);
    f.bu = nr.unusable;
    return f;
}

// Also forgets whether the TNR register was found, so the next apply with the bank present probes
// it again.
void dac_nr_reset_for_test() { nr = State{}; }
