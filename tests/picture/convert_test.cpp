// Picture conversion: frame copies in both layouts, the scalers, the chroma filter, the
// noise reduction and JPEGs read back by ffmpeg/ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "hw/regmap.h"
#include "picture/convert.h"
#include "support/board_fixture.h"
#include "support/test_support.h"

namespace {

// Several tests below flip switches that outlive a single test: the AVX2 permission, the chroma
// filter flag and the noise reduction level. TearDown therefore runs the converter's reset before
// the base fixture goes. The Scale and Jpeg suites do not use this fixture, so a Jpeg test that
// sets a switch has to put it back itself.
class ConvertTest : public FakeBoardTest {
protected:
    void TearDown() override
    {
        convert_reset_for_test();
        FakeBoardTest::TearDown();
    }
};

// A 1 MB frame buffer of our own, word aligned as the frame memory is.
struct Frame {
    // Storing words gives the alignment, and the vector starts out zeroed. Viewing the words
    // through a uint8_t pointer is allowed, so tests can fill the buffer byte by byte.
    std::vector<uint32_t> words = std::vector<uint32_t>(reg::FRAME_BUFFER_BYTES / 4);
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
};

// The packed order is Y, Cb, Y, Cr. The group 10, 20, 30, 40 therefore gives luma 10 and 30, Cb 20
// and Cr 40, and a width of 4 leaves two samples per chroma line.
TEST_F(ConvertTest, PackedLineSplitsIntoThePlanes)
{
    Frame f;
    const uint8_t line[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    std::memcpy(f.bytes(), line, sizeof line);
    EncPicture p;
    ASSERT_EQ(enc_picture_alloc(p, 4, 1, 1472), 0);
    ASSERT_EQ(frame_copy(p, f.bytes(), 1472), 0);
    EXPECT_EQ(std::vector<uint8_t>(p.y.begin(), p.y.begin() + 4), (std::vector<uint8_t>{10, 30, 50, 70}));
    EXPECT_EQ(std::vector<uint8_t>(p.cb.begin(), p.cb.begin() + 2), (std::vector<uint8_t>{20, 60}));
    EXPECT_EQ(std::vector<uint8_t>(p.cr.begin(), p.cr.begin() + 2), (std::vector<uint8_t>{40, 80}));
}

// Every sample tells its plane, line and position, so a wrong pitch or offset shows.
uint8_t mark(int plane, int line, int x) { return uint8_t(plane * 71 + line * 13 + x * 7); }

TEST_F(ConvertTest, CopiesEveryLayoutAndPitch)
{
    // Pitch 2944 is twice 1472: it steps over every second line, so 288 lines of one field span as
    // much memory as 576 lines of a frame. Pitch 704 is exactly 352 × 2 bytes, a packed line with
    // no padding, while 720 pixels take 1440 of their 1472 bytes.
    struct Case {
        bool planar;
        int pitch, width, height;
    } cases[] = {
        {false, 1472, 720, 576}, {false, 2944, 720, 288}, {false, 704, 352, 288},
        {true, 1472, 720, 576},  {true, 2944, 720, 288},
    };
    // Both settings of the AVX2 switch are held to the same expected samples, so a difference
    // between the code paths shows up as wrong samples in one of the two runs.
    for (const Case& c : cases)
        for (bool avx2 : {true, false}) {
            SCOPED_TRACE(testing::Message() << (c.planar ? "planar " : "packed ") << c.pitch
                                            << (avx2 ? "" : " no AVX2"));
            convert_allow_avx2_for_test(avx2);
            Frame f;
            uint8_t* b = f.bytes();
            const int cw = c.width / 2;
            for (int line = 0; line < c.height; line++)
                if (!c.planar) {
                    for (int i = 0; i < cw; i++) {
                        uint8_t* g = b + size_t(line) * c.pitch + 4 * i;
                        g[0] = mark(0, line, 2 * i);
                        g[1] = mark(1, line, i);
                        g[2] = mark(0, line, 2 * i + 1);
                        g[3] = mark(2, line, i);
                    }
                } else {
                    // In the planar layout the line step is fixed at 768 bytes for luma and 384
                    // for chroma, and the pitch merely tells whether lines are skipped. Cb starts
                    // at 0x70000 and Cr 0x38000 after it. A full luma plane of 768 × 576 = 442368
                    // bytes ends below 0x70000 = 458752, so the planes do not overlap.
                    const int k = c.pitch == 2944 ? 2 : 1;
                    for (int x = 0; x < c.width; x++)
                        b[size_t(line) * 768 * k + x] = mark(0, line, x);
                    for (int x = 0; x < cw; x++) {
                        b[0x70000 + size_t(line) * 384 * k + x] = mark(1, line, x);
                        b[0x70000 + 0x38000 + size_t(line) * 384 * k + x] = mark(2, line, x);
                    }
                }
            // frame_copy has no layout argument; the planar bit in the picture register selects
            // it. The register must be written before the copy, and the packed cases write 0 so
            // that the bit from an earlier case does not linger.
            reg_write(reg::PICTURE, c.planar ? reg::PICTURE_PLANAR : 0);
            EncPicture p;
            ASSERT_EQ(enc_picture_alloc(p, c.width, c.height, c.pitch), 0);
            ASSERT_EQ(frame_copy(p, b, c.pitch), 0);
            // Mismatches are counted and checked once, since a 720 × 576 picture has 829440
            // samples and a wrong pitch would otherwise print a failure for nearly each of them.
            int wrong = 0;
            for (int line = 0; line < c.height; line++) {
                for (int x = 0; x < c.width; x++)
                    wrong += p.y[size_t(line) * c.width + x] != mark(0, line, x);
                for (int x = 0; x < cw; x++)
                    wrong += (p.cb[size_t(line) * cw + x] != mark(1, line, x)) +
                             (p.cr[size_t(line) * cw + x] != mark(2, line, x));
            }
            EXPECT_EQ(wrong, 0);
        }
}

// Each call breaks one condition, with the others put right again first, so that a -1 can be
// traced to a single cause.
TEST_F(ConvertTest, RefusesCopiesBeyondTheFrameBufferOrThePicture)
{
    Frame f;
    EncPicture p;
    ASSERT_EQ(enc_picture_alloc(p, 720, 576, 1472), 0);
    // 576 lines at 2944 bytes would need 1695744 bytes, far beyond the 1 MB buffer, whereas at
    // 1472 they take 847872 and fit.
    EXPECT_EQ(frame_copy(p, f.bytes(), 2944), -1); // 576 lines of a field pitch
    p.height = 600;                                // larger than allocated
    EXPECT_EQ(frame_copy(p, f.bytes(), 1472), -1);
    p.height = 576;
    EXPECT_EQ(frame_copy(p, nullptr, 1472), -1);
}

// The scaling rule written out per sample: linear 8.8 below a halving, box average from it.
std::vector<uint8_t> scale_ref(const std::vector<uint8_t>& s, int m)
{
    const int n = int(s.size());
    std::vector<uint8_t> d(m);
    for (int i = 0; i < m; i++) {
        if (n < 2 * m) {
            // The position is in 1/256 of a sample and maps the first output to the first input
            // and the last to the last. For 288 -> 240, output 1 lies at 287 * 256 / 239 = 307,
            // which is sample 1 plus 51/256. With m = 1 the divisor would be zero, hence the
            // guard.
            const int pos = m > 1 ? i * (n - 1) * 256 / (m - 1) : 0;
            // The last output sits exactly on sample n - 1, which has no right neighbour, so k1
            // stays on k there instead of reading past the end.
            const int k = pos / 256, fr = pos % 256, k1 = k + 1 < n ? k + 1 : k;
            d[i] = uint8_t((s[k] * (256 - fr) + s[k1] * fr + 128) / 256);
        } else {
            // Boxes join without gaps but may differ in width. For 720 -> 352 output 0 averages
            // samples 0 and 1, while output 21 covers 42 to 44, three samples. As n is at least 2
            // * m here, a box is never empty.
            const int b0 = i * n / m, b1 = (i + 1) * n / m;
            unsigned sum = 0;
            for (int j = b0; j < b1; j++)
                sum += s[j];
            // The division goes through a truncated 16-bit reciprocal, and the scalers must match
            // that to the bit. A box of three samples of 255 gives 765 * 21845 / 65536 = 254, not
            // 255, so a plain sum / width would not agree.
            d[i] = uint8_t(sum * (65536u / unsigned(b1 - b0)) / 65536u);
        }
    }
    return d;
}

TEST(Scale, BothDirectionsFollowTheRuleForThePictureSizes)
{
    // Only 288 -> 240 and 176 -> 352 take the linear branch. 288 -> 144 and 720 -> 360 sit exactly
    // on the halving and belong to the box average; 3 -> 1 is a single box over the whole input.
    const std::pair<int, int> pairs[] = {{720, 352}, {720, 176}, {720, 320}, {360, 176}, {360, 88}, {360, 160},
                                         {288, 144}, {576, 240}, {288, 240}, {720, 360}, {176, 352}, {3, 1}};
    // A fixed seed repeats the same samples on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (auto [n, m] : pairs) {
        SCOPED_TRACE(testing::Message() << n << " -> " << m);
        const int rows = 5;
        std::vector<uint8_t> src(size_t(n) * rows), dst(size_t(m) * rows);
        for (auto& v : src)
            v = uint8_t(rng());
        scale_h(src.data(), n, rows, dst.data(), m);
        // The same rule vertically: scale the transposed plane.
        std::vector<uint8_t> t(src.size()), tdst(dst.size());
        // After transposing, each source row is a column of a plane that is rows wide and n high.
        // scale_v must then turn column r into the same values that scale_h gave for row r.
        for (int r = 0; r < rows; r++)
            for (int x = 0; x < n; x++)
                t[size_t(x) * rows + r] = src[size_t(r) * n + x];
        scale_v(t.data(), rows, n, tdst.data(), m);
        for (int r = 0; r < rows; r++) {
            std::vector<uint8_t> row(src.begin() + r * n, src.begin() + (r + 1) * n);
            std::vector<uint8_t> want = scale_ref(row, m);
            EXPECT_EQ(std::vector<uint8_t>(dst.begin() + r * m, dst.begin() + (r + 1) * m), want);
            for (int i = 0; i < m; i++)
                ASSERT_EQ(tdst[size_t(i) * rows + r], want[i]) << "row " << r << " sample " << i;
        }
    }
}

TEST(Scale, PinnedExamples)
{
    // 720 -> 360 averages pairs, rounding down.
    std::vector<uint8_t> pairs(720), half(360);
    // Each pair sums to 31, and 31 * 32768 / 65536 is 15.5, which truncates to 15. Rounding to
    // nearest would give 16.
    for (int i = 0; i < 720; i++)
        pairs[i] = uint8_t(i % 2 ? 11 : 20);
    scale_h(pairs.data(), 720, 1, half.data(), 360);
    EXPECT_EQ(half[0], 15);
    EXPECT_EQ(half[359], 15);
    // 288 -> 240 rows, linear: row 0 stays row 0, row 239 is row 287.
    const int w = 4;
    std::vector<uint8_t> plane(288 * w), out(240 * w);
    for (int r = 0; r < 288; r++)
        for (int x = 0; x < w; x++)
            plane[r * w + x] = uint8_t(r % 251);
    // For output row 239 the position is 239 * 287 * 256 / 239 = 287 * 256, so the fraction is 0
    // and row 287 comes through unmixed with its value 287 % 251 = 36.
    scale_v(plane.data(), w, 288, out.data(), 240);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[239 * w + 3], 287 % 251);
    // Enlarging 2 -> 3 puts the rounded mean in the middle.
    const uint8_t two[2] = {0, 255};
    uint8_t three[3];
    // The middle output lies at 1 * 1 * 256 / 2 = 128, halfway, giving (0 * 128 + 255 * 128 + 128)
    // / 256 = 128. Without the added 128 it would be 127.
    scale_h(two, 2, 1, three, 3);
    EXPECT_EQ(three[0], 0);
    EXPECT_EQ(three[1], 128);
    EXPECT_EQ(three[2], 255);
}

