// The RorazAdod regulator: its arithmetic as tables, and the real thread on the in-memory
// bank fed by a synthetic line signal through the measurement FIFO.
#include "rx/regulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "rx/regulator_core.h"
#include "support/board_fixture.h"

namespace {

TEST(MsCore, zScoreAndInterpolation)
{
    struct Z {
        double h, m, d, want;
    };
    const Z zs[] = {
        {4000, 0, 163408, 20.0},      // deviation term: 163408 x 1.2533 / 1024 = 200
        {1000, 1024 * 500, 0, 50.0},  // no deviation: 2 % of the height above the mean
        {0, 0, 0, 0.0},               // nothing at all: the floor keeps it finite
        {-300, 0, 81704, -3.0},
    };
    for (const Z& z : zs)
        EXPECT_NEAR(ms_zscore(z.h, z.m, z.d), z.want, 0.01) << z.h;
    struct I {
        double n, c, want;
    };
    const I is[] = {{1000, -7700, 1.0}, {-500, -7700, -0.5}, {1e6, -1, 4.0}, {-1e6, -1, -4.0},
                    {1000, 0, 0.0},     {1000, 50, 0.0}};
    for (const I& i : is)
        EXPECT_NEAR(ms_interp(i.n, i.c), i.want, 1e-9) << i.n << " " << i.c;
}

TEST(MsCore, qualityCurveOffsetsAndRegisterWords)
{
    const double q[][2] = {{0.5, 0}, {1, 0}, {2.5, 0.22}, {3, 0.265}, {9.5, 0.93}, {13, 0.97}, {17.5, 1}, {40, 1}};
    for (auto& c : q)
        EXPECT_NEAR(ms_quality_curve(c[0]), c[1], 1e-9) << c[0];
    const double r[][2] = {{0, 0}, {0.125, 32}, {-0.875, -224}, {1.9961, 511}, {3, 511}, {-2, -512}, {-5, -512}};
    for (auto& c : r)
        EXPECT_EQ(ms_rate_offset(c[0]), int(c[1])) << c[0];
    // Phase just below a line: rounds up to the wrap and must read 0, never 1728 x 2^21.
    const double ph[][2] = {{0, 0}, {1, 2097152}, {1727.9999999, 0}, {1728.25, 524288}, {-0.5, 3622830080.0}};
    for (auto& c : ph) {
        EXPECT_EQ(ms_phase_word(c[0]), uint32_t(c[1])) << c[0];
        EXPECT_LT(ms_phase_word(c[0]), 3623878656u);
    }
    EXPECT_EQ(ms_rate_word(0.5), 0x20000000u);
    EXPECT_EQ(ms_rate_word(-1), 0xC0000000u);
    MsTest t;
    t.length = 1024;
    t.offset = -3;
    EXPECT_EQ(ms_test_word(t, true), 0x80000000u | 1024u << 10 | 0x3FDu);
}

TEST(MsCore, gatedAndUngatedUpdates)
{
    struct Case {
        double y, var;
        bool gated, applied;
        double phase_after, nis_after;
    };
    // P = diag(4, 0): S = 4 + var; the gate refuses y^2 > 9 S.
    const Case cases[] = {
        {2, 4, true, true, 101, 0},           // K0 = 0.5
        {9, 5, true, false, 100, 0},          // 81 > 81? no: 9 x 9 = 81 = 9 S is kept
        {9.5, 5, true, false, 100, 0},
        {9.5, 5, false, true, 100 + 9.5 * 4 / 9, 9.5 / 3 / 32},
    };
    for (const Case& c : cases) {
        MsCore s;
        s.phase = 100;
        s.p[0][0] = 4;
        double dphi = 0, dr = 0;
        bool ok = ms_kalman_update(s, c.y, 0, c.var, c.gated, dphi, dr);
        if (c.y == 9) {
            EXPECT_TRUE(ok);
            continue;
        }
        EXPECT_EQ(ok, c.applied) << c.y;
        EXPECT_NEAR(s.phase, c.phase_after, 1e-9) << c.y;
        EXPECT_NEAR(s.nis_avg, c.nis_after, 1e-9) << c.y;
        if (ok) { // Joseph form: P00 = (1-K)^2 4 + K^2 var = 4 var / (4 + var)
            EXPECT_NEAR(s.p[0][0], 4 * c.var / (4 + c.var), 1e-9);
        }
    }
    // Corrections already made in this record are taken off the next innovation.
    MsCore s;
    s.p[0][0] = 4;
    double dphi = 1.5, dr = 0;
    ms_kalman_update(s, 2, 0, 4, false, dphi, dr);
    EXPECT_NEAR(s.phase, 0.25, 1e-9);
}

TEST(MsCore, sweepRoundsInTheirOrder)
{
    MsCore s;
    ms_core_init(s);
    // The queue: the 64-line normal test at rate 0, then the first coarse test.
    ASSERT_EQ(s.nqueue, 2);
    EXPECT_EQ(s.queue[0].kind, MsTestKind::Normal);
    EXPECT_EQ(s.newest.kind, MsTestKind::Sweep);
    EXPECT_EQ(s.newest.rate, 0);
    EXPECT_EQ(s.refill, 1u);
    const double coarse[] = {-0.125, 0.125, -0.25, 0.25, -0.375, 0.375, -0.5, 0.5, -0.625, 0.625, -0.75, 0.75, -0.875, 0.875};
    ASSERT_EQ(s.ncand, 14);
    for (int i = 0; i < 14; i++) {
        EXPECT_EQ(s.cand[i].rate, coarse[i]) << i;
        EXPECT_EQ(s.cand[i].length, 64);
    }
    // Coarse long, around a reference rate between two steps: equal distances, lower first.
    s.ref_rate = 0.0625;
    s.npairs = 5;
    ms_sweep_refill(s);
    EXPECT_EQ(s.npairs, 0);
    EXPECT_EQ(s.cand[0].rate, 0);
    EXPECT_EQ(s.cand[1].rate, 0.125);
    EXPECT_EQ(s.cand[2].rate, -0.125);
    EXPECT_EQ(s.cand[0].length, 256);
    // Fine with nothing recorded: the reference alone, base, -1, +1, -2, +2 steps.
    s.ref_rate = 0.3;
    ms_sweep_refill(s);
    const double fine1[] = {0.3, 0.26875, 0.33125, 0.2375, 0.3625};
    ASSERT_EQ(s.ncand, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_NEAR(s.cand[i].rate, fine1[i], 1e-12) << i;
        EXPECT_EQ(s.cand[i].length, 1024);
    }
    // Fine around the three best pairs (ties: the earlier), overlaps skipped, at most 16.
    s.refill = 2;
    s.npairs = 4;
    s.pairs[0] = {0.5, 3};
    s.pairs[1] = {0.0, 9};
    s.pairs[2] = {0.0625, 9};
    s.pairs[3] = {-0.5, 1};
    ms_sweep_refill(s);
    const double fine3[] = {0, -0.03125, 0.03125, -0.0625, 0.0625, 0.09375, 0.125, 0.4375, 0.46875, 0.5, 0.53125, 0.5625};
    ASSERT_EQ(s.ncand, 12);
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(s.cand[i].rate, fine3[i], 1e-12) << i;
    EXPECT_EQ(s.refill % 3, 0u); // coarse comes next
}

// ---- The replay --------------------------------------------------------------------------

constexpr uint32_t NOISE_DEV = 163408; // 200 in height units after the 1.2533 factor
constexpr uint32_t H_NOISE_DEV = 638;  // the hypothesis noise, used x 256

double mod1728(double x)
{
    x = std::fmod(x, 1728.0);
    return x < 0 ? x + 1728 : x;
}
double wrap(double d)
{
    d = mod1728(d);
    return d > 864 ? d - 1728 : d;
}

// A line signal with a known phase and rate error, as the FPGA would measure it: one record
// per line, a long record whenever the running hypothesis test completes, dropouts on request.
class LineSignal : public MsFifoFeeder {
public:
    double phase0 = 811.4, rate = 0.1;
    std::atomic<bool> dropout{false};
    std::atomic<bool> restart{false};
    std::atomic<int> garbage{0};

