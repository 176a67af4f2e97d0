// The scope jobs on synthetic captures, checked byte for byte, and the calibration of the
// waveform source's scale with its notices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/notice.h"
#include "core/rundir.h"
#include "hw/board.h"
#include "hw/board_sim.h"
#include "hw/regmap.h"
#include "picture/scope.h"
#include "support/board_fixture.h"

namespace {

// Feeds scope captures to the waveform and field jobs and compares the resulting messages, files,
// notices and settings with values worked out here. A capture is a run of 16-bit pairs, the level
// first and the line word second, built by capture() or pal_bars(), or taken from the simulated
// board in the last test. The jobs get no selection as an argument, so select() has to run before
// wave() or field(). Configuration, selection and collected notices live outside the fixture
// object, which is why setup and the looped cases set them again.
constexpr int LINE = 1728;

// A scope capture: 8-bit codes (10-bit with bit 14 when ten_bit), the line word with bit 15
// on the first sample of each line; the capture begins at sample `phase` of `first_line`.
struct Synth {
    int first_line = 1, phase = 0;
    bool ten_bit = false, marks = true, one_line = false; // one_line: the FPGA sends only that line
    std::function<int(int line, int pos)> level = [](int, int pos) { return pos < 126 ? 45 : 82; };
};
// Position and line number advance together: after sample 1727 the position returns to 0 and the
// line goes up by one, with 625 followed by 1. With one_line the position still wraps but the
// number stays. Bit 15 goes only on position 0, so a capture starting at phase 1000 has its first
// mark at sample 728.
std::vector<int16_t> capture(int count, const Synth& s)
{
    std::vector<int16_t> out(size_t(count) * 2);
    int line = s.first_line, pos = s.phase;
    for (int i = 0; i < count; i++) {
        uint16_t w1 = uint16_t(line | (s.ten_bit ? 0x4000 : 0) | (s.marks && pos == 0 ? 0x8000 : 0));
        out[2 * size_t(i)] = int16_t(s.level(line, pos));
        out[2 * size_t(i) + 1] = int16_t(w1);
        if (++pos == LINE) {
            pos = 0;
            if (!s.one_line)
                line = line % 625 + 1;
        }
    }
    return out;
}

// The waveform message as its table describes it.
std::vector<uint8_t> waveform_bytes(const std::vector<int16_t>& cap, const std::vector<std::pair<int, int>>& records)
{
    // The header is 72 bytes: 8 fixed bytes and room for 16 records of 4 bytes, each a start
    // sample and a line number, low byte first. Slots without a record stay zero, and the codes
    // begin at byte 72 however many records there are.
    size_t n = cap.size() / 2;
    std::vector<uint8_t> m(72 + 2 * n, 0);
    m[0] = 'O', m[1] = 'R', m[2] = 'B', m[3] = 11, m[4] = uint8_t(records.size());
    m[6] = uint8_t(n), m[7] = uint8_t(n >> 8);
    for (size_t r = 0; r < records.size(); r++) {
        m[8 + 4 * r] = uint8_t(records[r].first), m[9 + 4 * r] = uint8_t(records[r].first >> 8);
        m[10 + 4 * r] = uint8_t(records[r].second), m[11 + 4 * r] = uint8_t(records[r].second >> 8);
    }
    for (size_t i = 0; i < n; i++) {
        uint16_t w1 = uint16_t(cap[2 * i + 1]), w0 = uint16_t(cap[2 * i]);
        // Both depths end up on the 10-bit scale: with bit 14 set the code is taken as it is,
        // otherwise it is multiplied by 4, so an 8-bit 82 is sent as 328.
        uint16_t c = w1 & 0x4000 ? w0 & 0x3FF : (w0 * 4) & 0x3FF;
        m[72 + 2 * i] = uint8_t(c), m[73 + 2 * i] = uint8_t(c >> 8);
    }
    return m;
}

// A function-local static lets the sink, a lambda without captures, reach the list. It outlives
// each test, so SetUp and every calibration case clear it.
std::vector<std::string>& notices()
{
    static std::vector<std::string> n;
    return n;
}

class ScopeTest : public FakeBoardTest {
protected:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        notices().clear();
        notice_set_sink([](bool bad, const char* text) { notices().push_back((bad ? "bad: " : "") + std::string(text)); });
        cfg_set_bool("ms", false); // line records start 204 samples before the mark
        run_dir_set(fake.path());
    }
    void TearDown() override
    {
        notice_set_sink(nullptr);
        FakeBoardTest::TearDown();
    }
    void select(int line, int field, bool vsync = false, bool vectorscope = false, bool flipped = false)
    {
        ScopeSelection s;
        s.line = line, s.field = field, s.vsync = vsync, s.vectorscope = vectorscope, s.flipped = flipped;
        scope_select(s);
        scope_selection(now_ms(), nullptr); // what the scheduler copies when it posts a job
    }
    std::vector<uint8_t> wave(const std::vector<int16_t>& cap)
    {
        auto m = waveform_job(cap.data(), int(cap.size() / 2));
        return {m.begin(), m.end()};
    }
    // Runs the field job, whose message type follows the selection: vertical-sync stretch,
    // vectorscope points or, with neither chosen, line histograms. The count passed is in samples,
    // half the number of 16-bit values. An empty result means no message.
    std::vector<uint8_t> field(const std::vector<int16_t>& cap)
    {
        auto m = field_job(cap.data(), int(cap.size() / 2));
        return {m.begin(), m.end()};
    }
};

