/*
 * Advances a test clock by hand, calls supervisor_tick with it, and checks how the receiver
 * supervisor reacts. A test sets its input through attribute files, status registers, the NEP_CN27
 * variable or a synthetic spectrum, then lets simulated time pass. The outcome is read from the
 * registers, the attributes, the state getters and the captured log lines. The fixture's t carries
 * on from one wait to the next within a test, so the order of input, ticks and checks matters. The
 * waits are chosen to fall just before or well after the moment at which a reaction is due.
 */
#include "rx/supervisor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/clock.h"
#include "hw/regmap.h"
#include "picture/iq_spectrum.h"
#include "rx/search.h"
#include "rx_fixture.h"

namespace {

namespace fs = std::filesystem;

// The in-memory bank of the simulated board; the supervisor is ticked on a test clock
// that starts at now_ms() (tuning stamps its own deadlines with it).
class SupervisorTest : public RxTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since applying the settings needs its simulated board. An
        // NEP_CN27 inherited from the shell would steer the filter choice, so it is removed before
        // the first tick. The log is emptied last, so that start-up messages cannot satisfy a
        // later contains().
        RxTest::SetUp();
        unsetenv("NEP_CN27");
        receiver_apply_all();
        t = now_ms();
        logs.clear();
    }
    void TearDown() override
    {
        unsetenv("NEP_CN27");
        RxTest::TearDown();
    }

    // Ticks every step_ms until t has moved on by ms.
    void run(int64_t ms, int64_t step_ms = 10)
    {
        // Ticks before it advances: run(500, 100) ticks at t, t+100 up to t+400 and leaves t at
        // the end time, which has not been ticked yet.
        for (int64_t end = t + ms; t < end; t += step_ms)
            supervisor_tick(t);
    }

    // Replaces the simulated AD936x directory by a sysfs-like tree with an XADC whose
    // reading is exactly the temperature written with set_temperature.
    void use_sysfs_tree()
    {
        std::string dev = tree.file("devices");
        xadc = dev + "/iio:device0";
        ad = dev + "/iio:device1";
        fs::create_directories(xadc);
        fs::create_directories(ad);
        write_file(xadc + "/name", "xadc\n");
        write_file(xadc + "/in_temp0_offset", "0\n");
        // IIO temperatures are (raw + offset) x scale in thousandths of a degree, so with offset 0
        // and scale 1000 a raw value of 46 reads as 46 C.
        write_file(xadc + "/in_temp0_scale", "1000\n");
        set_temperature(46);
        write_file(ad + "/name", "ad9361-phy\n");
        for (const char* name : {"ensm_mode", "in_voltage0_gain_control_mode", "in_voltage0_hardwaregain",
                                 "in_voltage_filter_fir_en", "out_voltage_filter_fir_en", "out_voltage_rf_bandwidth",
                                 "out_altvoltage0_RX_LO_frequency"})
            write_file(ad + "/" + name, "");
        write_file(ad + "/ensm_mode", "fdd\n");
        write_file(ad + "/out_altvoltage0_RX_LO_frequency", "1252000000\n");
        // The reset and the new roots must come before the open, which looks for the devices
        // there. A failing ASSERT leaves only this helper; the calling test would carry on.
        iio_reset_for_test();
        iio_set_roots(dev, tree.file("debug"));
        ASSERT_EQ(iio_open_devices(), 0);
    }
    // The driver answers the written rate on the read side: one file behind both names.
    void link_sampling_rate(const char* rate)
    {
        // Called once per case, so the link from the previous call may still exist. It has to be
        // removed first, because create_symlink throws when the name is taken.
        write_file(fake.file("out_voltage_sampling_frequency"), rate);
        fs::remove(fake.file("in_voltage_sampling_frequency"));
        fs::create_symlink(fake.file("out_voltage_sampling_frequency"), fake.file("in_voltage_sampling_frequency"));
    }
    void set_temperature(double c) { write_file(xadc + "/in_temp0_raw", std::to_string(c) + "\n"); }
    std::string ad_attr(const char* name) const { return read_file(ad + "/" + name); }

    LogCapture logs;
    int64_t t = 0;
    TempDir tree;
    std::string xadc, ad;
};