// A single bright row in a dark plane lays the filter weights bare. Frame mode weighs five rows 1
// 2 2 2 1 over 8, so 200 spreads as 25, 50, 50, 50, 25; field mode weighs three rows 1 2 1 over 4,
// giving 50, 100, 50. At the top edge in frame mode, row 0 also stands in for rows -1 and -2: (200
// + 2 * 400 + 4) >> 3 = 125.
TEST_F(ConvertTest, ChromaFilterModes)
{
    struct Case {
        bool frame;
        int bright_row;
        std::vector<int> rows;     // rows looked at
        std::vector<uint8_t> want; // Cb there (Cr the same)
    } cases[] = {
        {true, 10, {7, 8, 9, 10, 11, 12, 13}, {0, 25, 50, 50, 50, 25, 0}},
        {false, 10, {8, 9, 10, 11, 12}, {0, 50, 100, 50, 0}},
        {true, 0, {0, 1, 2, 3}, {125, 75, 25, 0}},    // the edge row stands in above the top
        {false, 31, {29, 30, 31}, {0, 50, 150}},      // and below the bottom
    };
    chroma_vfilter_set_enabled(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.frame ? "frame " : "field ") << c.bright_row);
        EncPicture p;
        ASSERT_EQ(enc_picture_alloc(p, 32, 32, 64), 0);
        // A picture 32 wide has 16 chroma samples per row. Only the bright row is written, so the
        // expected zeros rely on enc_picture_alloc handing out zeroed planes.
        for (int x = 0; x < 16; x++) {
            p.cb[c.bright_row * 16 + x] = 200;
            p.cr[c.bright_row * 16 + x] = 200;
        }
        chroma_vfilter(p, c.frame);
        // Columns 0 and 15 are the first and last of the row, where a filter working in strips
        // would most easily miss samples.
        for (size_t i = 0; i < c.rows.size(); i++)
            for (int x : {0, 15}) {
                EXPECT_EQ(p.cb[c.rows[i] * 16 + x], c.want[i]) << "row " << c.rows[i];
                EXPECT_EQ(p.cr[c.rows[i] * 16 + x], c.want[i]) << "row " << c.rows[i];
            }
    }
}