    struct Seen {
        bool engage;
        double lq;
        bool tracking;
        uint32_t test_bits;
        uint32_t status;
    };
    std::mutex lock;
    std::vector<Seen> seen;
    std::vector<size_t> restarts; // indices into seen

    double truth(int64_t line) const { return mod1728(phase0 + rate * double(line)); }

    uint32_t level() override
    {
        if (fifo.empty())
            generate();
        return uint32_t(fifo.size()) | 0xABCD0000u;
    }
    uint32_t pop() override
    {
        if (fifo.empty())
            return 0;
        uint32_t w = fifo.front();
        fifo.pop_front();
        return w;
    }

private:
    std::deque<uint32_t> fifo;
    int64_t line = 0, epoch = 0; // epoch: lines before the last restart, for the phase
    int t_off = 0, t_len = 64;   // the running test: what the FPGA tests since t_start
    int64_t t_start = 0;
    double avg_line = 0;
    uint32_t noise = 1;

    static void put_pos(double x, int* whole, int32_t* num, int32_t* curv)
    {
        double f = std::floor(x);
        *whole = int(f);
        *num = int32_t(std::lround((x - f) * 1000)); // ip = -7.7 n / c = the fraction
        *curv = -7700;
    }

    void generate()
    {
        Seen s{};
        uint32_t w204 = reg_read(reg::MS_ENGAGE);
        MsStats st = ms_stats();
        s.engage = w204 >> 31;
        s.lq = st.long_quality;
        s.tracking = st.tracking;
        s.test_bits = w204 & 0x1FFFFF;
        s.status = reg_read(reg::MS_STATUS);
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(s);
        }
        if (restart.exchange(false)) {
            epoch += line;
            line = 0;
            t_off = 0, t_len = 64, t_start = 0;
            std::lock_guard<std::mutex> g(lock);
            restarts.push_back(seen.size());
            for (int i = 0; i < 20; i++)
                emit(false);
            return;
        }
        for (int g = garbage.exchange(0); g > 0; g--)
            fifo.push_back(0x1234);
        // About 4 ms of lines at most, ending with a completed test.
        for (int i = 0; i < 64; i++) {
            bool done = line - t_start + 1 >= t_len;
            emit(done);
            if (done)
                return;
        }
    }