TEST_F(SupervisorTest, HeatStatesFollowTheSmoothedTemperatureWithHysteresis)
{
    use_sysfs_tree();
    // Smoothed values; 80 and 65 sit a hair on the side of their threshold that the
    // sequence means, since the smoothing is done in floating point.
    const double smoothed[] = {74, 76, 79, 80.0001, 74, 66, 64.9999, 76, 73, 71};
    // State 1 survives 73 and ends at 71. State 2 starts at 80, survives 74 and 66, and drops
    // straight to 0 at 65 without passing through 1.
    const int states[] = {0, 1, 1, 2, 2, 2, 0, 1, 1, 0};
    double s = NAN;
    for (size_t i = 0; i < std::size(smoothed); i++) {
        // Inverts the smoothing s + 0.3 x (reading - s). To go from 74 to 76 the reading must be
        // 74 + 2 / 0.3 = 80.67, of which 0.3 x 6.67 = 2 is taken over. The first reading has no
        // predecessor and counts in full. This works only if each pass of the loop yields exactly
        // one reading.
        SCOPED_TRACE(smoothed[i]);
        // The reading that moves the smoothed value exactly there.
        double reading = std::isnan(s) ? smoothed[i] : s + (smoothed[i] - s) / 0.3;
        s = smoothed[i];
        set_temperature(reading);
        run(1000);
        EXPECT_EQ(supervisor_heat_state(), states[i]);
        if (i == 3) {
            EXPECT_EQ(ad_attr("ensm_mode"), "sleep");
            EXPECT_TRUE(logs.contains("hitte: Zynq 80.0 C >= 80 C, ontvanger stil (AD936x sleep)"));
            EXPECT_TRUE(logs.contains("Temperature too high (80 °C): receiver stopped. Please add cooling."));
            EXPECT_TRUE(supervisor_heat_holds());
        }
        if (i == 6) {
            // Attributes are written in place like sysfs files: "fdd" lands over "alert".
            EXPECT_EQ(ad_attr("ensm_mode").substr(0, 3), "fdd");
            EXPECT_TRUE(logs.contains("hitte: Zynq 65.0 C <= 65 C, ontvanger weer aan"));
            EXPECT_TRUE(logs.contains("Temperature back to 65 °C: receiver running again"));
        }
    }
}

TEST_F(SupervisorTest, OverheatingStopsARunningFindAndFreezesTheLaterSections)
{
    use_sysfs_tree();
    search_start(0);
    ASSERT_TRUE(tuner_searching());
    // The first reading is not smoothed, so 85 passes the 80 degree limit at once; averaged with
    // an earlier 46 it would give only 57.7.
    set_temperature(85);
    run(1000);
    EXPECT_EQ(supervisor_heat_state(), 2);
    EXPECT_FALSE(tuner_searching());
    EXPECT_TRUE(logs.contains("search stopped"));
    // The watchdog would repair "sleep" if it still ran.
    run(5000);
    EXPECT_EQ(ad_attr("ensm_mode"), "sleep");
}

// The mode is the raw file content, with or without a trailing newline, because both forms must be
// recognised.
struct EnsmCase {
    const char* mode;
    bool repaired;
};

TEST_F(SupervisorTest, WatchdogPutsTheTransceiverBackIntoFdd)
{
    const EnsmCase cases[] = {{"fdd\n", false}, {"fdd", false}, {"alert\n", true}, {"sleep", true}};
    for (const EnsmCase& c : cases) {
        SCOPED_TRACE(c.mode);
        write_file(fake.file("ensm_mode"), c.mode);
        logs.clear();
        run(2000);
        EXPECT_EQ(logs.contains("ensm stond op "), c.repaired);
        if (c.repaired) {
            // Cuts the text at the newline, as the messages quote the bare mode. Without a newline
            // strcspn returns the full length and the text stays whole.
            std::string old(c.mode, strcspn(c.mode, "\n"));
            EXPECT_TRUE(logs.contains("ensm stond op " + old + ", nu fdd"));
            EXPECT_TRUE(logs.contains("AD936x was in \"" + old + "\" (no reception), set back to \"fdd\""));
            EXPECT_EQ(attr("ensm_mode"), "fdd");
        }
    }
}