TEST_F(ScopeTest, WaveformRecordsLinesOrGivesNothingOnBadCaptures)
{
    struct Case {
        const char* name;
        int selected_line;
        Synth synth;
        int bad_every;   // every n-th sample gets line number 0 (0 = none)
        bool produced;
        std::vector<std::pair<int, int>> records;
    };
    Synth all{.first_line = 20, .phase = 1000};
    // With no marks and an unchanging line number, neither can show where a line begins. The
    // expected starts are still 1728 apart, from 1728 − 204 = 1524. A ninth at 15348 would run to
    // 17076, past the end of the capture, and is not expected.
    Synth only100{.first_line = 100, .marks = false, .one_line = true};
    only100.level = [](int, int pos) { return 60 + pos % 50; };
    const std::vector<Case> cases = {
        {"all lines", 0, all, 0, true,
         {{728 - 204, 21}, {2456 - 204, 22}, {4184 - 204, 23}, {5912 - 204, 24}, {7640 - 204, 25},
          {9368 - 204, 26}, {11096 - 204, 27}, {12824 - 204, 28}, {14552 - 204, 29}, {16280 - 204, 30}}},
        {"1 % invalid still counts", 0, all, 101, true, {}},
        {"2 % invalid gives nothing", 0, all, 50, false, {}},
        {"only line 100 delivered", 100, only100, 0, true,
         {{1524, 100}, {3252, 100}, {4980, 100}, {6708, 100}, {8436, 100}, {10164, 100}, {11892, 100}, {13620, 100}}},
        {"no records and no line selected", 0, only100, 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select(c.selected_line, 0);
        std::vector<int16_t> cap = capture(16384, c.synth);
        // The mask clears the ten low bits that hold the line number and keeps the mark and depth
        // bits. Starting at sample 7, a step of 101 spoils 163 of the 16384 samples (0.99 %) and a
        // step of 50 spoils 328 (2.0 %), one on each side of the limit.
        if (c.bad_every)
            for (size_t i = 7; i < cap.size() / 2; i += size_t(c.bad_every))
                cap[2 * i + 1] = int16_t(uint16_t(cap[2 * i + 1]) & 0xFC00);
        std::vector<uint8_t> m = wave(cap);
        if (!c.produced) {
            EXPECT_TRUE(m.empty());
            continue;
        }
        if (c.bad_every) {
            ASSERT_EQ(m.size(), 72u + 2 * 16384);
            continue; // the invalid samples break the line runs; only that a message comes matters
        }
        EXPECT_EQ(m, waveform_bytes(cap, c.records));
    }
}

TEST_F(ScopeTest, VsyncStretchStartsAtItsLineOnlyWhenTheStretchWasRead)
{
    const int fits = 604 * LINE + 41472; // line 621's mark at 604 lines, stretch from 204 before it
    struct Case {
        const char* name;
        int field, first_line, count;
        int start_line; // 0: no message
    };
    const Case cases[] = {
        {"field 1", 1, 17, 1123200, 621},
        {"field 2", 2, 1, 1123200, 309},
        {"ends exactly with the stretch", 1, 17, fits - 204, 621},
        {"ends one sample short", 1, 17, fits - 205, 0},
        {"mark at the first sample: its stretch begins before the capture", 1, 621, 1123200 / 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select(0, c.field, true);
        // The level depends on the line as well as the position, so a stretch taken from a wrong
        // line or shifted by a sample would show up in the comparison.
        Synth s{.first_line = c.first_line, .level = [](int line, int pos) { return (line * 7 + pos) % 256; }};
        std::vector<int16_t> cap = capture(c.count, s);
        std::vector<uint8_t> m = field(cap);
        if (!c.start_line) {
            EXPECT_TRUE(m.empty());
            continue;
        }
        ASSERT_EQ(m.size(), 82952u);
        EXPECT_EQ(std::string(m.begin(), m.begin() + 4), std::string("ORB\x0d"));
        EXPECT_EQ(m[4] | m[5] << 8, c.start_line);
        EXPECT_EQ(m[6] | m[7] << 8, 41472);
        int mark = (c.start_line - c.first_line + 625) % 625 * LINE;
        // These are the two ends of the stretch and the samples on either side of the mark, the
        // places where an offset error would show.
        for (int k : {0, 203, 204, 41471}) {
            int i = mark - 204 + k;
            EXPECT_EQ(m[8 + 2 * k] | m[9 + 2 * k] << 8, (uint16_t(cap[2 * i]) * 4) & 0x3FF) << k;
        }
    }
}

TEST_F(ScopeTest, FieldHistogramsCountEachLineOfTheField)
{
    select(0, 1);
    // A record also takes in the 204 samples before its mark, which belong to the previous line.
    // They carry code 250 on every line, so the counts stay even: 864 of the line's own code, and
    // 660 + 204 = 864 of code 250.
    Synth s{.first_line = 300, .level = [](int line, int pos) { return pos < 864 ? line % 200 : 250; }};
    std::vector<uint8_t> m = field(capture(1123200, s));
    ASSERT_GT(m.size(), 8u);
    int lines = m[4] | m[5] << 8;
    EXPECT_EQ(m[6] | m[7] << 8, 512);
    ASSERT_EQ(m.size(), 8 + 514 * size_t(lines));
    // Line 300's mark is the first sample, before the offset: 301..312, then 1..308 of the
    // next frame up to the 320 lines.
    EXPECT_EQ(lines, 320);
    for (int r : {0, 11, 12, lines - 1}) {
        const uint8_t* rec = m.data() + 8 + 514 * r;
        int line = rec[0] | rec[1] << 8;
        EXPECT_EQ(line, r < 12 ? 301 + r : r - 11);
        // 864 samples of code 4 × (line % 200) in bin 2 × (line % 200): round(6 √864) = 176;
        // the 864 others in bin 500.
        for (int b = 0; b < 512; b++) {
            int want = b == 2 * (line % 200) ? 176 : b == 500 ? 176 : 0;
            ASSERT_EQ(rec[2 + b], want) << "line " << line << " bin " << b;
        }
    }
}

TEST_F(ScopeTest, DumpWritesTheCaptureBesideTheRequestWithoutFollowingLinks)
{
    const std::string dir = fake.path();
    const std::string outside = data.file("victim");
    { FILE* f = fopen(outside.c_str(), "w"); fputs("keep", f); fclose(f); }
    // The link occupies the name orb_veld.new before the job runs and points at a file outside the
    // directory. Writing through it would change the four bytes of that file, which the last check
    // looks at.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/orb_veld.new").c_str()), 0);
    { FILE* f = fopen((dir + "/orb_dump_vraag").c_str(), "w"); fclose(f); }
    select(0, 1, false, true);
    std::vector<int16_t> cap = capture(1123200, Synth{});
    field(cap);
    struct stat st;
    ASSERT_EQ(stat((dir + "/orb_veld.bin").c_str(), &st), 0);
    // Four bytes per sample, level and line word: 1123200 × 4 = 4492800. The request file has to
    // be gone afterwards.
    EXPECT_EQ(st.st_size, 4492800);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access((dir + "/orb_dump_vraag").c_str(), F_OK), 0);
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
}

TEST_F(ScopeTest, CalibrationSetsTheScaleOrSaysWhyNot)
{
    struct Case {
        const char* name;
        bool source;
        double mv;
        int blank, peak;         // 10-bit codes of the back porch and of the white part
        int select_line_midway;  // a line selection during the run
        std::vector<std::string> said;
        double mhzv;             // "wfm_mhzv" afterwards
    };
    // The scale goes with codes per millivolt: 664 − 320 = 344 codes for 700 mV gives 8.68. By the
    // same ratio, 255 codes for 100 mV would be about 45 MHz/V, which is refused. Each refused or
    // stopped run must leave the 9.8 set beforehand.
    const std::vector<Case> cases = {
        {"known level", true, 700, 320, 664, 0,
         {"Calibrating on the received signal (all lines, a few seconds)…",
          "Calibrated: 344 codes peak-peak = 700 mV, scale 8.68 MHz/V"}, 8.68},
        {"45 MHz/V", true, 100, 320, 575, 0,
         {"Calibrating on the received signal (all lines, a few seconds)…",
          "bad: Calibrate: no usable signal (255 codes peak-peak)"}, 9.8},
        {"50 mV", true, 50, 320, 664, 0, {"bad: Calibrate: give the peak-peak level in mV (100..2000)"}, 9.8},
        {"no Source", false, 700, 320, 664, 0, {"bad: Calibrate: switch the scope to Source first"}, 9.8},
        {"a line selection stops it", true, 700, 320, 664, 100,
         {"Calibrating on the received signal (all lines, a few seconds)…",
          "bad: Calibrate: stopped, it needs the waveform with all lines"}, 9.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scope_reset_for_test();
        notices().clear();
        cfg_set_num("wfm_mhzv", 9.8);
        cfg_set_bool("wfm_src", c.source);
        select(0, 0);
        bool started = scope_calibrate(c.mv) == 0;
        EXPECT_EQ(started, c.source && c.mv >= 100);
        Synth s{.first_line = 30, .ten_bit = true};
        s.level = [&c](int, int pos) { return pos < 126 ? 100 : pos >= 600 && pos < 900 ? c.peak : c.blank; };
        for (int job = 0; started && job < 100; job++) {
            if (job == 10 && c.select_line_midway) {
                select(c.select_line_midway, 0);
                select(0, 0);
            }
            s.first_line = 30 + job % 200;
            scope_selection(now_ms(), nullptr);
            wave(capture(16384, s));
        }
        select(0, 0);
        EXPECT_EQ(notices(), c.said);
        EXPECT_DOUBLE_EQ(cfg_num("wfm_mhzv"), c.mhzv);
    }
}

} // namespace

namespace {

// PAL 75 % colour bars as the software decoder sees them: the burst at 180° ∓ 45° and V
// inverted on even lines (the PAL switch), chroma in the decoder's own units through its
// band-pass gain g at the subcarrier, so that a point of Z mV comes out as 4 × Z.
constexpr double OMEGA = 1.0317499328754045;
struct Bar { double u_mv, v_mv; };
// U and V follow from blue and red minus luma, scaled to 700 mV white. Yellow has Y = 0.6645, so U
// is about −229 mV and V about 52 mV, which the vectorscope should show near −917 and 210.
std::vector<Bar> bars75()
{
    const double rgb[7][3] = {{.75, .75, .75}, {.75, .75, 0}, {0, .75, .75}, {0, .75, 0}, {.75, 0, .75}, {.75, 0, 0}, {0, 0, .75}};
    std::vector<Bar> out;
    for (auto& c : rgb) {
        double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
        out.push_back({0.493 * (c[2] - y) * 700, 0.877 * (c[0] - y) * 700});
    }
    return out;
}
std::vector<int16_t> pal_bars(int first_line, int phase, int count)
{
    constexpr int A[23] = {15705, -13443, -24648, -11031, 6570, 9904, 3056, -498, 1738, 2271, -1704, -4646,
                           -2628, 1038,   1887,   536,    46,   725,  689,  -374, -948, -410, 244};
    // The table is one half of a symmetric filter, so each coefficient counts twice around the
    // centre 31458. Dividing the synthesised chroma by this gain cancels what the decoder's
    // band-pass does to it.
    double g = 31458;
    for (int j = 1; j <= 23; j++)
        g += 2 * A[j - 1] * std::cos(j * OMEGA);
    g /= 524288;
    const double k = 8 * 5022.4 * 1000 / (9.8e6 * 0.2843); // "ms" off, the default scale
    const std::vector<Bar> bars = bars75();
    std::vector<int16_t> out(size_t(count) * 2);
    int line = first_line, pos = phase;
    for (int i = 0; i < count; i++) {
        int rel = pos + 204, own = line; // the line starts 204 samples before its mark
        // The last 204 samples before a mark already belong to the next line: position 1524
        // becomes sample 0 of that line, which then decides the PAL switch, while the line word
        // keeps the old number.
        if (rel >= LINE)
            rel -= LINE, own = own % 625 + 1;
        double sw = own % 2 ? 1 : -1;
        std::complex<double> z = 0;
        if (rel >= 160 && rel < 220)
            z = std::polar(150.0, M_PI - sw * M_PI / 4);
        else if (rel >= 290 && rel < 1670) {
            // Seven bars of 197 samples fill 1379 of the 1380 positions. The last one, 1669, would
            // give index 7, so the index is held at 6.
            const Bar& b = bars[size_t(std::min(6, (rel - 290) / 197))];
            z = {b.u_mv, sw * b.v_mv};
        }
        // The carrier phase runs on the sample index of the whole capture, not on the position in
        // the line, so it continues unbroken from line to line.
        double c = 2 * (z / k * std::polar(1.0, OMEGA * i)).real() / g;
        out[2 * size_t(i)] = int16_t(332 + std::lround(c));
        out[2 * size_t(i) + 1] = int16_t(line | 0x4000 | (pos == 0 ? 0x8000 : 0));
        if (++pos == LINE)
            pos = 0, line = line % 625 + 1;
    }
    return out;
}

} // namespace

TEST_F(ScopeTest, VectorscopePutsPalBarsOnTheirTargets)
{
    struct Case {
        const char* name;
        bool flipped, comb;
        int first_line, phase, count;
        int blocks;
    };
    const Case cases[] = {
        {"flipped, comb", true, true, 120, 0, 20 * LINE, 2},
        {"not flipped: V mirrored on the other switch phase", false, false, 120, 0, 20 * LINE, 2},
        {"capture starts just before line 132: no comb there", true, true, 131, 1000, 8 * LINE, 2},
        {"capture ends inside line 136", true, true, 120, 0, 16 * LINE + 1000, 1},
    };
    const std::vector<Bar> bars = bars75();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_set_bool("prev_comb", c.comb);
        select(0, 1, false, true, c.flipped);
        std::vector<uint8_t> m = field(pal_bars(c.first_line, c.phase, c.count));
        ASSERT_EQ(m.size(), 8 + size_t(c.blocks) * (4 + 1400 * 4));
        EXPECT_EQ(std::string(m.begin(), m.begin() + 8), std::string("ORB\x0a", 4) + char(c.blocks) + std::string(3, '\0'));
        for (int b = 0; b < c.blocks; b++) {
            const uint8_t* blk = m.data() + 8 + size_t(b) * (4 + 1400 * 4);
            int line = blk[0] | blk[1] << 8;
            EXPECT_EQ(line, 135 + b);
            EXPECT_EQ(blk[2] | blk[3] << 8, 1400);
            double vsign = c.flipped || line % 2 ? 1 : -1;
            auto point = [blk](int i) {
                const uint8_t* p = blk + 4 + 4 * i;
                return std::pair<int, int>(int16_t(p[0] | p[1] << 8), int16_t(p[2] | p[3] << 8));
            };
            for (int bar = 0; bar < 7; bar++) {
                // Points from 20 on are the line's samples from 290 on, so 98 further is the
                // middle of a bar, away from the transitions where the filter mixes two colours.
                // The tolerance of 40 is 10 mV.
                auto [u, v] = point(20 + bar * 197 + 98);
                EXPECT_NEAR(u, 4 * bars[size_t(bar)].u_mv, 40) << "line " << line << " bar " << bar;
                EXPECT_NEAR(v, 4 * vsign * bars[size_t(bar)].v_mv, 40) << "line " << line << " bar " << bar;
            }
            // The burst points: 150 mV on −U, ±45° by the switch phase (flipped folds it onto +V).
            auto [bu, bv] = point(10);
            EXPECT_NEAR(bu, -4 * 150 * M_SQRT1_2, 40) << line;
            EXPECT_NEAR(bv, 4 * 150 * M_SQRT1_2 * (c.flipped || line % 2 ? 1 : -1), 40) << line;
        }
    }
}