    void emit(bool complete)
    {
        const int64_t l = line++;
        // Measurement noise of +-0.4 samples on every sync position.
        noise = noise * 1103515245u + 12345u;
        const double jitter = (double((noise >> 8) & 0xFFFF) / 65535.0 - 0.5) * 0.8;
        const double phi = mod1728(truth(epoch + l) + jitter);
        const bool good = !dropout.load();
        uint32_t w[28] = {};
        int g = l % 256 == 0 ? 0 : 3;
        avg_line = g == 0 ? double(l) : avg_line + (double(l) - avg_line) / 8;
        int a;
        int32_t n, c;
        put_pos(phi, &a, &n, &c);
        a = int(mod1728(a));
        const int B = 100;
        w[0] = 0x80000000u | uint32_t(l & 0xFFFFF) | (complete ? 1u << 30 : 0);
        w[1] = uint32_t(a) | uint32_t(B) << 11 | uint32_t(g) << 22;
        w[2] = uint32_t(good ? 4000 : 100) & 0x3FFFF;
        w[3] = uint32_t(n), w[4] = uint32_t(c);
        w[5] = 0, w[6] = NOISE_DEV;
        w[7] = uint32_t(a);
        w[8] = uint32_t(good ? 1500 : 100) & 0x3FFFF;  // z 7.5: no line fit, acquisition by hypothesis
        w[9] = uint32_t(n), w[10] = uint32_t(c);
        w[11] = uint32_t(good ? -1000 : 0) & 0x3FFFF; // margin 2500 only on a good line
        // D: the averaged sync, as the position at the averaged line number.
        int doff;
        int32_t dn, dc;
        put_pos(wrap(truth(epoch) + rate * avg_line + jitter - a), &doff, &dn, &dc);
        w[12] = (uint32_t(good ? 4000 : 0) & 0x3FFFF) | (uint32_t(doff) & 0x1F) << 18;
        w[13] = uint32_t(dn), w[14] = uint32_t(dc);
        w[15] = 0, w[16] = NOISE_DEV;
        int count = 17;
        if (complete) {
            count = 28;
            double rt = t_off / 256.0;
            int64_t line1 = l - t_len + 1;
            double miss = (rate - rt) * t_len / 4;
            double R = good ? 12 * std::exp(-miss * miss) : 0.5;
            double p = mod1728(truth(epoch + line1) + (rate - rt) * (t_len - 1) / 2);
            int hp;
            int32_t hn, hc;
            put_pos(p, &hp, &hn, &hc);
            w[17] = (uint32_t(t_off) & 0x3FF) | (uint32_t(t_len) & 0x7FF) << 10;
            w[18] = uint32_t(mod1728(hp));
            w[19] = uint32_t(std::lround(R * 199.9)) & 0xFFFFFFF;
            w[20] = uint32_t(hn), w[21] = uint32_t(hc);
            // Integrated peak: the phase at the window's middle, within reach of the 5-bit fine.
            double shifts = 0;
            for (int i = 0; i < t_len; i++)
                shifts += std::floor((double(i) * t_off + 128) / 256);
            shifts /= t_len;
            double rest = wrap(truth(epoch + l) - rate * (t_len - 1) / 2.0 - a - shifts);
            int fine;
            int32_t fn, fc;
            put_pos(rest, &fine, &fn, &fc);
            bool reach = fine >= -16 && fine <= 15;
            w[22] = uint32_t(std::lround((reach ? R : 1) * 199.9 / 16)) & 0xFFFFFFF;
            w[23] = uint32_t(fn), w[24] = uint32_t(fc);
            w[25] = 0, w[26] = H_NOISE_DEV;
            w[27] = uint32_t(fine) & 0x1F;
            // The FPGA takes the next hypothesis from register 204 as this one completes.
            uint32_t next = reg_read(reg::MS_ENGAGE);
            t_len = int((next >> 10) & 0x7FF);
            t_off = int(next & 0x3FF) << 22 >> 22;
            t_start = l + 1;
            if (t_len == 0)
                t_len = 64;
        }
        for (int i = 0; i < count; i++)
            fifo.push_back(w[i]);
    }
};