struct RateCase {
    const char* rate;
    bool repaired;
    const char* notice;
};

TEST_F(SupervisorTest, SampleRateOutsideItsWindowIsRestoredWithTheGainKept)
{
    // The last three rows mark the edge: 1000 Hz below 54 MHz is restored, while 999 Hz off on
    // either side is left alone. The notice is not checked for rates that stay.
    const RateCase cases[] = {
        {"30720000", true, "AD936x sample rate was 30,720 MHz, restored to 54,000 MHz"},
        {"53999000", true, "AD936x sample rate was 53,999 MHz, restored to 54,000 MHz"},
        {"54000999", false, ""},
        {"53999001", false, ""},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.rate);
        // Mode and gain are put back in each pass, so that every restore starts from the same
        // manual 20 dB and the checks below do not see values left by the previous case.
        write_file(fake.file("in_voltage0_gain_control_mode"), "manual\n");
        write_file(fake.file("in_voltage0_hardwaregain"), "20.000000 dB\n");
        link_sampling_rate(c.rate);
        logs.clear();
        run(2000);
        EXPECT_EQ(logs.contains("samplerate stond op "), c.repaired);
        if (c.repaired) {
            EXPECT_TRUE(logs.contains(c.notice));
            EXPECT_EQ(attr("in_voltage_sampling_frequency"), "54000000");
            EXPECT_EQ(attr("in_voltage0_gain_control_mode"), "manual");
            EXPECT_EQ(attr("in_voltage0_hardwaregain"), "20");
        } else {
            EXPECT_EQ(attr("in_voltage_sampling_frequency"), c.rate);
        }
    }
}

TEST_F(SupervisorTest, GainReadBackFollowsTheAttribute)
{
    // NaN stands for "not read yet". The attribute carries a unit, so the number has to be taken
    // from the front of "37.000000 dB".
    EXPECT_TRUE(std::isnan(supervisor_gain_db()));
    write_file(fake.file("in_voltage0_hardwaregain"), "37.000000 dB\n");
    run(300);
    EXPECT_DOUBLE_EQ(supervisor_gain_db(), 37);
}

// Register 260 with the same error in both halves, in units of 27 MHz / 65536.
void hold_error(double hz)
{
    // 2 MHz becomes 2e6 x 65536 / 27e6 = 4854.5, rounded to 4855; -700 kHz becomes -1699, or
    // 0xF95D. Going through uint16_t keeps the sign bits of a negative error out of the upper half
    // when the two halves are joined.
    auto u = uint32_t(uint16_t(int16_t(std::lround(hz * 65536 / 27e6))));
    reg_write(reg::ST_LOCK, reg::ST_LOCK_BIT | reg::ST_SYNC_BIT);
    reg_write(reg::ST_VIDEO_LEVELS, u << 16 | u);
}

TEST_F(SupervisorTest, AfcStepsAtMostOneMhzStaysWithinFiveAndTurnsOnceAtTheLimit)
{
    // Automatic finds are switched off so that the retunes recorded below come from the AFC.
    store("find_auto", "false");
    tune_base(1252);
    afc_start();
    hold_error(2e6); // a carrier that never comes closer: the error stays +2 MHz
    // Starts with the base frequency, so that the first AFC step is held to the 1 MHz limit as
    // well.
    std::vector<int64_t> visited{tuned_hz()};
    for (int64_t end = t + 120000; t < end; t += 10) {
        supervisor_tick(t);
        if (tuned_hz() != visited.back())
            visited.push_back(tuned_hz());
    }
    const int64_t base = 1252000000;
    // Guards the loop below, which would pass without checking anything if the AFC never moved.
    // Five MHz up and ten down in steps of at most 1 MHz take at least 15 retunes.
    ASSERT_GT(visited.size(), 10u);
    for (size_t i = 1; i < visited.size(); i++) {
        EXPECT_LE(std::llabs(visited[i] - visited[i - 1]), 1000000);
        EXPECT_LE(std::llabs(visited[i] - base), 5000000);
    }
    // Up to the upper limit, turned, and down to the lower one where it stays.
    EXPECT_EQ(*std::max_element(visited.begin(), visited.end()), base + 5000000);
    EXPECT_EQ(visited.back(), base - 5000000);
    // Counts the lines, because contains() could not tell one turn from several.
    int turns = 0;
    for (const std::string& l : logs.lines())
        turns += l.find("afc: op de limiet, richting omgedraaid (teken -1)") != std::string::npos;
    EXPECT_EQ(turns, 1);
    EXPECT_EQ(afc_state().status, 2);
}

