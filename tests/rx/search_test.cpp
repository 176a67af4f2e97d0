#include "rx/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/clock.h"
#include "hw/board_sim.h"
#include "hw/regmap.h"
#include "picture/iq_spectrum.h"
#include "rx/supervisor.h"
#include "rx_fixture.h"

namespace {

// The simulated board and the search step, driven 1 ms at a time on a test clock.
class SearchTest : public RxTest {
protected:
    void SetUp() override
    {
        RxTest::SetUp();
        receiver_apply_all();
        t = now_ms();
    }

    // Runs the board and the search until the search ends; false when it outlasts limit_ms.
    bool run_search(int64_t limit_ms, bool with_board = true)
    {
        for (int64_t end = t + limit_ms; t < end; t++) {
            if (with_board)
                board_sim_tick(t);
            search_step(t);
            am_search_step(t);
            if (!tuner_searching())
                return true;
        }
        return false;
    }

    void start_at(double mhz)
    {
        tune_sdr(mhz);
        for (int i = 0; i < 40; i++)
            board_sim_tick(t += 1);
        logs.clear();
    }

    LogCapture logs;
    int64_t t = 0;
};

struct SeekCase {
    double from_mhz;
    int direction;
    double ends_mhz;    // "f" afterwards
    double within_mhz;
    const char* notice;
};

// The three simulated stations sit at 1252, 1280 and 2330 MHz (the last one weak).
const SeekCase SEEKS[] = {
    {1240, +1, 1252, 0.05, "station found at 1.252,000 MHz"},
    {1290, -1, 1280, 0.05, "station found at 1.280,000 MHz"},
    {1252, +1, 1280, 0.05, "station found at 1.280,000 MHz"},
    {2300, +1, 2330, 0.05, "station found at 2.330,000 MHz"},
    {2340, +1, 2340, 0, "nothing found (limit 3.801 MHz, going back)"},
    {1240, -1, 1240, 0, "nothing found (limit 324 MHz, going back)"},
    // 3.5 MHz below the limit: the first point, 5.5 MHz up, is already beyond it.
    {3796.5, +1, 3796.5, 0, "nothing found (limit 3.802 MHz, going back)"},
};

TEST_F(SearchTest, SeekEndsOnTheNextStationOrAtTheLimitWithItsNotice)
{
    for (const SeekCase& c : SEEKS) {
        SCOPED_TRACE(testing::Message() << c.from_mhz << " dir " << c.direction);
        search_reset_for_test();
        start_at(c.from_mhz);
        search_start(c.direction);
        EXPECT_TRUE(tuner_searching());
        ASSERT_TRUE(run_search(200000));
        EXPECT_TRUE(logs.contains(c.notice)) << search_text();
        EXPECT_NEAR(cfg_num("f"), c.ends_mhz, c.within_mhz + 1e-9);
        EXPECT_NEAR(double(tuned_hz()) / 1e6, c.ends_mhz, c.within_mhz + 1e-6);
        // The seek ran at 156 lines per status set; the configured rate is back.
        EXPECT_EQ(reg_read(reg::STATUS_RATE), 313u);
        EXPECT_FALSE(seek_filter_active());
    }
}

TEST_F(SearchTest, SeekTextNamesTheRfDirectionThroughAnInvertingLnb)
{
    store("lnbs", R"([{"id": 1, "naam": "hoog", "lo": 10000, "boven": true}])");
    store("lnb", "1");
    start_at(1240);
    search_start(+1); // SDR up is RF down behind this LNB
    EXPECT_EQ(search_text(), "seeking down");
    search_stop();
    EXPECT_TRUE(logs.contains("search stopped"));
}

struct FindCase {
    double from_mhz;
    double fine_khz;
    bool afc;
    double f_after; // "f" after the find
};

TEST_F(SearchTest, FindLocksAndMovesTheFrequencyToTheStationLessTheFineOffset)
{
    const FindCase cases[] = {
        {1250, 0, false, 1251.9},
        {1250, 30, false, 1251.905},
        {1250, 30, true, 1251.9}, // with AFC the result is rounded to 100 kHz
        {1283, 0, false, 1279.9}, // black at round(-3.1 x 40) x 25 kHz
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from_mhz << " fine " << c.fine_khz << " afc " << c.afc);
        search_reset_for_test();
        store("fijn", std::to_string(c.fine_khz).c_str());
        store("afc", c.afc ? "true" : "false");
        afc_state().active = false;
        start_at(c.from_mhz);
        if (c.afc)
            afc_start();
        search_start(0);
        EXPECT_FALSE(afc_state().active);
        ASSERT_TRUE(run_search(20000));
        EXPECT_TRUE(logs.contains("station found, H and V locked: sync tip ")) << search_text();
        EXPECT_NEAR(cfg_num("f"), c.f_after, 1e-6);
        EXPECT_EQ(afc_state().active, c.afc);
        EXPECT_EQ(search_remembered_sign(), 1);
    }
}

