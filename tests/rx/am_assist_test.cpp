// AM signal assistance on the in-memory bank with a test clock: the widening search's steps,
// the AGC's decisions, the video filter's hysteresis, and in the daemon the widening search,
// the gain climb and 3 MHz.
#include "rx/am_assist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "core/clock.h"
#include "hw/regmap.h"
#include "rx/receiver.h"
#include "rx_fixture.h"

namespace {

using namespace std::chrono_literals;

class AmAssistTest : public RxTest {
protected:
    void SetUp() override
    {
        RxTest::SetUp();
        change("agc", "\"slow_attack\"");
        change("mod", "\"am\"");
        gain0 = atoi(attr("in_voltage0_hardwaregain").c_str());
        clock_set_for_test(t);
    }
    void TearDown() override
    {
        clock_clear_for_test();
        RxTest::TearDown();
    }
    int gain() const { return atoi(attr("in_voltage0_hardwaregain").c_str()); }
    int gain0 = 0;
    int64_t t = 100000;
};

TEST_F(AmAssistTest, trackingWidensInSixKilohertzStepsUpTo150AndGivesUp)
{
    change("afc", "false");
    tune_sdr(1500);
    LogCapture logs;
    const int64_t ref = tuned_hz(), start = t;
    ASSERT_NE(ref, 0);
    struct Step {
        int64_t at_ms, khz;
    };
    std::vector<Step> steps;
    int64_t last = ref;
    while (t < start + 6000 && !logs.contains("AM: no lock within 150 kHz, staying on the tuned frequency")) {
        t += 10;
        clock_set_for_test(t);
        am_tracking_step(t);
        if (int64_t now = tuned_hz(); now != last) {
            steps.push_back({t - start, std::llround(double(now - ref) / 1000)});
            last = now;
        }
    }
    // No spectrum estimate: 1.5 s of waiting, then +6, -6, +12 ... -150 kHz every 60 ms,
    // then back to the tuned frequency.
    ASSERT_EQ(steps.size(), 51u);
    EXPECT_GE(steps[0].at_ms, 1500);
    EXPECT_LE(steps[0].at_ms, 1560);
    for (size_t i = 0; i < 50; i++) {
        EXPECT_EQ(steps[i].khz, int64_t(6 * (i / 2 + 1)) * (i % 2 ? -1 : 1)) << i;
        if (i > 0) {
            EXPECT_EQ(steps[i].at_ms - steps[i - 1].at_ms, 60) << i;
        }
    }
    EXPECT_EQ(steps[50].khz, 0);
    EXPECT_EQ(tuned_hz(), ref);
    // Given up and, without AFC, no further stepping.
    for (int i = 0; i < 100; i++) {
        t += 50;
        clock_set_for_test(t);
        am_tracking_step(t);
    }
    EXPECT_EQ(tuned_hz(), ref);
}

TEST_F(AmAssistTest, agcActsOnTheSyncTipAndTheHeadroom)
{
    struct Case {
        uint32_t tip, broadband;
        int evaluations; // the one that changes the gain
        int delta_db;
    };
    const Case cases[] = {
        {1000, 524288 / 1000, 5, -6},  // 6 dB too strong, ample headroom: after five (1 s)
        {3000, 524288 / 1000, 1, -10}, // far too strong: at once, at most 10 dB
        {400, 524288 * 2, 1, -4},      // above the ceiling: lowered by the headroom
        {0, 0, 5, 10},                 // nothing at all: up 10 dB a second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tip);
        am_agc_reset();
        tune_state().am_gain_db = 40;
        iio_write_attr("in_voltage0_hardwaregain", "40");
        reg_write(reg::ST_AM_PLL, c.tip);
        reg_write(reg::ST_CN, c.broadband);
        for (int i = 1; i <= c.evaluations; i++) {
            EXPECT_EQ(gain(), 40) << i;
            t += 200;
            am_agc_step(t);
        }
        EXPECT_EQ(gain(), 40 + c.delta_db);
        EXPECT_EQ(tune_state().am_gain_db, 40 + c.delta_db);
    }
}

// Register 292 for an S/N (dB) as the current filter measures it.
void set_snr(double db)
{
    auto noise16 = uint32_t(std::lround(16 * 1.6 * 700 / std::pow(10, db / 20)));
    reg_write(reg::ST_VIDEO_SN, noise16 << 16 | 300);
}

TEST_F(AmAssistTest, videoFilterNarrowsBelowEightAndWidensAboveEleven)
{
    change("auto", "true");
    struct Case {
        double as_5mhz; // S/N normalised to 5 MHz after the narrowing
        bool widens;
    };
    const Case cases[] = {{10.9, false}, {11.2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.as_5mhz);
        am_assist_reset_for_test();
        set_snr(7.9);
        t += 250;
        am_video_filter_step(t);
        EXPECT_EQ(am_filter_index(), 1);
        EXPECT_EQ(am_video_mhz(), 3);
        int64_t changed = t;
        set_snr(c.as_5mhz + 4.1); // the 3 MHz filter measures 4.1 dB more
        for (t = changed + 250; t < changed + 2000; t += 250) {
            am_video_filter_step(t);
            EXPECT_EQ(am_filter_index(), 1) << t - changed;
        }
        for (; t <= changed + 5000; t += 250)
            am_video_filter_step(t);
        EXPECT_EQ(am_filter_index(), c.widens ? 0 : 1);
        EXPECT_NEAR(am_snr(), c.as_5mhz + 4.1 - (c.widens ? 0 : 4.1) + 1.7, 0.01);
    }
}

// The simulated board's AM PLL never locks and far from every station the sync is weak.
TEST(AmAssistDaemonTest, noLockWidensToTheLimitGainClimbsAndTheFilterNarrows)
{
    Daemon d;
    std::filesystem::create_directories(d.data_dir);
    write_file(d.data_dir + "/instellingen.json", R"({"f": 1500, "mod": "am", "auto": true, "afc": false})");
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(d.wait_for_log("AM: no lock within 150 kHz, staying on the tuned frequency", 30000ms))
        << d.stderr_text();
    std::string gain = d.fake_dir + "/in_voltage0_hardwaregain";
    EXPECT_TRUE(wait_until([&] { return atoi(read_file(gain).c_str()) == 71; }, 30000ms)) << read_file(gain);
    EXPECT_TRUE(d.wait_for_log("AM-AGC: synctip 0, breedband 57.2 dB onder het plafond -> versterking 71 dB", EVENTUALLY));
    EXPECT_TRUE(d.wait_for_log("AM-videofilter: S/N 3.0 dB bij 5 MHz -> 3 MHz", 10000ms)) << d.stderr_text();
    std::string out;
    EXPECT_TRUE(wait_until(
        [&] {
            run_process({"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(d.port) + "/api/v1/status"},
                        &out, nullptr);
            return out.find("\"videoBandwidthMhz\":3") != std::string::npos;
        },
        10000ms))
        << out;
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