TEST_F(SupervisorTest, AfcPullsALockedCarrierInAndHoldsStill)
{
    tune_base(1252);
    afc_start();
    hold_error(-700000);
    // Stops at the first retune. The register is fixed by hand and does not follow the tuning, so
    // further ticks with the old error would push the receiver on past the carrier.
    for (int64_t end = t + 3000; t < end && tuned_hz() == 1252000000; t += 10)
        supervisor_tick(t);
    // The whole error is corrected in one step, as it is below 1 MHz. Register value -1699 stands
    // for about -699,966 Hz, so the exact figure expected here also relies on rounding to a
    // coarser grid.
    EXPECT_EQ(tuned_hz(), 1252000000 - 700000);
    EXPECT_EQ(afc_state().status, 1);
    hold_error(0); // the carrier is where the AFC put the receiver
    run(6000);
    EXPECT_EQ(tuned_hz(), 1252000000 - 700000);
}

TEST_F(SupervisorTest, AfcWithoutLockReportsNoLockAfterTenSteps)
{
    tune_base(1252);
    afc_start();
    reg_write(reg::ST_LOCK, 0);
    // Five ticks of 100 ms are too few for status 3; the fifteen that follow are enough. The
    // tuning must not move meanwhile, since there is no valid error to follow.
    run(500, 100);
    EXPECT_NE(afc_state().status, 3);
    run(1500, 100);
    EXPECT_EQ(afc_state().status, 3);
    EXPECT_EQ(tuned_hz(), 1252000000);
}

// The FPGA filter code of register 68, bits 4-8.
int video_code() { return int(reg_read(reg::VIDEO) >> reg::VIDEO_FILTER_SHIFT) & 31; }

// Step 0 is the widest filter and step 3 the narrowest. A case brings the supervisor to from_step,
// offers cn_db and expects to_step.
struct VizCase {
    int from_step;
    double cn_db;
    int to_step;
};

TEST_F(SupervisorTest, ViziziruvNeedsTwoEvaluationsAndOneDbMoreToWiden)
{
    // Narrowing happens below about 15, 11 and 2 dB, and widening needs one dB more. So 15.5 dB
    // keeps step 1 although it would also keep step 0, and 16.2 dB widens. Several steps can be
    // taken at once: 17 dB goes from step 3 to step 0.
    const VizCase cases[] = {
        {1, 15.5, 1}, {1, 16.2, 0}, {0, 15.0, 0}, {0, 14.9, 1}, {0, 10.9, 2}, {0, 1.9, 3}, {1, 11.9, 1},
        {1, 12.0, 1}, {2, 11.5, 2}, {2, 12.1, 1}, {3, 2.9, 3},  {3, 3.1, 2},  {3, 17, 0},   {2, 1.99, 3},
    };
    const int codes[4] = {1, 12, 20, 24}; // filters 27, 16, 8 and 4 MHz
    // The step a C/N leads to from any start: one far below or above each threshold.
    const double reach[4] = {30, 13, 5, -5};
    for (const VizCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.from_step << " at " << c.cn_db << " dB");
        // Resets both the step and the register, so that no pending candidate or filter code from
        // the previous case counts towards this one.
        supervisor_viz_reset();
        video_config_write_now(); // as the "auto" switch does after the reset
        setenv("NEP_CN27", std::to_string(reach[c.from_step]).c_str(), 1);
        run(2000);
        // Fatal on purpose: if the start step was not reached, the result of the case would mean
        // nothing.
        ASSERT_EQ(supervisor_viz_step(), c.from_step);
        ASSERT_EQ(video_code(), codes[c.from_step]);

        setenv("NEP_CN27", std::to_string(c.cn_db).c_str(), 1);
        // One evaluation only makes the candidate pending.
        int64_t at = t;
        // Advances before it ticks, unlike run(), so the tick at exactly at + 500 is included.
        // That span holds one evaluation, and the 600 ms after it bring the second, which confirms
        // the candidate.
        while (t < at + 500)
            supervisor_tick(t += 10);
        EXPECT_EQ(supervisor_viz_step(), c.from_step);
        run(600);
        EXPECT_EQ(supervisor_viz_step(), c.to_step);
        EXPECT_EQ(video_code(), codes[c.to_step]);
    }
}

