#include "rx/sound.h"

#include <gtest/gtest.h>

#include "hw/regmap.h"
#include "rx_fixture.h"

namespace {

using SoundTest = RxTest;

// Values stored without validation, as a settings file from another version may hold them:
// the register fields keep their limits and nothing spills into the neighbouring bits.
TEST_F(SoundTest, FieldsStayWithinTheirLimitsWhateverTheStoredNumber)
{
    const struct {
        const char* key;
        double value;
        uint32_t reg, mask, field;
    } cases[] = {
        {"vol_fm", -60, reg::VOLUME, 0xFF, 1},
        {"vol_fm", 12, reg::VOLUME, 0xFF, 255},
        {"vol_fm", 1e300, reg::VOLUME, 0xFFFF, 0x40FF},
        {"vol_nc", -1e300, reg::VOLUME, 0xFFFF, 0x0140},
        {"back_hold", 0, reg::SOUND_SOURCE, 0xFF00, 0x0100},
        {"back_hold", 1000, reg::SOUND_SOURCE, 0xFF00, 0x6400},
        {"back_hold", 1004, reg::SOUND_SOURCE, 0xFF00, 0x6400},
        {"back_hold", 1005, reg::SOUND_SOURCE, 0xFF00, 0x6500},
        {"back_hold", 1e300, reg::SOUND_SOURCE, 0xFF00, 0xFF00},
        {"back_hold", -1e300, reg::SOUND_SOURCE, 0xFF00, 0x0100},
        {"back_err", 10050, reg::SOUND_SOURCE, 0x1FFF0000, 0},
        {"back_err", 800, reg::SOUND_SOURCE, 0x1FFF0000, 0x13E80000},
        {"back_err", 3300.5, reg::SOUND_SOURCE, 0x1FFF0000, 0},
        {"back_err", -1e300, reg::SOUND_SOURCE, 0x1FFF0000, 0x10000000},
        {"f1", 1e300, reg::FM_SOUND, 0xFFFF, 0x3FFF},
        {"f2", -1e300, reg::FM_SOUND, 0xFFFF0000, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        cfg_reset_for_test();
        cfg_set_num(c.key, c.value);
        sound_apply();
        EXPECT_EQ(reg_read(c.reg) & c.mask, c.field) << std::hex << reg_read(c.reg);
    }
}

TEST_F(SoundTest, WithoutTheBankNothingIsWritten)
{
    bank_set_present(false);
    sound_apply();
    squelch_update(true, true);
    bank_set_present(true);
    for (uint32_t r : {reg::SOUND_SOURCE, reg::FM_SOUND, reg::VOLUME, reg::MUTE})
        EXPECT_EQ(reg_read(r), 0u) << r;
    // The squelch state itself is kept and reaches the register with the next mask.
    EXPECT_TRUE(squelch_closed(1));
    mute_apply();
    EXPECT_EQ(reg_read(reg::MUTE), 0xFFFFFFFFu);
}

} // namespace