// The thread reads the FIFO of a test's local feeder: it must stop before that feeder goes,
// on every way out of the test. Declared after the feeder, so destroyed before it.
class Feeding {
public:
    explicit Feeding(MsFifoFeeder& f) { board_set_ms_fifo_feeder(&f); }
    ~Feeding()
    {
        ms_stop_for_test();
        board_set_ms_fifo_feeder(nullptr);
    }
    Feeding(const Feeding&) = delete;
    Feeding& operator=(const Feeding&) = delete;
};

// On the test clock: the statistics stay valid however long a loaded machine keeps the test
// from looking at them; each test moves the clock itself where validity is the point.
class MsThreadTest : public FakeBoardTest {
protected:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        clock_set_for_test(now_ms());
    }
    void TearDown() override
    {
        ms_stop_for_test();
        board_set_ms_fifo_feeder(nullptr);
        clock_clear_for_test();
        FakeBoardTest::TearDown();
    }
    static bool wait_records(uint64_t n, int seconds = 60)
    {
        return wait_until([&] { return ms_stats().records >= n; }, std::chrono::seconds(seconds));
    }
};

TEST_F(MsThreadTest, replayAcquiresConvergesEngagesAndReinitialises)
{
    LineSignal sig;
    Feeding feeding(sig);
    ASSERT_EQ(ms_start_for_test(), 0);
    // The first sweep test, written before the first batch.
    ASSERT_TRUE(wait_until([] { return ms_stats().records > 0; }, std::chrono::seconds(60)));
    {
        std::lock_guard<std::mutex> g(sig.lock);
        EXPECT_EQ(sig.seen.at(0).test_bits, 64u << 10);
    }

    // Acquisition from the sweep; the acquiring batch alone carries bit 23.
    ASSERT_TRUE(wait_until([] { return ms_stats().tracking; }, std::chrono::seconds(60)));
    sig.garbage = 3;
    ASSERT_TRUE(wait_records(6000));
    // The registers and the statistics of one and the same batch: read both between two
    // batches (a slow machine may let one pass in between).
    MsStats s;
    uint32_t rate_word = 0, phase_word = 0;
    for (int tries = 0; tries < 1000; tries++) {
        s = ms_stats();
        rate_word = reg_read(reg::MS_RATE_ERR);
        phase_word = reg_read(reg::MS_PHASE);
        if (ms_stats().records == s.records)
            break;
    }
    EXPECT_TRUE(s.valid);
    EXPECT_TRUE(s.tracking);
    EXPECT_EQ(s.acquisitions, 1u);
    EXPECT_EQ(s.skipped_words, 3u);
    EXPECT_EQ(s.fifo_counter, 0xABCDu);
    EXPECT_NEAR(s.rate, sig.rate, 0.003);
    EXPECT_NEAR(wrap(s.phase - sig.truth(s.line)), 0, 0.5);
    EXPECT_NEAR(double(int32_t(rate_word)) / 1073741824.0, s.rate, 1e-6);
    EXPECT_NEAR(wrap(phase_word / 2097152.0 - s.phase), 0, 1e-6);
    EXPECT_GT(s.long_quality, 0.15);

    // A long dropout: the long-term quality decays and the engage bit clears below 0.08.
    sig.dropout = true;
    ASSERT_TRUE(wait_until([] { return ms_stats().long_quality < 0.07; }, std::chrono::seconds(60)));
    sig.dropout = false;
    ASSERT_TRUE(wait_until([] { return ms_stats().long_quality > 0.2; }, std::chrono::seconds(60)));
    sig.restart = true;
    uint64_t before = ms_stats().records;
    ASSERT_TRUE(wait_records(before + 300));
    ASSERT_TRUE(wait_until([] { return ms_stats().tracking; }, std::chrono::seconds(60)));
    // The acquiring batch's status reaches the signal only at the next batch, and the one
    // after shows it cleared: a test that stops the thread as soon as it tracks may see neither.
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> g(sig.lock);
            if (sig.restarts.empty())
                return false;
            for (size_t i = sig.restarts[0]; i + 1 < sig.seen.size(); i++)
                if (sig.seen[i].status & 1u << 23)
                    return true;
            return false;
        },
        std::chrono::seconds(60)));
    ms_stop_for_test();

    std::lock_guard<std::mutex> g(sig.lock);
    int acquired_batches = 0;
    bool rose_between = false, held_between = false;
    for (size_t i = 0; i < sig.seen.size(); i++) {
        const auto& o = sig.seen[i];
        EXPECT_FALSE(o.engage && o.lq < 0.08) << i;
        EXPECT_FALSE(!o.engage && o.lq >= 0.15) << i;
        rose_between |= !o.engage && o.lq >= 0.08 && o.lq < 0.15;
        held_between |= o.engage && o.lq >= 0.08 && o.lq < 0.15;
        if (o.status & 1u << 23) {
            acquired_batches++;
            if (i + 1 < sig.seen.size()) {
                EXPECT_FALSE(sig.seen[i + 1].status & 1u << 23) << i;
            }
        }
    }
    EXPECT_TRUE(rose_between);
    EXPECT_TRUE(held_between);
    EXPECT_GE(acquired_batches, 2); // the first time and after the restart
    // Right after the restart: no tracking, 204 rewritten with the coarse round's first test.
    ASSERT_EQ(sig.restarts.size(), 1u);
    size_t r = sig.restarts[0];
    ASSERT_LT(r, sig.seen.size());
    EXPECT_FALSE(sig.seen[r].tracking);
    EXPECT_EQ(sig.seen[r].test_bits, 64u << 10);
}