TEST_F(SupervisorTest, ViziziruvWaitsWhileTheSeekFilterIsOnOrNoFigureExists)
{
    run(2000);
    EXPECT_EQ(supervisor_viz_step(), 0); // no spectrum, no override: nothing to go by
    // 5 dB belongs to step 2, so staying at 0 below is due to the seek filter and not to the
    // figure. Once the filter is off the same figure takes effect.
    setenv("NEP_CN27", "5", 1);
    seek_filter_set_active(true);
    run(2000);
    EXPECT_EQ(supervisor_viz_step(), 0);
    seek_filter_set_active(false);
    run(2000);
    EXPECT_EQ(supervisor_viz_step(), 2);
}

TEST_F(SupervisorTest, NoSyncFindBacksOffFrom3To60Seconds)
{
    store("find_auto", "true");
    // Filter code 1 (27 MHz), no lock, C/N 9 dB.
    auto no_sync = [] {
        reg_write(reg::ST_LOCK, 1u << 27);
        reg_write(reg::ST_CN, reg::ST_CN_VALID | 9u << 24);
    };
    no_sync();
    std::vector<int64_t> finds;
    int64_t begin = t;
    // The seven gaps add up to 213 s, which fits in 260 s; an eighth find would come at 273 s.
    for (int64_t end = t + 260000; t < end; t += 10) {
        supervisor_tick(t);
        if (search_fm_running()) {
            finds.push_back(t - begin);
            // The wait is timed from the moment the find is stopped, and the registers are set
            // again so that each wait starts from the same no-sync reading.
            search_stop(); // the find itself is not the point here
            begin = t;
            no_sync();
        }
    }
    // The wait doubles after each find until 96 s would follow 48 s; there it is capped at 60 s.
    const int64_t gaps[] = {3000, 6000, 12000, 24000, 48000, 60000, 60000};
    ASSERT_GE(finds.size(), std::size(gaps));
    for (size_t i = 0; i < std::size(gaps); i++)
        EXPECT_NEAR(double(finds[i]), double(gaps[i]), 100) << i;
    EXPECT_TRUE(logs.contains("C/N 9 dB but no sync: searching for the station around 1.252,000 MHz"));
}

TEST_F(SupervisorTest, NoSyncFindStaysQuietWithLockOrANarrowFilterOrPoorCn)
{
    store("find_auto", "true");
    // Each row breaks one condition of the find in the test above. The filter code is split over
    // two fields, the high part at bit 14 and the low three bits at bit 27: 2 x 8 + 4 = 20.
    const std::pair<uint32_t, uint32_t> quiet[] = {
        {1u << 27 | reg::ST_LOCK_BIT | reg::ST_SYNC_BIT, reg::ST_CN_VALID | 9u << 24}, // locked
        {2u << 14 | 4u << 27, reg::ST_CN_VALID | 9u << 24},                            // code 20: 8 MHz
        {1u << 27, reg::ST_CN_VALID | 7u << 24},                                       // C/N not above 7
        {1u << 27, reg::ST_CN_VALID | reg::ST_CN_LOW | 9u << 24},                      // below range
    };
    for (auto [r256, r268] : quiet) {
        reg_write(reg::ST_LOCK, r256);
        reg_write(reg::ST_CN, r268);
        // Well beyond the first wait of 3 s, so a find that was wrongly allowed would show up
        // here.
        run(10000);
        EXPECT_FALSE(tuner_searching()) << std::hex << r256 << " " << r268;
    }
}

