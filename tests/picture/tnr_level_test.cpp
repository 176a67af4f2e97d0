// The noise-reduction level of the capture path: the choice of "prev_tnr" taken when the
// setting changes, and on "auto" the level following the signal quality with hysteresis.
#include "picture/tnr_level.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/cfg.h"
#include "hw/board.h"
#include "picture/noise.h"
#include "picture/picture_settings.h"
#include "support/board_fixture.h"

namespace {

using TnrLevelTest = FakeBoardTest;

void choose(const char* setting)
{
    cfg_set_str(KEY_PREV_TNR, setting);
    tnr_level_apply();
}

TEST_F(TnrLevelTest, AutoLevelFollowsTheQualityWithHysteresis)
{
    choose("auto");
    struct Step {
        double q_db;
        int level;
    };
    const Step steps[] = {
        {5, 2}, {8, 2}, {8.5, 1}, {12, 1}, {12.5, 0}, {9, 1}, {NAN, 1}, {1, 3}, {4.5, 2}, {6.5, 2}, {30, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(tnr_level_step(s.q_db), s.level) << "q " << s.q_db;
        EXPECT_EQ(tnr_level(), s.level);
    }
    struct Fixed {
        const char* setting;
        int level;
    };
    const Fixed fixed[] = {{"uit", 0}, {"licht", 1}, {"middel", 2}, {"sterk", 3}};
    for (const Fixed& f : fixed) {
        choose(f.setting);
        EXPECT_EQ(tnr_level_step(1), f.level) << f.setting;
    }
}

// The stored text alone changes nothing: the choice is taken when the setting is applied,
// by its descriptor or by the apply of the whole document.
TEST_F(TnrLevelTest, TheChoiceIsTakenWhenTheSettingIsApplied)
{
    bank_set_present(false); // the descriptor's register writes leave the DAC's noise reduction out
    cfg_set_str(KEY_PREV_TNR, "sterk");
    EXPECT_EQ(tnr_level_step(1), 0);
    picture_settings_apply();
    EXPECT_EQ(tnr_level_step(1), 3);
    cfg_set_str(KEY_PREV_TNR, "licht");
    cfg_apply(KEY_PREV_TNR);
    EXPECT_EQ(tnr_level_step(1), 1);
}

// Where the DAC does the noise reduction itself (register 132 reads back), the capture path
// leaves it to the DAC whatever the setting.
TEST_F(TnrLevelTest, NoneWhileTheDacReducesTheNoise)
{
    choose("sterk");
    ASSERT_EQ(tnr_level_step(1), 3);
    picture_regs_apply();
    ASSERT_TRUE(dac_tnr_present());
    EXPECT_EQ(tnr_level_step(1), 0);
    choose("auto");
    EXPECT_EQ(tnr_level_step(1), 0);
}

} // namespace