// The filter walks column strips of several widths, with and without its AVX2 build;
// every column of noisy planes agrees with the filter's formula taken row by row on the
// unfiltered samples.
TEST_F(ConvertTest, ChromaFilterMatchesItsFormulaAcrossAllColumns)
{
    chroma_vfilter_set_enabled(true);
    std::mt19937 rng(13);
    // The chroma rows are 360, 176, 45 and 3 samples wide, so the odd widths leave a remainder
    // after any strip of even width, and 3 is narrower than most strips.
    for (int width : {720, 352, 90, 6})
        for (int mode = 0; mode < 4; mode++) {
            // Bit 0 of mode picks frame or field and bit 1 the AVX2 permission, so four rounds
            // cover each combination.
            const bool frame = mode & 1, avx2 = mode & 2;
            SCOPED_TRACE(testing::Message() << width << (frame ? " frame" : " field")
                                            << (avx2 ? "" : " no AVX2"));
            convert_allow_avx2_for_test(avx2);
            EncPicture p;
            const int h = 37, cw = width / 2;
            ASSERT_EQ(enc_picture_alloc(p, width, h, 1472), 0);
            // Cb gets plain noise, Cr only 0 and 255 with about two thirds at 255. Long runs of
            // 255 bring the frame sum up to 8 * 255 + 4 = 2044, which shows an intermediate value
            // kept in too few bits.
            for (size_t i = 0; i < size_t(cw) * h; i++) {
                p.cb[i] = uint8_t(rng());
                p.cr[i] = uint8_t(rng() % 3 ? 255 : 0);
            }
            // The filter works in place, so the formula needs copies of the samples from before
            // the call.
            const std::vector<uint8_t> cb = p.cb, cr = p.cr;
            chroma_vfilter(p, frame);
            for (const auto* pl : {&cb, &cr}) {
                const std::vector<uint8_t>& out = pl == &cb ? p.cb : p.cr;
                // Clamping the row number repeats the edge row beyond the top and bottom: rows -2
                // and -1 read row 0, rows 37 and 38 read row 36.
                auto L = [&](int r, int x) { return int((*pl)[size_t(std::clamp(r, 0, h - 1)) * cw + x]); };
                int wrong = 0;
                for (int r = 0; r < h; r++)
                    for (int x = 0; x < cw; x++) {
                        const int want = frame ? (L(r - 2, x) + 2 * (L(r - 1, x) + L(r, x) + L(r + 1, x)) + L(r + 2, x) + 4) >> 3
                                               : (L(r - 1, x) + 2 * L(r, x) + L(r + 1, x) + 2) >> 2;
                        wrong += out[size_t(r) * cw + x] != want;
                    }
                EXPECT_EQ(wrong, 0);
                EXPECT_TRUE(std::equal(pl->begin() + size_t(cw) * h, pl->end(), out.begin() + size_t(cw) * h))
                    << "bytes beyond the plane untouched";
            }
        }
}

