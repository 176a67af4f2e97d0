// The spectrum scheduler's timing and the analysis thread against the simulated board
// (the thread part is what the TSan build checks for races with the main loop).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "hw/regmap.h"
#include "picture/iq_spectrum.h"
#include "rx/rx_fixture.h"
#include "support/test_support.h"

namespace {

struct Posted {
    int64_t at;
    SpecDecision d;
};

class SpecSchedTest : public RxTest {
protected:
    void SetUp() override
    {
        RxTest::SetUp();
        spectrum_reset_for_test();
        selection = 0;
        rtsp = false;
    }
    void TearDown() override
    {
        spectrum_reset_for_test();
        RxTest::TearDown();
    }

    // Every decision from `from` to `to` in steps of step ms, as if each job finished at once.
    std::vector<Posted> decide(int64_t from, int64_t to, int64_t step, bool keep_requesting = false)
    {
        std::vector<Posted> out;
        for (int64_t t = from; t <= to; t += step) {
            if (keep_requesting)
                spectrum_rest_get(t, nullptr);
            SpecDecision d = spectrum_decide(t);
            if (d.run)
                out.push_back({t, d});
        }
        return out;
    }
    static std::vector<int64_t> times_of(const std::vector<Posted>& runs, int kind, bool no_publish)
    {
        std::vector<int64_t> t;
        for (const Posted& r : runs)
            if (r.d.kind == kind && r.d.no_publish == no_publish)
                t.push_back(r.at);
        return t;
    }
    static void expect_spacing(const std::vector<int64_t>& t, int64_t lo, int64_t hi, const char* what)
    {
        ASSERT_GE(t.size(), 2u) << what;
        for (size_t i = 1; i < t.size(); i++) {
            EXPECT_GE(t[i] - t[i - 1], lo) << what << " at " << t[i];
            EXPECT_LE(t[i] - t[i - 1], hi) << what << " at " << t[i];
        }
    }

    static int selection;
    static bool rtsp;
    static int scope_selection(int64_t, int* line)
    {
        *line = 5;
        return selection;
    }
    static bool rtsp_playing() { return rtsp; }
    void use_peers()
    {
        SpecPeers p;
        p.scope_selection = scope_selection;
        p.rtsp_playing = rtsp_playing;
        spectrum_set_peers(p);
    }
};
int SpecSchedTest::selection = 0;
bool SpecSchedTest::rtsp = false;

TEST_F(SpecSchedTest, NobodyWatchingRunsOnlyTheMeasurementJobEvery500Ms)
{
    cfg_set_bool("spec", false);
    auto runs = decide(1000, 3000, 10);
    ASSERT_EQ(runs.size(), times_of(runs, SPEC_IF, true).size()); // nothing published
    EXPECT_EQ(times_of(runs, SPEC_IF, true), (std::vector<int64_t>{1000, 1500, 2000, 2500, 3000}));
}

TEST_F(SpecSchedTest, SpectrumWantedGivesAnIfSpectrumEvery125Ms)
{
    auto runs = decide(1000, 3000, 5, true);
    EXPECT_TRUE(times_of(runs, SPEC_IF, true).empty());
    EXPECT_TRUE(times_of(runs, SPEC_BB, false).empty());
    expect_spacing(times_of(runs, SPEC_IF, false), 125, 125, "IF");
}

TEST_F(SpecSchedTest, BasebandWantedAlternatesWithTheMeasurementJob)
{
    struct Case {
        bool rtsp;
        int64_t bb_ms;
    };
    for (Case c : {Case{false, 125}, Case{true, 250}}) {
        spectrum_reset_for_test();
        cfg_set_str("spec_src", "bb");
        use_peers();
        rtsp = c.rtsp;
        auto runs = decide(1000, 5000, 5, true);
        EXPECT_TRUE(times_of(runs, SPEC_IF, false).empty());
        // A measurement job that falls due delays the baseband job by one tick.
        expect_spacing(times_of(runs, SPEC_BB, false), c.bb_ms, c.bb_ms + 5, "baseband");
        expect_spacing(times_of(runs, SPEC_IF, true), 500, 505, "measurement");
    }
}

TEST_F(SpecSchedTest, ScopeSelectionAddsWaveformJobsBetweenMeasurements)
{
    cfg_set_bool("spec", false);
    use_peers();
    selection = 1;
    auto runs = decide(1000, 3000, 1);
    expect_spacing(times_of(runs, SPEC_IF, true), 500, 500, "measurement");
    expect_spacing(times_of(runs, SPEC_WAVEFORM, false), 37, 38, "waveform");
}

TEST_F(SpecSchedTest, VectorModeSlowsEverythingDown)
{
    cfg_set_bool("spec", false);
    use_peers();
    selection = 2;
    auto runs = decide(1000, 9000, 1);
    expect_spacing(times_of(runs, SPEC_IF, true), 2000, 2000, "measurement");
    expect_spacing(times_of(runs, SPEC_VECTOR, false), 330, 331, "vectorscope");
    EXPECT_TRUE(times_of(runs, SPEC_WAVEFORM, false).empty());
}

TEST_F(SpecSchedTest, RestRequestKeepsTheSpectrumWantedFor3000Ms)
{
    cfg_set_bool("spec", false);
    EXPECT_FALSE(spectrum_wanted_elsewhere(1000));
    EXPECT_EQ(spectrum_rest_get(1000, nullptr), 503);
    EXPECT_TRUE(spectrum_wanted_elsewhere(4000));
    EXPECT_FALSE(spectrum_wanted_elsewhere(4001));
}

// ---- the analysis thread on the simulated board ----

std::vector<std::vector<uint8_t>> fed; // messages handed to the renderer, main thread
void feed(const uint8_t* m, size_t n) { fed.emplace_back(m, m + n); }

class SpecThreadTest : public SpecSchedTest {
protected:
    void SetUp() override
    {
        SpecSchedTest::SetUp();
        fed.clear();
        SpecPeers p;
        p.renderer_feed = feed;
        spectrum_set_peers(p);
    }
    // Drives the main-loop step as the daemon does, reading the measurements in between
    // like the status message and the supervisor do.
    bool tick_until(const std::function<bool()>& done, int ms)
    {
        int64_t end = now_ms() + ms;
        while (now_ms() < end) {
            int64_t now = now_ms();
            spectrum_rest_get(now, nullptr);
            spectrum_tick(now);
            (void)measure_cn27(now);
            (void)measure_level_dbuv(now);
            (void)measure_am_peaks();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    static int kinds(int kind)
    {
        int n = 0;
        for (auto& m : fed)
            n += m.size() == SPEC_MSG_BYTES && m[4] == kind;
        return n;
    }
};

TEST_F(SpecThreadTest, IfSpectraOfTheSimulatedCarrierReachThePublisher)
{
    EXPECT_EQ(spectrum_rest_get(now_ms(), nullptr), 503); // nothing captured yet
    ASSERT_TRUE(tick_until([] { return kinds(SPEC_IF) >= 3; }, 5000));
    JsonPtr j;
    EXPECT_EQ(spectrum_rest_get(now_ms(), &j), 200);
    ASSERT_TRUE(j);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j.get(), "kind")->valuestring, "if");