TEST_F(SearchTest, FindReportsTheSearcherFieldsOfItsResult)
{
    start_at(1250);
    search_start(0);
    ASSERT_TRUE(run_search(20000));
    // n = 2 MHz: sync tip at round(1.1 x 40) x 25 kHz, black at round(1.9 x 40) x 25 kHz.
    EXPECT_TRUE(logs.contains("station found, H and V locked: sync tip 1100 kHz, black 1900 kHz, quality 12/15"))
        << search_text();
    EXPECT_TRUE(logs.contains("vind: station found, H and V locked"));
}

TEST_F(SearchTest, FindFarFromEveryStationFindsNothingAndStaysPut)
{
    start_at(1500);
    search_start(0);
    ASSERT_TRUE(run_search(20000));
    EXPECT_TRUE(logs.contains("nothing found"));
    EXPECT_DOUBLE_EQ(cfg_num("f"), 1500);
    EXPECT_EQ(tuned_hz(), 1500000000);
}

TEST_F(SearchTest, FindGivesUpWhenTheSearcherStaysBusy)
{
    start_at(1250);
    search_start(0);
    int64_t begin = t;
    ASSERT_TRUE(run_search(30000, false)); // no simulation step: the busy bit never clears
    EXPECT_TRUE(logs.contains("error: the searcher does not respond"));
    EXPECT_NEAR(double(t - begin), 100 + 81 * 250, 300); // 81 polls, 250 ms apart
}

TEST_F(SearchTest, FindThatLocksOnlyMirroredFlipsAndRemembersTheSign)
{
    start_at(1250);
    search_start(0);
    // Let the strobe happen, then answer for the searcher with the offsets mirrored.
    while (!(reg_read(reg::ST_SEARCH) & reg::ST_SEARCH_BUSY)) {
        board_sim_tick(t);
        search_step(t++);
    }
    auto pos = [](int units) { return uint32_t(units) & 0x3FF; };
    reg_write(reg::ST_SEARCH, 0x63000000u | pos(-44) << 10 | pos(-76));
    ASSERT_TRUE(run_search(20000));
    EXPECT_TRUE(logs.contains("station found, H and V locked: sync tip -1100 kHz, black -1900 kHz")) << search_text();
    EXPECT_EQ(search_remembered_sign(), -1);
    EXPECT_NEAR(cfg_num("f"), 1251.9, 1e-6);
}

TEST_F(SearchTest, StopEndsARunningSearchAndNothingElseWithoutOne)
{
    start_at(1250);
    seek_filter_set_active(true);
    seek_filter_set_deadline(t + 1000);
    search_stop();
    EXPECT_FALSE(seek_filter_active());
    EXPECT_EQ(seek_filter_deadline(), 0);
    EXPECT_TRUE(logs.lines().empty());

    search_start(0);
    for (int i = 0; i < 500; i++)
        search_step(t++);
    search_stop();
    EXPECT_FALSE(tuner_searching());
    EXPECT_TRUE(logs.contains("search stopped"));
    EXPECT_DOUBLE_EQ(cfg_num("f"), 1250);
}

TEST_F(SearchTest, HandTuneEndsAnAutomaticFindButNotAUserSeek)
{
    start_at(1250);
    search_start(0);
    search_set_automatic();
    tune_sdr(1260);
    EXPECT_FALSE(tuner_searching());
    EXPECT_TRUE(logs.contains("search stopped: tuned by hand"));
    EXPECT_DOUBLE_EQ(cfg_num("f"), 1260);

    search_start(+1);
    tune_sdr(1270);
    EXPECT_TRUE(tuner_searching());
}