// A FIFO of fixed words; the tail shows only after `hold` level reads.
class FixedFifo : public MsFifoFeeder {
public:
    std::mutex lock;
    std::deque<uint32_t> words, tail;
    int hold = -1; // level reads before the tail arrives; -1 never
    uint32_t level() override
    {
        std::lock_guard<std::mutex> g(lock);
        if (hold >= 0 && hold-- == 0)
            words.insert(words.end(), tail.begin(), tail.end());
        return uint32_t(words.size());
    }
    uint32_t pop() override
    {
        std::lock_guard<std::mutex> g(lock);
        uint32_t w = words.front();
        words.pop_front();
        return w;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return words.size();
    }
};

std::vector<uint32_t> record(uint32_t line, bool lng)
{
    std::vector<uint32_t> w(lng ? 28 : 17, 0x10);
    w[0] = 0x80000000u | line | (lng ? 1u << 30 : 0);
    return w;
}

TEST_F(MsThreadTest, sixteenWordsWaitAndGarbageIsSkipped)
{
    FixedFifo f;
    auto r = record(5, false);
    f.words.assign(r.begin(), r.begin() + 16);
    Feeding feeding(f);
    ASSERT_EQ(ms_start_for_test(), 0);
    sleep_ms(30);
    EXPECT_EQ(f.size(), 16u);
    EXPECT_FALSE(ms_stats().valid);
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.words.push_front(0x22);
        f.words.push_front(0x11);
        f.words.push_back(r[16]);
    }
    ASSERT_TRUE(wait_records(1, 10));
    MsStats s = ms_stats();
    EXPECT_EQ(s.skipped_words, 2u);
    EXPECT_EQ(s.line, 5u);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(reg_read(reg::MS_STATUS) & 0xFFFFF, 5u);
    // Published only while batches come: 100 ms later the statistics are no longer valid.
    clock_set_for_test(now_ms() + 150);
    EXPECT_FALSE(ms_stats().valid);
}

