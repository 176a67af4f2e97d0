// The receiver's calls up into the picture chain and the VBAN sender: without sinks they
// answer false and act on nothing, with sinks the settings reach their owners. Also the
// regulator's and the AM figures' answers before anything runs: "nothing".
#include <gtest/gtest.h>

#include <cmath>

#include "rx/receiver_sinks.h"
#include "rx/regulator.h"
#include "rx/video.h"
#include "rx/weak_search.h"
#include "rx_fixture.h"

namespace {

TEST(RxIdleAnswers, regulatorAndAmFiguresAnswerNothingBeforeTheyRun)
{
    EXPECT_FALSE(ms_running());
    EXPECT_FALSE(ms_stats().valid);
    EXPECT_FALSE(ms_stats_hold_lock());
    EXPECT_TRUE(std::isnan(ms_score_read()));
    EXPECT_TRUE(std::isnan(am_snr()));
    EXPECT_FALSE(am_snr_filter_index());
}

TEST(ReceiverSinksUnset, callsUpAnswerFalseWithoutSinks)
{
    receiver_sinks_reset_for_test();
    tnr_config_apply();
    vban_dst_apply();
    EXPECT_FALSE(tnr_detected());
    EXPECT_FALSE(tnr_declick_wanted());
    EXPECT_FALSE(tnr_split_view());
    EXPECT_FALSE(colour_off_condition());
}

int regs_applied = 0, vban_applied = 0;
bool tnr_present_answer = false;

class ReceiverSinksTest : public RxTest {
protected:
    void SetUp() override
    {
        RxTest::SetUp();
        regs_applied = vban_applied = 0;
        tnr_present_answer = false;
        receiver_set_picture_sink({[] { regs_applied++; }, [] { return tnr_present_answer; },
                                   [] { return true; }, [] { return false; }, [] { return false; }});
        receiver_set_vban_sink([] { vban_applied++; });
    }
    void TearDown() override
    {
        receiver_sinks_reset_for_test();
        RxTest::TearDown();
    }
};

TEST_F(ReceiverSinksTest, settingKeysReachTheRegisteredOwners)
{
    struct Case {
        const char* key;
        const char* value;
        int regs, vban;
    };
    const Case cases[] = {
        // The picture's and the streaming side's own settings reach them without the receiver.
        {"prev_sat", "80", 0, 0},
        {"dac_tnr", "\"sterk\"", 0, 0},
        {"vban_port", "6990", 0, 0},
        {"clamp", "false", 1, 0},
        {"snd", "\"fm\"", 0, 0},
    };
    for (const Case& c : cases) {
        regs_applied = vban_applied = 0;
        change(c.key, c.value);
        EXPECT_EQ(regs_applied, c.regs) << c.key;
        EXPECT_EQ(vban_applied, c.vban) << c.key;
    }
    regs_applied = vban_applied = 0;
    receiver_apply_all();
    EXPECT_EQ(regs_applied, 1);
    EXPECT_EQ(vban_applied, 1);
}

TEST_F(ReceiverSinksTest, declickConditionNeedsTheTnrRegisterOfThePictureChain)
{
    change("dac_tnr", "\"sterk\"");
    EXPECT_FALSE(declick_condition());
    tnr_present_answer = true;
    EXPECT_TRUE(declick_condition());
}

} // namespace