// The weights add up to the divisor, so a column of one value v must come back unchanged: (8 * v +
// 4) >> 3 = v. With the flag off the rows differ by 40 instead, which a filter that still ran
// would visibly smooth.
TEST_F(ConvertTest, ChromaFilterKeepsVerticallyConstantPlanesAndNeedsItsFlag)
{
    for (bool enabled : {true, false})
        for (bool frame : {true, false}) {
            EncPicture p;
            ASSERT_EQ(enc_picture_alloc(p, 720, 32, 1472), 0);
            for (int r = 0; r < 32; r++)
                for (int x = 0; x < 360; x++)
                    p.cb[r * 360 + x] = p.cr[r * 360 + x] = uint8_t(x * 3 + (enabled ? 0 : r * 40));
            const std::vector<uint8_t> cb = p.cb, cr = p.cr;
            chroma_vfilter_set_enabled(enabled);
            chroma_vfilter(p, frame);
            EXPECT_EQ(p.cb, cb) << enabled << frame;
            EXPECT_EQ(p.cr, cr) << enabled << frame;
        }
}

struct Planes {
    int w, h;
    std::vector<uint8_t> y, cb, cr;
    // Chroma has half the width but the full height. cr is copied from cb, which works because
    // members are initialised in the order they are declared; moving cr ahead of cb would copy an
    // unconstructed vector.
    Planes(int w_, int h_, uint8_t v) : w(w_), h(h_), y(size_t(w_) * h_, v), cb(size_t(w_ / 2) * h_, v), cr(cb) {}
    void nr(int slot, int64_t now) { picture_nr(y.data(), cb.data(), cr.data(), w, h, slot, now); }
};