    // The simulated FM carrier sits on the LO and swings from -3.8 to +4.2 MHz: the
    // strongest value lies within 5 MHz of the centre, and far out is only noise.
    const std::vector<uint8_t>& m = fed.back();
    EXPECT_EQ(std::string(m.begin(), m.begin() + 3), "ORB");
    EXPECT_EQ(m[3], 3);
    int best = 0;
    for (int i = 1; i < SPEC_VALUES; i++)
        if (m[32 + size_t(i)] > m[32 + size_t(best)])
            best = i;
    double best_hz = -27e6 + best * 52734.375;
    EXPECT_LT(std::fabs(best_hz), 5e6);
    EXPECT_GT(m[32 + size_t(best)], m[32 + 512 + 380] + 20); // 20 MHz up: 10 dB lower at least
    EXPECT_EQ(reg_read(reg::SCOPE), 0u);
}

TEST_F(SpecThreadTest, BasebandSpectraRunBesideTheMeasurements)
{
    cfg_set_str("spec_src", "bb");
    ASSERT_TRUE(tick_until([] { return kinds(SPEC_BB) >= 3; }, 5000));
    EXPECT_EQ(kinds(SPEC_IF), 0);
    // The measurement jobs ran on the way: the channel level is known.
    EXPECT_FALSE(std::isnan(measure_level_dbuv(now_ms())));
}

TEST_F(SpecThreadTest, HeatProtectionStopsTheEngine)
{
    SpecPeers p;
    p.renderer_feed = feed;
    p.heat_holds = [] { return true; };
    spectrum_set_peers(p);
    EXPECT_FALSE(tick_until([] { return !fed.empty(); }, 300));
}

} // namespace

// SIGTERM must reach the main thread: a worker that takes it while asleep on its condition
// variable leaves the stop flag unset and the daemon running.
TEST_F(SpecThreadTest, TheAnalysisThreadLeavesTheStopSignalsToTheMainThread)
{
    ASSERT_TRUE(tick_until([] { return !fed.empty(); }, 5000)); // the engine runs
    const uint64_t stop_bits = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    int workers = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(getpid()))
            continue;
        std::string status = read_file(task.path().string() + "/status");
        size_t at = status.find("SigBlk:");
        ASSERT_NE(at, std::string::npos);
        uint64_t blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        // The sanitizer's own helper thread blocks everything, so this holds for it too.
        EXPECT_EQ(blocked & stop_bits, stop_bits) << task.path();
        workers++;
    }
    EXPECT_GE(workers, 1);
}