TEST_F(SearchTest, TheTunerIsHeldByTheRunningSearchAndBackInHandAfterwards)
{
    struct Case {
        int direction;
        TunerHolder holder;
    };
    for (const Case& c : {Case{+1, TunerHolder::Seek}, Case{-1, TunerHolder::Seek}, Case{0, TunerHolder::Find}}) {
        SCOPED_TRACE(c.direction);
        start_at(1240);
        EXPECT_EQ(tuner_holder(), TunerHolder::Hand);
        search_start(c.direction);
        EXPECT_EQ(tuner_holder(), c.holder);
        EXPECT_FALSE(tuner_lent_to_tracking());
        search_stop();
        EXPECT_EQ(tuner_holder(), TunerHolder::Hand);
        search_start(c.direction);
        ASSERT_TRUE(run_search(200000));
        EXPECT_EQ(tuner_holder(), TunerHolder::Hand);
    }
}

TEST_F(SearchTest, WithoutTheBankNothingSearches)
{
    bank_set_present(false);
    search_start(1);
    EXPECT_FALSE(tuner_searching());
    EXPECT_TRUE(logs.contains("No register bank: cannot search"));
}

// One IF job over noise, with an optional AM vision carrier at tone_hz from the LO, posted at t.
void post_spectrum(int64_t at_ms, double tone_hz)
{
    std::vector<int16_t> s(2 * SPEC_CAPTURE_SAMPLES);
    uint32_t r = 12345;
    for (int i = 0; i < SPEC_CAPTURE_SAMPLES; i++) {
        double ph = 2 * M_PI * tone_hz * i / 54e6;
        double a = tone_hz != 0 ? 1500 : 0;
        r = r * 1103515245 + 12345;
        s[2 * i] = int16_t(a * std::cos(ph) + int(r >> 24) - 128);
        r = r * 1103515245 + 12345;
        s[2 * i + 1] = int16_t(a * std::sin(ph) + int(r >> 24) - 128);
    }
    SpecJob job;
    job.kind = SPEC_IF;
    job.am = true;
    job.video_bw_hz = 0;
    job.posted_ms = at_ms;
    std::vector<uint8_t> msg(SPEC_MSG_BYTES);
    spectrum_if_job(job, s.data(), SPEC_CAPTURE_SAMPLES, msg.data());
}

TEST_F(SearchTest, AmRefusesAFindAndEndsASeekWithoutSpectra)
{
    change("mod", R"("am")");
    start_at(1000);
    search_start(0);
    EXPECT_FALSE(tuner_searching());
    EXPECT_TRUE(logs.contains("AM: tune to the vision carrier, the PLL finds it within 150 kHz"));

    t = now_ms();
    search_start(1);
    ASSERT_TRUE(tuner_searching());
    ASSERT_TRUE(run_search(5000));
    EXPECT_TRUE(logs.contains("AM search: no spectrum"));
}

TEST_F(SearchTest, AmSeekWithoutPeaksStepsAtLeast2MhzAndGivesUpAfter40Steps)
{
    change("mod", R"("am")");
    start_at(1000);
    search_start(1);
    t = now_ms(); // spectra come after the seek's start time
    // The start is taken before the first step: on a slow machine the first spectrum is
    // already past the start time and the first pass steps at once.
    std::vector<double> tuned{cfg_num("f")};
    for (int64_t end = t + 60000; t < end && tuner_searching(); t += 10) {
        post_spectrum(t, 0);
        am_search_step(t);
        if (cfg_num("f") != tuned.back())
            tuned.push_back(cfg_num("f"));
    }
    EXPECT_FALSE(tuner_searching());
    EXPECT_TRUE(logs.contains("AM search: no carrier found, back to 1.000,000 MHz"));
    ASSERT_EQ(tuned.size(), 42u); // the start, 40 steps, and back
    for (size_t i = 1; i + 1 < tuned.size(); i++)
        EXPECT_GE(tuned[i] - tuned[i - 1], 2.0);
    EXPECT_DOUBLE_EQ(tuned.back(), 1000);
}