TEST_F(MsThreadTest, aLongRecordWaitsForItsWordsThenGivesUp)
{
    struct Case {
        int hold;
        uint64_t records;
        uint32_t skipped;
    };
    // Arriving 3 ms late it is read whole; never arriving it is dropped after 20 ms and its
    // 20 stray words are skipped; the next header is read normally.
    const Case cases[] = {{30, 2, 0}, {-1, 1, 21}};
    for (const Case& c : cases) {
        ms_reset_for_test();
        FixedFifo f;
        auto lr = record(7, true);
        f.words.assign(lr.begin(), lr.begin() + 21);
        f.tail.assign(lr.begin() + 21, lr.end());
        f.hold = c.hold;
        auto next = record(9, false);
        Feeding feeding(f);
        ASSERT_EQ(ms_start_for_test(), 0);
        if (c.hold < 0) {
            // The FIFO shows 21 words; the thread polls until it gives up on the record, then
            // skips the stray words down to the 16 a batch leaves: only then may the next come.
            ASSERT_TRUE(wait_until([&] { return f.size() == 16; }, std::chrono::seconds(10)));
        } else {
            ASSERT_TRUE(wait_until([&] { return f.size() == 0; }, std::chrono::seconds(10)));
        }
        {
            std::lock_guard<std::mutex> g(f.lock);
            f.words.insert(f.words.end(), next.begin(), next.end());
        }
        ASSERT_TRUE(wait_until([&] { return ms_stats().line == 9; }, std::chrono::seconds(10))) << c.hold;
        MsStats s = ms_stats();
        EXPECT_EQ(s.records, c.records) << c.hold;
        EXPECT_EQ(s.skipped_words, c.skipped) << c.hold;
    }
}

} // namespace
