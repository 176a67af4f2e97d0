// The weak-signal search on the in-memory bank, with a stand-in for the regulator's
// statistics and score: the coarse list, and how a sweep ends.
#include "rx/weak_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/cfg.h"
#include "hw/regmap.h"
#include "rx_fixture.h"

namespace {

double quality = 0;
// Global, like quality, because the captureless callbacks read both at call time. A test can
// therefore change them after SetUp, even in mid-sweep.
std::function<double(double)> score_at; // score by "fijn"

class WeakSearchTest : public RxTest {
protected:
    void SetUp() override
    {
        RxTest::SetUp();
        change("afc", "false");
        change("find_auto", "true");
        reg_write(reg::ST_LOCK, 3u << 14); // the FPGA reports filter code 24, 4 MHz
        quality = 0;
        score_at = [](double) { return 1.0; };
        // The search sees a lock through the first callback and sync strength through the last.
        // The score follows the current "fijn", so moving Fine is what changes it.
        weak_search_set_regulator_for_test({[](double* q) {
                                                *q = quality;
                                                return true;
                                            },
                                            [](bool) {}, [] {}, [] { return score_at(cfg_num("fijn")); }});
        t = 1000000;
    }
    // Steps every 50 ms until cond holds or ms have passed.
    bool run_until(int64_t ms, const std::function<bool()>& cond)
    {
        // Simulated time carries on from call to call. When cond holds, t is not advanced, so the
        // next call steps the same moment again.
        for (int64_t end = t + ms; t < end; t += 50) {
            weak_search_step(t);
            if (cond())
                return true;
        }
        return false;
    }
    LogCapture log;
    int64_t t = 0;
};

TEST_F(WeakSearchTest, coarseListStartsAtTheStartFineTowardTheNearerEnd)
{
    struct Case {
        const char* fijn;
        int count;
        double first[3];
        double last;
    };
    const Case cases[] = {
        {"0", 61, {0, -100, -200}, 2000},          // both ends equally far: the lower first
        {"1950", 40, {1950, 1850, 1750}, -1950},   // -2050 is out of range: +-1950, upper first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fijn);
        weak_search_reset_for_test();
        // Runs again for each row to restore settings, callbacks and clock. The log and the
        // search's own state need their separate resets, or an old "slowly sweeping" line would
        // satisfy the wait at once.
        SetUp();
        log.clear();
        store("fijn", c.fijn);
        ASSERT_TRUE(run_until(10000, [&] { return log.contains("slowly sweeping"); }));
        double list[200];
        ASSERT_EQ(weak_search_list(list, 200), c.count);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(list[i], c.first[i]) << i;
        EXPECT_EQ(list[c.count - 1], c.last);
        // From 0 the list goes down to -2000 in 21 entries, then from -1900 up to 2000 in 40 more,
        // passing the middle twice: 61. From 1950 one downward run of 40 covers the range.
        if (c.count == 61) {
            EXPECT_EQ(list[20], -2000);
            EXPECT_EQ(list[21], -1900);
        }
    }
}

TEST_F(WeakSearchTest, aSweepEndsOnItsEvidence)
{
    struct Case {
        const char* name;
        std::function<double(double)> score;
        bool lock_at_1s;
        const char* notice;
        double fine_after;
    };
    // The peak lies between coarse points: 600 scores about 10.4 and 700 about 4.1, so reporting
    // 625 takes a finer pass. Its notice stops at "(z " to leave the measured value open.
    const Case cases[] = {
        {"flat", [](double) { return 3.0; }, false,
         "Weak-signal search: no sync found (best 3.0, noise floor 3.0), Fine back to 0 kHz, again in 30 s", 0},
        {"peak", [](double f) { return 2 + 10 * std::exp(-std::pow((f - 625) / 60, 2)); }, false,
         "Weak-signal search: sync found at Fine 625 kHz (z ", 625},
        {"lock", [](double) { return 1.0; }, true, "Weak-signal search: lock found, Fine stays here", NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        weak_search_reset_for_test();
        SetUp();
        log.clear();
        store("fijn", "0");
        score_at = c.score;
        ASSERT_TRUE(run_until(10000, [&] { return log.contains("slowly sweeping"); }));
        if (c.lock_at_1s) {
            // The condition never holds, so this just runs 20 steps of the sweep before the lock
            // appears.
            run_until(1000, [] { return false; });
            quality = 1;
        }
        ASSERT_TRUE(run_until(200000, [&] { return log.contains(c.notice); })) << c.notice;
        double f = cfg_num("fijn");
        // NAN marks a row whose end position depends on timing; comparing with it directly would
        // always fail.
        if (std::isnan(c.fine_after))
            EXPECT_NE(f, 0); // it stays where the sweep was
        else
            EXPECT_EQ(f, c.fine_after);
    }
}

} // namespace