TEST_F(ConvertTest, NoiseReductionStartsAfreshAndNeedsALevel)
{
    picture_nr_set_level(2);
    Planes a(64, 16, 100), b(64, 16, 100);
    a.nr(0, 1000); // first call: state loaded from this picture
    // The cases form one sequence and must keep their order, as each builds on the state and time
    // left by those before. 1400 is 400 ms after the load at 1000 and is filtered; 1500 reloads
    // for the new size; 2001 is 501 ms later and reloads again; slot 1 at 2100 then continues what
    // slot 0 loaded. A call that loads state returns its picture unchanged.
    struct Case {
        const char* what;
        int w, h, slot;
        int64_t now;
        bool changes;
    } cases[] = {
        {"first call of a slot", 64, 16, 2, 1000, false},
        {"next picture within 500 ms", 64, 16, 0, 1400, true},
        {"size change", 32, 16, 0, 1500, false},
        {"after more than 500 ms", 32, 16, 0, 2001, false},
        {"slot 1 shares slot 0", 32, 16, 1, 2100, true},
        {"slot 6 does nothing", 32, 16, 6, 2200, false},
    };
    for (const Case& c : cases) {
        Planes p(c.w, c.h, 40);
        p.y[5] = 90;
        const Planes before = p;
        p.nr(c.slot, c.now);
        EXPECT_EQ(p.y != before.y || p.cb != before.cb, c.changes) << c.what;
    }
    // The last filtered call on this state was at 2100 with the same size, so with a level set
    // even the picture at 2300 would be altered. Unchanged luma here is therefore due to level 0,
    // not to a fresh start.
    picture_nr_set_level(0);
    Planes p(32, 16, 40);
    for (int64_t t = 2300; t < 2400; t += 20) {
        p.nr(0, t);
        EXPECT_EQ(p.y, Planes(32, 16, 40).y) << "level 0";
    }
}

TEST_F(ConvertTest, NoiseReductionStretchesAFlatGreyWithTheLargestGain)
{
    picture_nr_set_level(1);
    const uint8_t grey = 120;
    // The test follows the filter's black and white points itself. They start at 0 and 254, and
    // after the loading call each picture moves them a quarter of the way to what it measures.
    float black = 0, white = 254;
    for (int call = 0; call < 12; call++) {
        Planes p(64, 32, grey);
        p.nr(3, 10000 + call * 40);
        if (call == 0) {
            EXPECT_EQ(p.y[0], grey);
            continue;
        }
        // All samples in one bin: black is the bin below it, white the bin itself.
        black += (float(grey - 1) - black) * 0.25f;
        white += (float(grey) - white) * 0.25f;
        // 15.875 is 254 / 16, so the gain has no jump where the limit sets in. The distance
        // shrinks as 1 + 253 * 0.75^call: about 20 at call 9 and 15.2 at call 10, from where the
        // limit holds.
        const float gain = white - black < 16 ? 15.875f : 254.0f / (white - black);
        const float v = (float(grey) - black) * gain;
        const int want = v < 0 ? 0 : v > 254 ? 254 : int(v + 0.5f);
        EXPECT_EQ(p.y[100], want) << "call " << call;
        EXPECT_EQ(p.cb[10], grey);
        // This makes sure the run was long enough to reach the limited gain; with fewer calls the
        // test would pass without ever touching it.
        if (call == 11) {
            EXPECT_FLOAT_EQ(gain, 15.875f);
        }
    }
}

TEST_F(ConvertTest, NoiseReductionNeverGivesYAbove254)
{
    picture_nr_set_level(3);
    std::mt19937 rng(3);
    for (int call = 0; call < 6; call++) {
        Planes p(64, 32, 0);
        // About half of the samples are 255 and the others random, so the stretch has a wide range
        // and many values that would land above 254 if they were not limited.
        for (auto& v : p.y)
            v = uint8_t(rng() % 2 ? 255 : rng());
        p.nr(5, 500 + call * 40);
        if (call == 0)
            continue; // the call that loads the state passes the picture as it is
        EXPECT_LE(*std::max_element(p.y.begin(), p.y.end()), 254) << call;
    }
}