TEST_F(SupervisorTest, SeekFilterDeadlineStartsAnAutomaticFind)
{
    store("find_auto", "true");
    tune_sdr(1240); // 12 MHz from the last tune: the seek filter comes on
    ASSERT_TRUE(seek_filter_active());
    // The deadline lies between 1.4 and 1.6 s. The margin is needed because tuning stamps it with
    // the real clock, which has run slightly ahead of t since SetUp.
    run(1400);
    EXPECT_FALSE(tuner_searching());
    run(200);
    EXPECT_TRUE(search_fm_running());
    EXPECT_TRUE(logs.contains("Seek filter: searching for the station around the new frequency"));
    // Being automatic, a hand tune ends it.
    tune_sdr(1241);
    EXPECT_TRUE(logs.contains("search stopped: tuned by hand"));
}

TEST_F(SupervisorTest, DeclickLevelsGoToTheirFixedPairWithoutACnFigure)
{
    change("dc_test", "true");
    run(400);
    uint32_t w = reg_read(reg::VIDEO);
    EXPECT_TRUE(w & reg::VIDEO_DECLICK);
    // 38.4 and 6.08 are rounded to whole field values. The getters below return the percentages
    // themselves, not the 59.375 and 18.75 that the fields stand for.
    EXPECT_EQ((w >> reg::VIDEO_DECLICK1_SHIFT) & 63, 38u); // 60 % x 64 / 100
    EXPECT_EQ((w >> reg::VIDEO_DECLICK2_SHIFT) & 15, 6u);  // 19 % x 32 / 100
    EXPECT_DOUBLE_EQ(supervisor_declick_first(), 60);
    EXPECT_DOUBLE_EQ(supervisor_declick_second(), 19);
}

// An IF job whose video-bandwidth C/N comes out near 11 dB: tones within +-4 MHz over noise.
void post_weak_signal(int64_t at_ms)
{
    std::vector<int16_t> s(2 * SPEC_CAPTURE_SAMPLES);
    uint32_t r = 1;
    for (int i = 0; i < SPEC_CAPTURE_SAMPLES; i++) {
        double re = 0, im = 0;
        // Seventeen tones 0.5 MHz apart, from -3.9 to +4.1 MHz; the 0.1 MHz shift keeps the middle
        // one off 0 Hz. At i = 0 they all peak together at 17 x 60 = 1020, which with the noise
        // still fits in int16_t.
        for (int k = -8; k <= 8; k++) {
            double ph = 2 * M_PI * (k * 0.5e6 + 0.1e6) * i / 54e6;
            re += 60 * std::cos(ph);
            im += 60 * std::sin(ph);
        }
        // A linear congruential generator whose unsigned overflow is well defined. Its top byte
        // less 128 gives noise from -128 to 127, and the fixed seed makes every call produce the
        // same signal.
        r = r * 1103515245 + 12345;
        s[2 * i] = int16_t(re + int(r >> 24) - 128);
        r = r * 1103515245 + 12345;
        s[2 * i + 1] = int16_t(im + int(r >> 24) - 128);
    }
    SpecJob job;
    job.kind = SPEC_IF;
    job.video_bw_hz = 10e6;
    job.ad_fir_off = true;
    // Stamped with the test clock, as the age of the C/N figure is judged against the t passed in
    // later.
    job.posted_ms = at_ms;
    std::vector<uint8_t> msg(SPEC_MSG_BYTES);
    spectrum_if_job(job, s.data(), SPEC_CAPTURE_SAMPLES, msg.data());
}

