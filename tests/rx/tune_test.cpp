/*
 * Checks how a requested receive frequency is split between the transceiver's LO, read back as
 * attribute text, and the NCO offset word in a register, and what else a retune sets off. The
 * tests put values in the settings store, call the tuning functions and compare the attribute
 * text, the registers, the settings and the shared tuning state. Settings and tuning state outlive
 * a call, so tests that run several cases from scratch reset them in between. Some tests write the
 * tuning or AFC state directly, to stand in for a drift or an LO move that no call made.
 */
#include "rx/tune.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "hw/regmap.h"
#include "rx/receiver.h"
#include "rx_fixture.h"

namespace {

using TuneTest = RxTest;

// Selects the call under test: tune_sdr, fine_set or retune_near. The latter two run after a tune
// to 1252 MHz.
enum class Op { Tune, Fine, Near };

struct PlanCase {
    const char* mod;
    Op op;
    double value;        // MHz for Tune, kHz for Fine, Hz from the LO for Near
    const char* lo;      // the LO attribute text afterwards
    // The word is the offset from the LO as a fraction of 54 MHz, scaled to 32 bits. In FM, 2 MHz
    // gives 2/54 * 2^32 = 159072863. AM adds 3.5 MHz: its LO sits 1.5 MHz below the station, so a
    // plain tune gives 1.5 + 3.5 = 5 MHz, or 397682157.
    uint32_t nco;        // register 108 afterwards
    // 1 when the NCO alone reached the frequency, 0 when the LO had to move. FM keeps the LO up to
    // and including 6 MHz away; the AM rows also need at least 1 MHz, so 999999 Hz retunes. Rows
    // of the other operations leave it at -1 and do not compare it.
    int near_result = -1;
};

// Tune, Fine and Near rows start from a hand tune to 1252 MHz (FM LO 1252, AM LO 1250.5).
const PlanCase PLAN[] = {
    {"fm", Op::Tune, 1252, "1252000000", 0},
    {"fm", Op::Tune, 1280.5, "1280500000", 0},
    {"fm", Op::Tune, 70, "70000000", 0},
    {"fm", Op::Tune, 10, "70000000", 0},
    {"fm", Op::Tune, 6000, "6000000000", 0},
    {"fm", Op::Tune, 7000, "6000000000", 0},
    {"fm", Op::Fine, 2000, "1252000000", 159072863},
    {"fm", Op::Fine, 3000, "1252000000", 238609294},
    {"fm", Op::Fine, -3000, "1252000000", 4056358002u},
    {"fm", Op::Near, 6000000, "1252000000", 477218588, 1},
    {"fm", Op::Near, -6000000, "1252000000", 3817748708u, 1},
    {"fm", Op::Near, 6000001, "1258000001", 0, 0},
    {"fm", Op::Near, -6000001, "1245999999", 0, 0},
    {"am", Op::Tune, 1252, "1250500000", 397682157},
    {"am", Op::Tune, 10, "68500000", 397682157},
    {"am", Op::Tune, 7000, "5998500000", 397682157},
    {"am", Op::Fine, 3000, "1250500000", 636291451},
    {"am", Op::Fine, -3000, "1250500000", 159072863},
    {"am", Op::Near, 1000000, "1250500000", 357913941, 1},
    {"am", Op::Near, 999999, "1249999999", 397682157, 0},
    {"am", Op::Near, -1000000, "1250500000", 198841079, 1},
    {"am", Op::Near, 6000000, "1250500000", 755596098, 1},
    {"am", Op::Near, 6000001, "1255000001", 397682157, 0},
};

TEST_F(TuneTest, FrequencyPlanWritesTheLoTextAndNcoWordOfEachCase)
{
    for (const PlanCase& c : PLAN) {
        SCOPED_TRACE(std::string(c.mod) + " " + std::to_string(int(c.op)) + " " + std::to_string(c.value));
        // Without these resets a row would start from the LO, fine offset and modulation of the
        // row before it.
        tune_reset_for_test();
        tuner_reset_for_test();
        cfg_reset_for_test();
        store("mod", c.mod[0] == 'a' ? "\"am\"" : "\"fm\"");
        if (c.op == Op::Tune) {
            tune_sdr(c.value);
        } else {
            tune_sdr(1252);
            if (c.op == Op::Fine) {
                fine_set(c.value);
            } else {
                // The AM LO is 1.5 MHz below the tuned frequency, so the offset is added to the
                // actual LO and not to 1252 MHz.
                int64_t lo = tune_state().lo_hz;
                EXPECT_EQ(retune_near(lo + int64_t(c.value)), c.near_result);
            }
        }
        EXPECT_EQ(lo_text(), c.lo);
        EXPECT_EQ(reg_read(reg::NCO), c.nco);
    }
}

// The word is taken modulo 54 MHz: 56 MHz gives the same word as 2 MHz, and 6 GHz the same as 6
// MHz, since 111 * 54 = 5994. One step is about 0.0126 Hz, so 1 Hz is 79.5 steps, rounded to 80,
// and -1 Hz is 2^32 - 80. The INT64 limits check that the scaling does not overflow.
TEST(NcoWord, RoundsTheOffsetAndWrapsLikeThePhaseAccumulator)
{
    const struct {
        int64_t hz;
        uint32_t word;
    } cases[] = {
        {5000000, 397682157},    {-5000000, 3897285139u}, {1, 80},
        {-1, 4294967216u},       {27000000, 2147483648u}, {-27000000, 2147483648u},
        {54000000, 0},           {56000000, 159072863},   {6000000000, 477218588},
        {INT64_MAX, 2925016451u}, {INT64_MIN, 1369950766u},
    };
    for (auto c : cases)
        EXPECT_EQ(nco_word(c.hz), c.word) << c.hz;
}

TEST_F(TuneTest, LoTextBeyondAnyTransceiverCountsAsUnreadable)
{
    // Two values that do not fit in 64 bits, and one that does but lies just above 10^12 Hz. Each
    // has to read as 0, which stands for an unknown LO.
    for (const char* text : {"-99999999999999999999", "99999999999999999999", "1000000000001"}) {
        SCOPED_TRACE(text);
        tune_reset_for_test();
        tuner_reset_for_test();
        write_file(fake.file("out_altvoltage0_RX_LO_frequency"), text);
        EXPECT_EQ(tuned_hz(), 0);
        EXPECT_EQ(tune_lo_hz(), 0);
        // Unknown LO: a retune is a full tune.
        EXPECT_EQ(retune_near(1252000000), 0);
        EXPECT_EQ(lo_text(), "1252000000");
        EXPECT_EQ(tuned_hz(), 1252000000);
    }
}

TEST_F(TuneTest, HandTuneClampsAndStoresTheSdrFrequency)
{
    // The limits are 70 and 6000 MHz. The clamped value is what gets stored, so the setting and
    // the tuned frequency agree.
    tune_sdr(10);
    EXPECT_EQ(cfg_num("f"), 70);
    EXPECT_EQ(tune_state().current_hz, 70000000);
    tune_sdr(7000);
    EXPECT_EQ(cfg_num("f"), 6000);
    EXPECT_EQ(tuned_hz(), 6000000000);
}

TEST_F(TuneTest, FineSetClampsAndRoundsToTheNearest25Khz)
{
    const struct {
        // Input and stored value are in kHz. 37 / 25 = 1.48 goes down to one step, -13 / 25 =
        // -0.52 goes away from zero to -25, and 12 / 25 = 0.48 becomes 0.
        double in, stored;
    } cases[] = {{3100, 3000}, {-3100, -3000}, {37, 25}, {-13, -25}, {12, 0}, {2990, 3000}, {1000, 1000}};
    tune_sdr(1252);
    for (auto c : cases) {
        fine_set(c.in);
        EXPECT_EQ(cfg_num("fijn"), c.stored) << c.in;
        // Each offset counts from the 1252 MHz base, not from the previous case, so successive
        // calls do not add up.
        EXPECT_EQ(tune_state().current_hz, 1252000000 + int64_t(c.stored) * 1000) << c.in;
    }
}

// A fine offset already stored is added to the LO itself: 1252 MHz plus 1000 kHz puts the LO at
// 1253 MHz, while the base stays at the frequency asked for.
TEST_F(TuneTest, FineOffsetOfTheOldFineValueEntersAHandTune)
{
    store("fijn", "1000");
    tune_sdr(1252);
    EXPECT_EQ(lo_text(), "1253000000");
    EXPECT_EQ(tune_state().base_hz, 1252000000);
    EXPECT_EQ(tune_current_mhz(), 1253);
}

TEST_F(TuneTest, DemodulatorSignFlipsTheNcoWord)
{
    store("rx_swap", "true");
    tune_sdr(1252);
    fine_set(2000);
    EXPECT_EQ(demod_sign(), -1);
    // The word of +2 MHz subtracted from 2^32: 4294967296 - 159072863.
    EXPECT_EQ(reg_read(reg::NCO), 4135894433u); // -2 MHz

    // AM: +1 when swap XOR negate equals the LNB's "boven".
    tune_reset_for_test();
    tuner_reset_for_test();
    // This also drops rx_swap, so in the AM half swap XOR negate is false. The LNB's "boven" is
    // true, the two differ, and the sign is -1.
    cfg_reset_for_test();
    store("mod", "\"am\"");
    store("lnbs", R"([{"id":1,"naam":"up","lo":2400,"boven":true}])");
    store("lnb", "1");
    tune_sdr(1252);
    EXPECT_EQ(demod_sign(), -1);
    // The sign turns only the 1.5 MHz part; the 3.5 MHz is added unchanged, leaving +2 MHz.
    EXPECT_EQ(reg_read(reg::NCO), 159072863u); // -1.5 MHz + 3.5 MHz
}

// Each of the two options flips the sign, so both together cancel out.
TEST_F(TuneTest, AfcSignFollowsInversionLnbAndIqOptions)
{
    EXPECT_EQ(afc_sign(), 1);
    store("inv", "true");
    EXPECT_EQ(afc_sign(), -1);
    store("rx_negq", "true");
    EXPECT_EQ(afc_sign(), 1);
}

TEST_F(TuneTest, HoldOffStartsOnAnLoRetuneButNotOnAnNcoOnlyChange)
{
    tune_sdr(1252);
    int64_t after_tune = ms_holdoff_deadline();
    // The deadline was set during the tune, a little before this now_ms() call; the 100 ms allows
    // for the time in between.
    EXPECT_GE(after_tune, now_ms() + HOLDOFF_MS - 100);
    // With the deadline back at 0, a later non-zero value can only come from the calls below.
    ms_holdoff_clear();

    fine_set(2000); // 2 MHz: NCO only
    EXPECT_EQ(lo_text(), "1252000000");
    EXPECT_EQ(ms_holdoff_deadline(), 0);

    // The wanted frequency is still 1252 + 2 = 1254 MHz. At 8 MHz from this LO it is beyond the 6
    // MHz the NCO may bridge, so fine_apply has to move the LO, and that starts the hold-off.
    tune_state().lo_hz = 1246000000; // the driver moved the LO 8 MHz away
    fine_apply();
    EXPECT_EQ(lo_text(), "1254000000");
    EXPECT_NE(ms_holdoff_deadline(), 0);
}

TEST_F(TuneTest, HoldOffStaysOffWhileRorazAdodIsOff)
{
    store("ms", "false");
    tune_sdr(1252);
    EXPECT_EQ(ms_holdoff_deadline(), 0);
}

// The register holds 15625 / rate, rounded, with the rate first limited to 15 to 200: 50 gives
// 312.5, so 313. Without the limits, 14.9 would give 1049 and 500 would give 31.
TEST_F(TuneTest, StatusRateRegisterFromRate)
{
    const struct {
        double rate;
        uint32_t lines;
    } cases[] = {{10, 1042}, {14.9, 1042}, {15, 1042}, {50, 313}, {100, 156}, {200, 78}, {500, 78}, {201, 78}};
    for (auto c : cases) {
        cfg_set_num("rate", c.rate);
        status_rate_apply();
        EXPECT_EQ(reg_read(reg::STATUS_RATE), c.lines) << c.rate;
    }
}

// The distance counts from the previous tune: 1252 to 1256 is 4 MHz and too short, while 1256 to
// 1261 is exactly 5 MHz and enough. Counted from 1252 the second step would already be 9 MHz.
TEST_F(TuneTest, SeekFilterStartsOnlyForAJumpOfFiveMegahertzOrMore)
{
    store("find_auto", "true");
    LogCapture log;
    tune_sdr(1252); // first tune: distance 0
    EXPECT_FALSE(seek_filter_active());
    tune_sdr(1256);
    EXPECT_FALSE(seek_filter_active());
    tune_sdr(1261);
    EXPECT_TRUE(seek_filter_active());
    EXPECT_TRUE(log.contains("Seek filter: 18 MHz while tuning"));
    EXPECT_GE(seek_filter_deadline(), now_ms() + 1400);
    // The video path runs on "vang_bw" while it is active, from the main loop's next pass.
    video_flush();
    EXPECT_EQ((reg_read(reg::VIDEO) >> reg::VIDEO_FILTER_SHIFT) & 31, 10u);

    // A memory recall ends it.
    tune_memory(1280);
    EXPECT_FALSE(seek_filter_active());
    EXPECT_EQ(seek_filter_deadline(), 0);
    EXPECT_EQ(lo_text(), "1280000000");
}

TEST_F(TuneTest, SeekFilterNeedsFmAndAllThreeSwitches)
{
    // Gives the next tune a frequency to measure from. The jumps of 48 and 100 MHz that follow are
    // long enough, so only the switch, and then AM, can keep the filter off.
    tune_sdr(1252);
    tune_sdr(1300); // "find_auto" is off by default
    EXPECT_FALSE(seek_filter_active());
    store("find_auto", "true");
    store("mod", "\"am\"");
    tune_sdr(1400);
    EXPECT_FALSE(seek_filter_active());
}

TEST_F(TuneTest, StepStartsFromTheAfcCorrectedFrequencyRoundedTo100Khz)
{
    tune_sdr(1252);
    // Stands in for an AFC that has pulled the frequency 137 kHz up. The step rounds that to
    // 1252.1 MHz before adding 1, so the correction's odd kHz do not end up in the setting.
    tune_state().current_hz = 1252137000;
    afc_state().active = true;
    tune_step(1);
    EXPECT_DOUBLE_EQ(cfg_num("f"), 1253.1);
    EXPECT_EQ(lo_text(), "1253100000");

    afc_state().active = false; // without AFC the exact frequency is kept
    tune_state().current_hz = 1253137000;
    tune_step(-1);
    EXPECT_DOUBLE_EQ(cfg_num("f"), 1252.137);
}

TEST_F(TuneTest, StepBeforeAnyTuneAndInAmStartsFromTheSetting)
{
    // Nothing is tuned yet, so the step counts from the default setting of 1252 MHz.
    tune_step(2);
    EXPECT_EQ(cfg_num("f"), 1254);
    store("mod", "\"am\"");
    // Differs from the stored 1254 MHz to show which one counts: in AM the step gives 1254 - 4 =
    // 1250 and ignores the tuned frequency.
    tune_state().current_hz = 1254321000;
    tune_step(-4);
    EXPECT_EQ(cfg_num("f"), 1250);
}

TEST_F(TuneTest, AfcStartKeepsDirectionAndTakesTheTunedFrequency)
{
    tune_sdr(1252);
    // Values a fresh start would not have, so the checks can tell what afc_start keeps (the
    // direction) from what it clears (the sample count).
    afc_state().direction = -1;
    afc_state().samples = 7;
    afc_start();
    EXPECT_TRUE(afc_state().active);
    EXPECT_EQ(afc_state().direction, -1);
    EXPECT_EQ(afc_state().samples, 0);
    EXPECT_EQ(afc_state().ref_hz, 1252000000);
    // A new base switches it off and, because it ran, on again.
    tune_base(1260);
    EXPECT_TRUE(afc_state().active);
    EXPECT_EQ(afc_state().ref_hz, 1260000000);
}

TEST_F(TuneTest, AfcCorrectionGetter)
{
    tune_sdr(1252);
    tune_state().current_hz = 1252200000;
    EXPECT_DOUBLE_EQ(tune_afc_khz(), 200);
    // The tuned frequency is still 200 kHz off the base, but in AM the getter reports no
    // correction.
    store("mod", "\"am\"");
    EXPECT_EQ(tune_afc_khz(), 0);
}

TEST_F(TuneTest, GainModeAndManualGain)
{
    store("agc", "\"manual\"");
    store("gain", "55");
    gain_apply();
    EXPECT_EQ(attr("in_voltage0_gain_control_mode"), "manual");
    EXPECT_EQ(attr("in_voltage0_hardwaregain"), "55");

    store("agc", "\"fast_attack\"");
    gain_apply();
    EXPECT_EQ(attr("in_voltage0_gain_control_mode"), "fast_attack");
    EXPECT_EQ(attr("in_voltage0_hardwaregain"), "55");
}

TEST_F(TuneTest, AmTakesOverTheGainFromTheDriversReadBack)
{
    store("mod", "\"am\"");
    gain_apply(); // the simulated driver reports "42.000000 dB"
    EXPECT_EQ(attr("in_voltage0_gain_control_mode"), "manual");
    EXPECT_EQ(attr("in_voltage0_hardwaregain"), "42");
    EXPECT_EQ(tune_state().am_gain_db, 42);

    // Drops the AM gain remembered from the first read, so the next gain_apply reads the driver
    // again. The "mod" setting stays AM. An empty read-back then falls back to 40 dB.
    tune_reset_for_test();

    tuner_reset_for_test();
    write_file(fake.file("in_voltage0_hardwaregain"), "");
    gain_apply();
    EXPECT_EQ(attr("in_voltage0_hardwaregain"), "40");
}

TEST_F(TuneTest, WithoutTheBankOnlyTheTransceiverIsTuned)
{
    bank_set_present(false);
    tune_sdr(1280);
    EXPECT_EQ(lo_text(), "1280000000");
    EXPECT_EQ(reg_read(reg::NCO), 0u);
    fine_set(2000);
    EXPECT_EQ(reg_read(reg::NCO), 0u);
    // The tuning state still includes the 2 MHz fine offset, although without the bank no NCO word
    // is written for it.
    EXPECT_EQ(tune_state().current_hz, 1282000000);
}

} // namespace