// The picture threads share the six slots under one lock; slots 0 and 1 are one state.
TEST_F(ConvertTest, NoiseReductionSlotsTakeConcurrentThreads)
{
    picture_nr_set_level(2);
    std::vector<std::thread> threads;
    // Slots 0 and 1 make two threads work on the same state, while 2 and 5 have their own. Each
    // thread builds its own planes, so the slot state is what they share.
    for (int slot : {0, 1, 2, 5})
        threads.emplace_back([slot] {
            for (int i = 0; i < 20; i++) {
                Planes p(64, 16, uint8_t(60 + slot));
                p.nr(slot, 1000 + i * 20);
                EXPECT_LE(*std::max_element(p.y.begin(), p.y.end()), 254);
            }
        });
    // Joining is required before the vector goes out of scope, because destroying a running
    // std::thread ends the program.
    for (auto& t : threads)
        t.join();
}

// --- JPEG, read back by the real decoder ---------------------------------------------

struct Decoded {
    std::string probe; // "codec,width,height,pix_fmt"
    std::vector<uint8_t> raw;
};

// Writes the JPEG to a file, has ffprobe describe it and ffmpeg unpack it to planar samples: the
// whole Y plane, then Cb, then Cr. If ffmpeg fails, raw stays empty, which the caller's size check
// catches.
Decoded decode(const EncPicture& p, const char* pix_fmt)
{
    TempDir dir;
    // The length is passed explicitly because JPEG data contains zero bytes, at which a plain C
    // string would end.
    std::string jpg(reinterpret_cast<const char*>(p.jpeg.get()), p.jpeg_len);
    write_file(dir.file("p.jpg"), jpg);
    Decoded d;
    std::string err;
    run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,pix_fmt", "-of",
                 "csv=p=0", dir.file("p.jpg")},
                &d.probe, &err);
    // ffprobe ends its line with a newline, which would break the exact comparisons of the probe
    // text.
    while (!d.probe.empty() && (d.probe.back() == '\n' || d.probe.back() == '\r'))
        d.probe.pop_back();
    std::string out;
    if (run_process({"ffmpeg", "-v", "error", "-i", dir.file("p.jpg"), "-f", "rawvideo", "-pix_fmt", pix_fmt,
                     dir.file("p.raw")},
                    &out, &err) == 0) {
        const std::string raw = read_file(dir.file("p.raw"));
        d.raw.assign(raw.begin(), raw.end());
    }
    return d;
}

// The result is in sample levels, 0 for identical planes. n must not be 0, as the division would
// then give no number.
double mean_abs(const uint8_t* a, const uint8_t* b, size_t n)
{
    double s = 0;
    for (size_t i = 0; i < n; i++)
        s += std::abs(int(a[i]) - int(b[i]));
    return s / double(n);
}

// Bars across, a ramp down: smooth areas and edges as a camera picture has them.
void fill_test_picture(EncPicture& p)
{
    // Rows are packed at the picture's current width, not the allocated one, so width and height
    // must be set before the call. Luma runs from 16 to at most 16 + 7 * 27 + 7 = 212, Cb switches
    // between 68 and 188, and Cr climbs from 64 to 191, so nothing wraps.
    const int cw = p.width / 2;
    for (int r = 0; r < p.height; r++)
        for (int x = 0; x < p.width; x++) {
            const int bar = x * 8 / p.width;
            p.y[size_t(r) * p.width + x] = uint8_t(16 + bar * 27 + r * 8 / p.height);
            if (x < cw) {
                p.cb[size_t(r) * cw + x] = uint8_t(128 + ((x * 8 / cw) % 2 ? 60 : -60));
                p.cr[size_t(r) * cw + x] = uint8_t(64 + r * 128 / p.height);
            }
        }
}