TEST_F(SupervisorTest, LevelTunerClimbsToTheLevelsWithTheFewestClicks)
{
    store("auto", "false"); // Viziziruv would narrow the filter below de-click's 12 MHz
    change("dc_test", "true");
    // The FPGA's click count for the levels in register 68: fewest at 35 % and 20 %.
    auto clicks = [] {
        // Reads the levels back from the register, so trial levels get their own count too. At the
        // start, fields 38 and 6 mean 59.375 % and 18.75 %, giving 20 + 243.75 + 6.25 = 270
        // clicks.
        uint32_t w = reg_read(reg::VIDEO);
        double first = double((w >> reg::VIDEO_DECLICK1_SHIFT) & 63) * 100 / 64;
        double second = double((w >> reg::VIDEO_DECLICK2_SHIFT) & 15) * 100 / 32;
        return uint32_t(20 + 10 * std::fabs(first - 35) + 5 * std::fabs(second - 20));
    };
    int64_t next_spectrum = t;
    for (int64_t end = t + 120000; t < end; t += 5) {
        if (t >= next_spectrum) {
            post_weak_signal(t);
            next_spectrum = t + 1000;
        }
        // Written before the tick, so that the supervisor finds a count that belongs to the levels
        // now in the register.
        reg_write(reg::ST_EVENTS, clicks());
        supervisor_tick(t);
    }
    ASSERT_LT(measure_cn_video(t), 16);
    // The fields move in steps of 1.56 % and 3.13 %, so the optimum can only be met approximately.
    EXPECT_NEAR(supervisor_declick_first(), 35, 2.6);
    EXPECT_NEAR(supervisor_declick_second(), 20, 2.6);
    // Between trials the register carries the adopted levels.
    EXPECT_EQ((reg_read(reg::VIDEO) >> reg::VIDEO_DECLICK1_SHIFT) & 63,
              uint32_t(std::lround(supervisor_declick_first() * 64 / 100)));
}

TEST_F(SupervisorTest, TrialLevelsLeaveRegister68WhenTheCnFigureGoesAway)
{
    store("auto", "false");
    change("dc_test", "true");
    run(400);
    ASSERT_DOUBLE_EQ(supervisor_declick_first(), 60);
    auto first_field = [] { return (reg_read(reg::VIDEO) >> reg::VIDEO_DECLICK1_SHIFT) & 63; };
    const uint32_t current = 38; // 60 % x 64 / 100
    post_weak_signal(t);
    bool trial_shown = false;
    // Up to 500 ms of 5 ms ticks, ending at the first one that shows a level other than the
    // adopted one. The figure has to vanish while that trial is in the register.
    for (int i = 0; i < 100 && !trial_shown; i++) {
        supervisor_tick(t += 5);
        trial_shown = first_field() != current;
    }
    ASSERT_TRUE(trial_shown);
    spectrum_reset_for_test(); // the C/N figure is gone
    // A single tick must bring the adopted level back. The getter still says 60 because an
    // unfinished trial is not adopted.
    supervisor_tick(t += 5);
    EXPECT_EQ(first_field(), current);
    EXPECT_DOUBLE_EQ(supervisor_declick_first(), 60);
}

TEST_F(SupervisorTest, DeclickSectionsLeaveTheAmVideoConfigurationAlone)
{
    change("dc_test", "true");
    run(400);
    ASSERT_TRUE(declick_flag());
    // The value is JSON text, hence the inner quotes that "true" does without.
    change("mod", R"("am")");
    uint32_t am_video = reg_read(reg::VIDEO);
    EXPECT_EQ(am_video & 0x1FF, 0x1DAu);
    EXPECT_FALSE(declick_flag());
    // dc_test is still on during these ticks, so a de-click section that ignored the modulation
    // would alter the register. Back in FM, de-click returns without the switch being set again.
    run(3000);
    EXPECT_EQ(reg_read(reg::VIDEO), am_video);
    change("mod", R"("fm")");
    run(400);
    EXPECT_TRUE(reg_read(reg::VIDEO) & reg::VIDEO_DECLICK);
}

TEST_F(SupervisorTest, LevelsApplyWritesTheFieldsOverTheStoredBase)
{
    uint32_t base = video_config_base();
    levels_apply(100, 100);
    // 100 % would give 64 and 32, too large for the 6-bit and 4-bit fields, so they stop at 63 and
    // 15.
    EXPECT_EQ(reg_read(reg::VIDEO), base | 63u << reg::VIDEO_DECLICK1_SHIFT | 15u << reg::VIDEO_DECLICK2_SHIFT);
    levels_apply(0, 0);
    // Zero is raised to the lower limits 16 and 1. The fields must be replaced and not OR-ed into
    // the register, or 63 and 15 would remain from the call before.
    EXPECT_EQ(reg_read(reg::VIDEO), base | 16u << reg::VIDEO_DECLICK1_SHIFT | 1u << reg::VIDEO_DECLICK2_SHIFT);
}

} // namespace
