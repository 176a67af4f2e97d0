// FM sound subcarriers, NICAM and the NICAM-to-FM fallback, volumes and the squelch mute
// mask: the sound settings turned into registers 80, 84, 88 and 104.
#include "rx/sound.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/cfg.h"
#include "core/log.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "rx/rx_keys.h"
#include "rx/tuner.h"

namespace {

constexpr uint32_t AM_CARRIER_KHZ = 5500; // the AM standard's single FM sound carrier
constexpr uint32_t CARRIER_MASK = 0x3FFF;
constexpr uint32_t HALF_MASK = 0xFFFF;

bool left_closed = false;
bool right_closed = false;

// round(v) limited to lo..hi; NaN gives nan_value. Clamping first keeps the conversion defined.
uint32_t round_limited(double v, double lo, double hi, uint32_t nan_value)
{
    if (std::isnan(v))
        return nan_value;
    return uint32_t(std::lround(std::clamp(v, lo, hi)));
}

uint32_t carrier_khz(const char* key)
{
    if (tune_am_active())
        return AM_CARRIER_KHZ;
    return round_limited(cfg_num(key) * 1000, 0, CARRIER_MASK, 0) & CARRIER_MASK;
}

// Volume in dB to the FPGA's linear gain, 64 = 0 dB.
uint32_t volume_word(const char* key)
{
    return round_limited(std::pow(10.0, cfg_num(key) / 20) * 64, 1, 255, 64);
}

//  Register 84 (sound source and NICAM)
//  bits 0-1   source: 0 NICAM, 1 FM (always in AM), 2 automatic
//  bit 2      NICAM carrier at 5.85 MHz
//  bit 4      NICAM mirrored, bit 5 NICAM test
//  bits 8-15  fallback hold, units of 10 ms, 1..255
//  bits 16-27 bit-error threshold x 1.25, at most 4095
//  bit 28     threshold enabled (only for "back_err" <= 3300; else bits 16-28 are 0)
uint32_t source_word()
{
    std::string snd = cfg_str(KEY_SND);
    uint32_t w = tune_am_active() || snd == "fm" ? 1 : snd == "auto" ? 2 : 0;
    if (cfg_bool(KEY_NC585))
        w |= reg::SOUND_NC585;
    if (cfg_bool(KEY_NC_MIRROR))
        w |= reg::SOUND_MIRROR;
    if (cfg_bool(KEY_NC_TEST))
        w |= reg::SOUND_TEST;
    double hold = cfg_num(KEY_BACK_HOLD);
    uint32_t hold10 = std::isnan(hold) ? 100 : uint32_t(std::clamp(std::trunc(hold / 10 + 0.5), 1.0, 255.0));
    w |= hold10 << reg::SOUND_HOLD_SHIFT;
    double err = cfg_num(KEY_BACK_ERR);
    if (!std::isnan(err) && err <= 3300) {
        w |= round_limited(err * 1.25, 0, 4095, 0) << reg::SOUND_ERR_SHIFT;
        w |= reg::SOUND_ERR_ENABLE;
    }
    return w;
}

//  Register 80 (FM sound subcarriers)
//  bits 0-13 left carrier kHz, bit 14 deviation 75 kHz, bit 15 de-emphasis 75 us,
//  bits 16-29 right carrier kHz
uint32_t carriers_word()
{
    uint32_t w = carrier_khz("f1") | carrier_khz("f2") << reg::FM_SOUND_RIGHT_SHIFT;
    if (cfg_str(KEY_FM_DEV) == "75")
        w |= reg::FM_SOUND_DEV75;
    if (cfg_str(KEY_FM_TAU) == "75")
        w |= reg::FM_SOUND_TAU75;
    return w;
}

} // namespace

void sound_apply()
{
    if (!bank_present())
        return;
    reg_write(reg::SOUND_SOURCE, source_word());
    reg_write(reg::FM_SOUND, carriers_word());
    // Register 88: bits 0-7 FM gain, bits 8-15 NICAM gain.
    reg_write(reg::VOLUME, volume_word("vol_fm") | volume_word("vol_nc") << 8);
}

void mute_apply()
{
    if (!bank_present())
        return;
    bool sql = cfg_bool(KEY_SQL);
    uint32_t w = 0;
    if (sql && left_closed)
        w |= HALF_MASK;
    if (sql && right_closed)
        w |= HALF_MASK << 16;
    reg_write(reg::MUTE, w);
}

void squelch_update(bool left, bool right)
{
    if (left == left_closed && right == right_closed)
        return;
    left_closed = left;
    right_closed = right;
    auto word = [](bool closed) { return closed ? "ruis (squelch dicht)" : "open"; };
    log_info("FM-geluid: links %s, rechts %s", word(left), word(right));
    if (bank_present())
        mute_apply();
}

bool squelch_closed(int channel) { return channel == 1 ? left_closed : right_closed; }

double sound_carrier_mhz(int channel)
{
    if (tune_am_active())
        return 5.5;
    return cfg_num(channel == 1 ? "f1" : "f2");
}

void sound_reset_for_test()
{
    left_closed = false;
    right_closed = false;
}