TEST(Jpeg, DecodesCloseToItsPlanesInBothSamplings)
{
    struct Case {
        int width, height;
        bool is420;
        const char* pix_fmt;
        uint8_t sampling; // horizontal and vertical factor of Y in the frame header
    } cases[] = {
        {720, 576, false, "yuvj422p", 0x21},
        {352, 288, false, "yuvj422p", 0x21},
        {176, 144, true, "yuvj420p", 0x22},
        {320, 240, true, "yuvj420p", 0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.pix_fmt);
        EncPicture p;
        // The planes are allocated for 720 × 576 and the picture is then made smaller, so the
        // encoder has to go by width and height rather than by the size of the vectors.
        ASSERT_EQ(enc_picture_alloc(p, 720, 576, 1472), 0);
        p.width = c.width;
        p.height = c.height;
        fill_test_picture(p);
        const int cw = c.width / 2, ch = c.is420 ? c.height / 2 : c.height;
        std::vector<uint8_t> want_cb(size_t(cw) * ch), want_cr(want_cb.size());
        for (int r = 0; r < ch; r++)
            for (int x = 0; x < cw; x++) {
                auto at = [&](const std::vector<uint8_t>& pl, int row) { return pl[size_t(row) * cw + x]; };
                // 4:2:0 halves the chroma rows by averaging two at a time with halves rounded up:
                // 68 and 71 give 70. 4:2:2 keeps the rows as they are.
                want_cb[size_t(r) * cw + x] = c.is420 ? uint8_t((at(p.cb, 2 * r) + at(p.cb, 2 * r + 1) + 1) / 2) : at(p.cb, r);
                want_cr[size_t(r) * cw + x] = c.is420 ? uint8_t((at(p.cr, 2 * r) + at(p.cr, 2 * r + 1) + 1) / 2) : at(p.cr, r);
            }
        const std::vector<uint8_t> y(p.y.begin(), p.y.begin() + size_t(c.width) * c.height);
        ASSERT_EQ(c.is420 ? jpeg_encode_420(p, 90) : jpeg_encode_422(p, 90), 0);
        ASSERT_GT(p.jpeg_len, 0u);
        // SOF0: the Y component's sampling byte follows its id 1.
        const uint8_t* j = p.jpeg.get();
        size_t sof = 0;
        // The sampling byte is at offset 11 of the segment, after marker, length, precision,
        // height, width, component count and id; the bound i + 12 keeps that read inside the data.
        // A JPEG begins with its start marker, so 0 can serve as not found.
        for (size_t i = 0; i + 12 < p.jpeg_len; i++)
            if (j[i] == 0xFF && j[i + 1] == 0xC0) {
                sof = i;
                break;
            }
        ASSERT_NE(sof, 0u);
        EXPECT_EQ(j[sof + 11], c.sampling);
        Decoded d = decode(p, c.pix_fmt);
        EXPECT_EQ(d.probe, std::string("mjpeg,") + std::to_string(c.width) + "," + std::to_string(c.height) + "," +
                               c.pix_fmt);
        const size_t ny = y.size(), nc = want_cb.size();
        // This has to stop the test on a mismatch, because the comparisons below read ny + 2 * nc
        // bytes from raw.
        ASSERT_EQ(d.raw.size(), ny + 2 * nc);
        EXPECT_LT(mean_abs(d.raw.data(), y.data(), ny), 2.0);
        EXPECT_LT(mean_abs(d.raw.data() + ny, want_cb.data(), nc), 2.0);
        EXPECT_LT(mean_abs(d.raw.data() + ny + nc, want_cr.data(), nc), 2.0);
    }
}

void fill_noise(EncPicture& p, unsigned seed)
{
    std::mt19937 rng(seed);
    for (auto* pl : {&p.y, &p.cb, &p.cr})
        for (auto& v : *pl)
            v = uint8_t(rng());
}

// Noise hardly compresses, so the output outgrows the initial 524288 bytes. The picture then owns
// the larger buffer, whose capacity is exactly the length of that JPEG, and later pictures that
// fit are written there without a new allocation.
TEST(Jpeg, ANoisePictureGrowsTheBufferAndThePictureKeepsIt)
{
    EncPicture p;
    ASSERT_EQ(enc_picture_alloc(p, 720, 576, 1472), 0);
    EXPECT_EQ(p.jpeg_cap, 524288u);
    fill_noise(p, 1);
    const uint8_t* first = p.jpeg.get();
    ASSERT_EQ(jpeg_encode_422(p, 90), 0);
    EXPECT_GT(p.jpeg_len, 524288u);
    EXPECT_NE(p.jpeg.get(), first);
    EXPECT_EQ(p.jpeg_cap, p.jpeg_len);
    EXPECT_EQ(decode(p, "yuvj422p").probe, "mjpeg,720,576,yuvj422p");
    // A small picture afterwards goes into the grown buffer.
    const uint8_t* grown = p.jpeg.get();
    p.width = 176;
    p.height = 144;
    fill_test_picture(p);
    ASSERT_EQ(jpeg_encode_422(p, 90), 0);
    EXPECT_EQ(p.jpeg.get(), grown);
    EXPECT_EQ(decode(p, "yuvj422p").probe, "mjpeg,176,144,yuvj422p");
}