TEST_F(SearchTest, AmSeekTunesToACarrierAndEndsWhenThePllLocks)
{
    change("mod", R"("am")");
    start_at(1000);
    search_start(1);
    t = now_ms(); // spectra come after the seek's start time
    post_spectrum(t + 1, 3e6);
    for (int i = 0; i < 100 && cfg_num("f") == 1000; i++)
        am_search_step(t += 10);
    EXPECT_NEAR(cfg_num("f"), 1003, 0.03);
    EXPECT_TRUE(tuner_searching());
    reg_write(reg::ST_AM_PLL, 1u << 31);
    ASSERT_TRUE(run_search(1000, false));
    EXPECT_TRUE(logs.contains("AM carrier found at 1.003,"));
}

// Which spectrum peak the AM seek takes: the nearest beyond the edge in the seek direction,
// never a sound carrier 5.3 .. 6.7 MHz above a stronger peak, and seeking down only one
// whose sound carrier would still lie in the examined band.
TEST_F(SearchTest, AmSeekTakesTheNearestVisionCarrierAndSkipsSoundCarriers)
{
    struct Tone {
        double hz, amplitude;
    };
    struct Case {
        int direction;
        std::vector<Tone> tones;
        double target_offset_mhz; // NAN: no peak qualifies, the seek moves on
    };
    const Case cases[] = {
        {+1, {{1e6, 1500}}, 1.0},
        {+1, {{3e6, 1500}, {1e6, 1500}}, 1.0},
        {+1, {{-5e6, 1500}, {1e6, 400}}, NAN}, // 6 MHz above a stronger carrier: its sound
        {+1, {{-5e6, 400}, {1e6, 1500}}, 1.0},
        {+1, {{0.3e6, 1500}}, NAN},            // not beyond the first edge (400 kHz)
        {-1, {{-0.6e6, 1500}}, -0.6},
        {-1, {{-3e6, 1500}}, NAN},             // its sound carrier would lie below the band
    };
    change("mod", R"("am")");
    for (const Case& c : cases) {
        start_at(1000);
        search_start(c.direction);
        ASSERT_TRUE(tuner_searching());
        // The seek took its start time from the clock; the spectrum must come after it.
        t = now_ms();
        std::vector<int16_t> s(2 * SPEC_CAPTURE_SAMPLES);
        uint32_t r = 12345;
        for (int i = 0; i < SPEC_CAPTURE_SAMPLES; i++) {
            double re = 0, im = 0;
            for (const Tone& tone : c.tones) {
                double ph = 2 * M_PI * tone.hz * i / 54e6;
                re += tone.amplitude * std::cos(ph);
                im += tone.amplitude * std::sin(ph);
            }
            r = r * 1103515245 + 12345;
            s[2 * i] = int16_t(re + int(r >> 24) - 128);
            r = r * 1103515245 + 12345;
            s[2 * i + 1] = int16_t(im + int(r >> 24) - 128);
        }
        SpecJob job;
        job.kind = SPEC_IF;
        job.am = true;
        job.video_bw_hz = 0;
        job.posted_ms = t + 1;
        std::vector<uint8_t> msg(SPEC_MSG_BYTES);
        spectrum_if_job(job, s.data(), SPEC_CAPTURE_SAMPLES, msg.data());
        for (int i = 0; i < 10 && cfg_num("f") == 1000; i++)
            am_search_step(t += 10);
        double moved = cfg_num("f") - 1000;
        std::string text = search_text();
        if (std::isnan(c.target_offset_mhz)) {
            EXPECT_GE(moved * c.direction, 2.0) << text;
            EXPECT_EQ(text.find("carrier"), std::string::npos) << text;
        } else {
            EXPECT_NEAR(moved, c.target_offset_mhz, 0.03) << text;
            EXPECT_NE(text.find("carrier at"), std::string::npos) << text;
        }
        search_stop();
    }
}

TEST_F(SearchTest, ModulationChangeLeavesNoSearchRunning)
{
    start_at(1240);
    search_start(1);
    change("mod", R"("am")");
    EXPECT_FALSE(tuner_searching());
    EXPECT_EQ(reg_read(reg::STATUS_RATE), 313u);
}

} // namespace