// The simulated board's scope samples are its station's bars as composite video: decoded
// by the vectorscope they land where the picture's colours belong, burst on its axis.
TEST_F(ScopeTest, SimulatedStationsBarsLandOnTheirTargets)
{
    cfg_set_bool("ms", true); // the mark at the line start, the receiver's own scale
    reg_write(reg::MS_CONFIG, reg::MS_ON);
    select(0, 1, false, true, true);
    std::vector<int16_t> cap(size_t(LINE) * 650 * 2);
    ASSERT_EQ(board_sim_capture(2, cap.data(), LINE * 650), LINE * 650);
    std::vector<uint8_t> m = field(cap);
    ASSERT_EQ(m.size(), 8 + 2 * (4 + 1400 * 4));
    // The picture's bars (Y, Cb, Cr, full range) as U and V in mV of 700 mV white.
    const int cb[8] = {128, 32, 160, 65, 191, 96, 223, 128}, cr[8] = {128, 143, 32, 48, 208, 223, 113, 128};
    for (int b = 0; b < 2; b++) {
        const uint8_t* blk = m.data() + 8 + size_t(b) * (4 + 1400 * 4);
        auto point = [blk](int i) {
            const uint8_t* p = blk + 4 + 4 * i;
            return std::pair<int, int>(int16_t(p[0] | p[1] << 8), int16_t(p[2] | p[3] << 8));
        };
        for (int bar = 0; bar < 8; bar++) {
            // Multiplying before dividing keeps the bar spacing of 174.5 points from adding up a
            // rounding error: bar 7 is read at 101 + 1221 = 1322.
            auto [u, v] = point(101 + bar * 1745 / 10);
            // Dividing by 143.8 and 181.8 turns full-range Cb and Cr into blue and red minus luma
            // as parts of white. Bar 1 has Cb 32, so U is expected near −921.
            EXPECT_NEAR(u, 4 * 0.493 * (cb[bar] - 128) / 143.8 * 700, 48) << "line " << 135 + b << " bar " << bar;
            EXPECT_NEAR(v, 4 * 0.877 * (cr[bar] - 128) / 181.8 * 700, 48) << "line " << 135 + b << " bar " << bar;
        }
        auto [bu, bv] = point(10);
        EXPECT_NEAR(bu, -4 * 150 * M_SQRT1_2, 40);
        EXPECT_NEAR(bv, 4 * 150 * M_SQRT1_2, 40);
    }
}