TEST(Jpeg, ALibraryErrorDropsThePictureAndLeavesItsBufferUsable)
{
    EncPicture p;
    ASSERT_EQ(enc_picture_alloc(p, 720, 576, 1472), 0);
    // A small own buffer, so the encoder grows it several times before it is refused more.
    p.jpeg.reset(static_cast<uint8_t*>(std::malloc(4096)));
    // The capacity must be changed along with the buffer: left at 524288 it would promise the
    // encoder room that 4096 bytes do not have.
    p.jpeg_cap = 4096;
    const uint8_t* own = p.jpeg.get();
    fill_noise(p, 2);
    LogCapture log;
    // 100000 lies above the 4096 bytes of the buffer and far below what the noise needs, so
    // growing succeeds at first and is refused later. The limit must go back to 0 before the test
    // ends, as no fixture clears it for the next one.
    convert_set_jpeg_limit_for_test(100000);
    for (int q : {90, 97}) {
        // A failed encode leaves length 0 and the picture's original buffer and capacity, not a
        // pointer to one of the grown buffers.
        EXPECT_EQ(jpeg_encode_422(p, q), -1) << q;
        EXPECT_EQ(p.jpeg_len, 0u);
        EXPECT_EQ(p.jpeg.get(), own);
        EXPECT_EQ(p.jpeg_cap, 4096u);
    }
    EXPECT_EQ(jpeg_encode_420(p, 90), -1);
    EXPECT_TRUE(log.contains("beeld: jpeg: "));
    // The growth helper's buffers went with the failure (the sanitizer build checks for
    // leaks); the picture still encodes.
    convert_set_jpeg_limit_for_test(0);
    fill_test_picture(p);
    ASSERT_EQ(jpeg_encode_422(p, 90), 0);
    EXPECT_EQ(decode(p, "yuvj422p").probe, "mjpeg,720,576,yuvj422p");
}

// The filter folded into the encoder's input, on each path, gives the JPEG and the planes of
// the filter's own pass followed by the encoder, with the filter on or off, in both modes
// and at sizes whose chroma rows end in strips of every width.
TEST_F(ConvertTest, FilterInTheEncoderMatchesFilterThenEncoder)
{
    struct Case {
        int width, height;
        bool frame, enabled;
    } cases[] = {
        {720, 576, true, true}, {720, 288, false, true}, {352, 288, false, true},
        {176, 144, true, true}, {720, 576, true, false}, {720, 16, true, true},
    };
    for (const Case& c : cases)
        for (bool avx2 : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.frame ? " frame" : " field")
                                            << (c.enabled ? "" : " off") << (avx2 ? "" : " no AVX2"));
            chroma_vfilter_set_enabled(c.enabled);
            EncPicture two, one;
            ASSERT_EQ(enc_picture_alloc(two, c.width, c.height, 1472), 0);
            ASSERT_EQ(enc_picture_alloc(one, c.width, c.height, 1472), 0);
            fill_test_picture(two);
            std::mt19937 rng(uint32_t(c.width + c.height));
            // Up to 63 is added to each chroma sample, so neighbouring rows differ and the filter
            // has something to change in each column.
            for (auto* pl : {&two.cb, &two.cr})
                for (auto& v : *pl)
                    v = uint8_t(v + rng() % 64);
            one.y = two.y, one.cb = two.cb, one.cr = two.cr;
            // The two-pass reference is always made without AVX2, so the comparison also holds the
            // AVX2 path to the plain one. The switch must be set again before the folded encode.
            convert_allow_avx2_for_test(false);
            chroma_vfilter(two, c.frame);
            ASSERT_EQ(jpeg_encode_422(two, 90), 0);
            convert_allow_avx2_for_test(avx2);
            ASSERT_EQ(jpeg_encode_422_filtered(one, 90, c.frame), 0);
            ASSERT_GT(one.jpeg_len, 0u);
            // Given both ends, std::equal also compares the lengths, so a JPEG that is merely a
            // prefix of the other fails.
            EXPECT_TRUE(std::equal(one.jpeg.get(), one.jpeg.get() + one.jpeg_len, two.jpeg.get(),
                                   two.jpeg.get() + two.jpeg_len));
            // The folded encoder has to leave the filtered chroma in the planes too, not just in
            // the JPEG.
            EXPECT_EQ(one.cb, two.cb);
            EXPECT_EQ(one.cr, two.cr);
        }
}

TEST(Jpeg, RefusesPicturesItCannotFeed)
{
    EncPicture p;
    ASSERT_EQ(enc_picture_alloc(p, 352, 288, 704), 0);
    // 280 is 17 groups of 16 rows and 8 rows left over. The 304 below is 19 full groups, so there
    // it is the allocated size alone that makes the encoder refuse.
    p.height = 280; // 4:2:0 needs 16-row groups
    EXPECT_EQ(jpeg_encode_420(p, 90), -1);
    p.height = 304; // beyond the allocation
    EXPECT_EQ(jpeg_encode_422(p, 90), -1);
    // A picture that was never allocated has no planes to read; the call must return -1 and leave
    // the length at 0.
    EncPicture none;
    EXPECT_EQ(jpeg_encode_422(none, 90), -1);
    EXPECT_EQ(none.jpeg_len, 0u);
}

} // namespace
