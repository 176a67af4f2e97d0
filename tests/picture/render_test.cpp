// The renderer by pixels at known places: the canvas conversion, the spectrum's messages,
// markers and labels, the waveform's skipped lines, the vectorscope's jumps, the phosphor
// over time, and the feed racing the render.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/clock.h"
#include "picture/render_font.h"
#include "render_pictures.h"

namespace {

using namespace render_pictures;

constexpr int BACKGROUND_Y = 5; // the spectrum's (5, 5, 5)

// Runs the renderer on a clock that moves only when a test calls later(), so that fading and
// pauses are exact. The renderer's state outlives a test, hence the reset both before and after.
class RenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        renderer_reset_for_test();
        clock_set_for_test(now);
        renderer_set_inputs(in);
    }
    void TearDown() override
    {
        clock_clear_for_test();
        renderer_reset_for_test();
    }
    void later(int64_t ms)
    {
        now += ms;
        clock_set_for_test(now);
    }
    void feed(const std::vector<uint8_t>& m) { renderer_feed(m.data(), m.size()); }
    // The copy is kept so that a test can give the renderer the same inputs again after a reset.
    void inputs(const RendererInputs& r)
    {
        in = r;
        renderer_set_inputs(in);
    }
    int64_t now = 1000000;
    RendererInputs in;
};

// "" when the text stands at (x, y) in the small font, grey on the spectrum's background.
std::string small_text_problem(const Planes& p, int x, int y, const std::string& text, int align)
{
    const int adv = RENDER_SMALL_ADVANCE, gw = RENDER_SMALL_W, gh = RENDER_SMALL_H;
    const int len = int(text.size());
    // A negative align starts the text at x, zero centres it and a positive one ends it at x. The
    // glyphs' top row lies 8 above y.
    const int left = align < 0 ? x : align == 0 ? x - len * adv / 2 : x - len * adv, top = y - 8;
    for (int i = 0; i < len; i++) {
        // The font begins at the space, code 32, so '1' (49) is glyph 17. Each glyph takes gw * gh
        // bytes, row by row.
        int code = static_cast<unsigned char>(text[size_t(i)]) - 32;
        const uint8_t* g = RENDER_FONT_SMALL + size_t(code) * size_t(gw * gh);
        for (int r = 0; r < gh; r++)
            for (int c = 0; c < adv; c++) {
                int cov = g[r * gw + c], luma = p.luma(left + i * adv + c, top + r);
                // Nearly solid pixels must be bright and empty ones dark. Coverage from 1 to 199,
                // the smoothed edges, is not judged, because its luma depends on the blending.
                if ((cov >= 200 && luma < 60) || (cov == 0 && luma > 12))
                    return "'" + text + "' glyph " + std::to_string(i) + " at " + std::to_string(c) + "," +
                           std::to_string(r) + ": coverage " + std::to_string(cov) + ", luma " + std::to_string(luma);
            }
    }
    return "";
}

TEST(RenderCanvas, ConvertsPixelPairsWithTheIntegerFormula)
{
    struct Case {
        uint8_t rgb[6];
        int y0, y1, cb, cr;
    };
    // Two pixels share one Cb and Cr. The red and green pair keeps its own lumas, 76 and 149, but
    // gets a Cb of 64 and a Cr of 138, where red alone has 85 and 255.
    const Case cases[] = {
        {{255, 255, 255, 255, 255, 255}, 255, 255, 128, 128},
        {{0, 0, 255, 0, 0, 255}, 28, 28, 255, 107},
        {{255, 0, 0, 255, 0, 0}, 76, 76, 85, 255},
        {{255, 0, 0, 0, 255, 0}, 76, 149, 64, 138},
        {{5, 5, 5, 5, 5, 5}, 5, 5, 128, 128},
    };
    std::vector<uint8_t> rgb(size_t(W) * H * 3), y(size_t(W) * H), cb(size_t(W / 2) * H), cr(size_t(W / 2) * H);
    // The pairs stand side by side in row 7, not row 0, so that a wrong row length shows. Case 3
    // covers pixels 6 and 7, and its chroma is at 7 * 360 + 3.
    for (size_t i = 0; i < std::size(cases); i++)
        memcpy(&rgb[(size_t(7) * W + 2 * i) * 3], cases[i].rgb, 6);
    render_canvas_to_ycbcr(rgb.data(), y.data(), cb.data(), cr.data());
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(y[size_t(7) * W + 2 * i], cases[i].y0);
        EXPECT_EQ(y[size_t(7) * W + 2 * i + 1], cases[i].y1);
        EXPECT_EQ(cb[size_t(7) * W / 2 + i], cases[i].cb);
        EXPECT_EQ(cr[size_t(7) * W / 2 + i], cases[i].cr);
    }
}

TEST_F(RenderTest, SpectrumWaitsAfterASwitchAndIgnoresBadMessages)
{
    // The waveform first, then the spectrum without a message: only the centred text.
    feed(waveform_msg({{0, 100}}, std::vector<uint16_t>(2000, 500)));
    // Makes the next render a change of mode.
    render(2);
    later(40);
    Planes waiting = render(1);
    int text_pixels = 0;
    for (int row = 0; row < H; row++)
        for (int x = 0; x < W; x++) {
            int l = waiting.luma(x, row);
            // A box of 180 by 19 pixels around the middle of the picture, where the text may
            // stand. Outside it a single stray pixel fails the test.
            if (row >= 279 && row <= 297 && x >= 270 && x < 450) {
                text_pixels += l > 60;
                continue;
            }
            ASSERT_EQ(l, BACKGROUND_Y) << x << "," << row;
        }
    EXPECT_GT(text_pixels, 300) << "\"waiting for spectrum\" in the large font";

    // Messages with 15 or 1025 values or cut short change nothing, before and after a good one.
    std::vector<uint8_t> short_msg = baseband_msg(1024, {80});
    // The header still claims 1024 values but 1023 follow. The last entry below ends at byte 20,
    // inside the 32-byte header.
    short_msg.resize(32 + 1023);
    const std::vector<std::vector<uint8_t>> bad = {baseband_msg(15, {80}), baseband_msg(1025, {80}), short_msg,
                                                   std::vector<uint8_t>(short_msg.begin(), short_msg.begin() + 20)};
    for (const auto& m : bad) {
        later(40);
        feed(m);
        EXPECT_EQ(render(1), waiting);
    }
    later(40);
    feed(baseband_msg(1024, {80}));
    Planes good = render(1);
    EXPECT_FALSE(good == waiting);
    for (const auto& m : bad) {
        later(40);
        feed(m);
        EXPECT_EQ(render(1), good);
    }
    // The traces were not touched either: a second good message averages with the first only.
    later(40);
    feed(baseband_msg(1024, {80}));
    Planes twice = render(1);
    // The reference run has the same two good messages with no bad ones between them. If a bad
    // message had reached the averages, the two pictures would differ. The gap is 200 ms in the
    // first run and 40 ms here, so the average must go by messages, not by time.
    renderer_reset_for_test();
    renderer_set_inputs(in);
    feed(baseband_msg(1024, {80}));
    render(1);
    later(40);
    feed(baseband_msg(1024, {80}));
    EXPECT_EQ(render(1), twice);
}

TEST_F(RenderTest, BasebandMarkersStandAtTheirFrequencies)
{
    // x of f: 52 + f / 10 MHz × 660; the dashes run 4 rows on, 4 off from row 12.
    auto marked = [](const Planes& p, int x) {
        // Row 204 is 12 + 24 * 8, the first of a dash that ends at 207; the gap is 208 to 211.
        // Testing both ends of each tells a marker from a solid line or a trace.
        return p.luma(x, 204) > 40 && p.luma(x, 207) > 40 && p.luma(x, 208) == BACKGROUND_Y &&
               p.luma(x, 211) == BACKGROUND_Y;
    };
    struct Case {
        const char* name;
        bool am;
        std::vector<int> marked, clear;
    };
    // 7.02 MHz gives 52 + 463.3, so 515; 7.2 MHz gives 527 and 5.5 MHz gives 415. Column 345 fits
    // 4.43 MHz, the PAL colour subcarrier, and is marked in both cases. 516 and 526 must stay
    // clear, which pins the neighbouring columns. With AM the two set frequencies must have no
    // effect.
    const Case cases[] = {
        {"FM 1 at 7.02, FM 2 at 7.2 MHz", false, {515, 527, 345}, {415, 516, 526}},
        {"AM: both at 5.5 MHz", true, {415, 345}, {515, 527}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererInputs r;
        r.f1_mhz = 7.02, r.f2_mhz = 7.2, r.am = c.am;
        inputs(r);
        later(40);
        feed(baseband_msg());
        Planes p = render(1);
        for (int x : c.marked)
            EXPECT_TRUE(marked(p, x)) << x;
        for (int x : c.clear)
            EXPECT_FALSE(marked(p, x)) << x;
    }
}

TEST_F(RenderTest, IfLabelsReadTheReceivedFrequency)
{
    struct Case {
        const char* label;
        double lnb_mhz;
        bool above;
        double lo_hz, grid_hz; // a grid line of the absolute frequency
    };
    // Below the received signal the oscillator adds: 9748 + 620 = 10368 MHz, read as 10.368. Above
    // it the tuner frequency is subtracted: 1272 - 835 = 437.
    const Case cases[] = {
        {"10.368", 9748, false, 620e6, 620e6},
        {"437", 1272, true, 840e6, 835e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RendererInputs r;
        r.lnb_selected = true, r.lnb_lo_mhz = c.lnb_mhz, r.lnb_above = c.above;
        inputs(r);
        later(40);
        feed(spectrum_msg(false, 1024, -27e6f, 52734.375f, c.lo_hz, 0, -40, {60}));
        Planes p = render(1);
        // The 1024 steps of 52734.375 Hz span 54 MHz, from 27 below lo_hz to 27 above. The first
        // case gives 0.5 and x = 382. The second gives 22 / 54, mirrored to 0.593 and x = 443,
        // because with the oscillator above, the received frequency falls as the tuner's rises.
        double frac = (c.grid_hz - c.lo_hz + 27e6) / 54e6;
        int x = int(std::lround(52 + (c.above ? 1 - frac : frac) * 660));
        EXPECT_EQ(small_text_problem(p, x, 556, c.label, 0), "");
    }
}

TEST_F(RenderTest, WaveformSkipsBlankingAndOsdLinesAndFoldsTheSecondField)
{
    RendererInputs r;
    r.ms = true;
    inputs(r);
    Planes empty = render(2);
    // The record below starts at sample 10, which leaves 1790 samples, enough for a whole line of
    // 1728.
    std::vector<uint16_t> codes(1800, 332 + 173); // 350 mV
    auto one_line = [&](int line, bool ms_osd) {
        RendererInputs k = r;
        k.ms_osd = ms_osd;
        inputs(k);
        later(2000); // each case on an empty phosphor
        feed(waveform_msg({{10, line}}, codes));
        return render(2);
    };
    for (int line : {1, 4, 6, 314, 319})
        EXPECT_EQ(one_line(line, false), empty) << line;
    for (int line : {38, 47, 56, 351, 369})
        EXPECT_EQ(one_line(line, true), empty) << line;
    Planes seven = one_line(7, false);
    EXPECT_FALSE(seven == empty);
    EXPECT_GT(seven.luma(360, 212), empty.luma(360, 212) + 40) << "350 mV at row 212";
    EXPECT_EQ(one_line(320, false), seven);
    EXPECT_FALSE(one_line(40, false) == empty) << "line 40 without the OSD lines";
    EXPECT_FALSE(one_line(57, true) == empty);
}

TEST_F(RenderTest, VectorscopeJumpsAboveSixtyThreePixelsDrawNothing)
{
    Planes empty = render(3);
    // The pause empties the phosphor before each segment, so every picture can be compared with
    // the empty one.
    auto segment = [&](int u1) {
        later(2000);
        feed(vector_msg({{{0, 0}, {u1, 0}}}));
        return render(3);
    };
    // 0.25 mV × 0.48828125 pixels per mV: 600 units are 73 pixels, 400 are 49.
    EXPECT_EQ(segment(600), empty);
    // 520 units are 130 mV. This case sits just past the limit, so it catches a comparison that is
    // off by one or rounds down.
    EXPECT_EQ(segment(520), empty); // 63.5 pixels: 64 steps
    Planes drawn = segment(400);
    EXPECT_FALSE(drawn == empty);
    // Column 384 lies on the segment and 430 past its end, so the line must stop at its second
    // point.
    EXPECT_GT(drawn.luma(384, 276), empty.luma(384, 276) + 20);
    EXPECT_EQ(drawn.luma(430, 276), empty.luma(430, 276));
}

TEST_F(RenderTest, PhosphorStaysWithoutMessagesAndStartsEmptyAfterAPause)
{
    unsigned seed = 1;
    // The same message is used throughout, so any difference between pictures comes from the
    // phosphor alone.
    const auto msg = vector_msg({colour_bar_points(1, seed), colour_bar_points(-1, seed)});
    Planes empty = render(3);
    later(40);
    feed(msg);
    Planes first = render(3);
    EXPECT_FALSE(first == empty);
    later(40);
    EXPECT_EQ(render(3), first) << "no message: no fading";
    later(40);
    feed(msg);
    Planes second = render(3);
    EXPECT_FALSE(second == first) << "the second message adds to the faded first";
    // One millisecond over the limit.
    later(1001);
    EXPECT_EQ(render(3), empty) << "after a pause of more than 1 s the phosphor starts empty";
    later(40);
    feed(msg);
    // Equality with the very first picture shows that nothing of the two earlier messages is left.
    EXPECT_EQ(render(3), first);
    // The same for the waveform, and a mode change also starts anew.
    later(40);
    // The vectorscope message drawn just before must leave no trace here; this picture is also the
    // reference for the pause below.
    Planes wave_empty = render(2);
    unsigned s2 = 3;
    std::vector<uint16_t> line = colour_bar_line(s2);
    feed(waveform_msg({{0, 20}}, line));
    later(40);
    Planes wave = render(2);
    later(40);
    EXPECT_EQ(render(2), wave);
    later(1500);
    EXPECT_EQ(render(2), wave_empty);
    // A new Planes is all zero, so the luma must come back untouched or zeroed.
    EXPECT_EQ(render(0).y, Planes().y) << "mode 0 draws nothing";
}

// Messages whose counts claim more than they carry are read only as far as they go (the
// vectors are exactly their size, so that ASan sees any read past them).
TEST_F(RenderTest, MalformedMessagesReadNoFurtherThanTheirLength)
{
    Planes wave_empty = render(2);
    std::vector<uint8_t> many_records = waveform_msg({{0, 100}}, std::vector<uint16_t>(40, 500));
    // The records take bytes 8 to 71, 4 each, and the samples follow. Trusting the count would
    // read samples as records and then run past the end. The one real record must still draw.
    many_records[4] = 255; // 255 records in a header that has room for 16
    later(40);
    feed(many_records);
    Planes wave = render(2);
    EXPECT_FALSE(wave == wave_empty);

    later(2000);
    Planes vec_empty = render(3);
    std::vector<uint8_t> blocks = vector_msg({{{0, 0}, {100, 0}, {200, 0}}});
    blocks[4] = 200;                          // 200 blocks, one present
    // Bytes 10 and 11 hold the point count of the first block, low byte first, after its line
    // number at 8. Only three points are there, and these must still be drawn.
    blocks[10] = 0xFF, blocks[11] = 0x7F;     // and it claims 32767 points
    later(40);
    feed(blocks);
    Planes vec = render(3);
    EXPECT_FALSE(vec == vec_empty);
    EXPECT_GT(vec.luma(380, 276), vec_empty.luma(380, 276));

    later(2000);
    Planes waiting = render(1);
    const float nan = std::nanf(""), inf = INFINITY;
    // Each message has the right length and one bad field: a step that is NaN, zero or negative,
    // an infinite start, then a NaN in each of the two frequencies. One bad value at a time shows
    // that each is checked by itself.
    const std::vector<std::vector<uint8_t>> spectra = {
        spectrum_msg(false, 1024, -27e6f, nan, 1252e6, 0, -40, {60}),
        spectrum_msg(false, 1024, -27e6f, 0, 1252e6, 0, -40, {60}),
        spectrum_msg(false, 1024, -27e6f, -52734.375f, 1252e6, 0, -40, {60}),
        spectrum_msg(false, 1024, inf, 52734.375f, 1252e6, 0, -40, {60}),
        spectrum_msg(false, 1024, -27e6f, 52734.375f, NAN, 0, -40, {60}),
        spectrum_msg(false, 1024, -27e6f, 52734.375f, 1252e6, nan, -40, {60}),
    };
    for (const auto& m : spectra) {
        later(40);
        feed(m);
        EXPECT_EQ(render(1), waiting);
    }
    // All are shorter than the four bytes that carry the type, so even that must not be read.
    for (size_t len : {0, 1, 3}) {
        std::vector<uint8_t> tiny(len, 3);
        renderer_feed(tiny.data(), tiny.size());
    }
    // The length alone must not lead to a read through the null pointer.
    renderer_feed(nullptr, 100);
    std::vector<uint8_t> huge = baseband_msg();
    // One byte over 64 KiB. The header and all 1024 values are intact, so only the size can be the
    // reason to refuse it.
    huge.resize(65537);
    feed(huge);
    later(40);
    EXPECT_EQ(render(1), waiting);
}

// The capture threads render while the main thread feeds: the two mutexes keep them apart.
TEST_F(RenderTest, FeedAndInputsRaceTheRenderSafely)
{
    // The other tests fix the time; here both threads run without it.
    clock_clear_for_test();
    // Shared by both threads, so it must be atomic; a plain bool would itself be a data race.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        unsigned seed = 9;
        const auto vec = vector_msg({colour_bar_points(1, seed)});
        const auto spec = baseband_msg(1024, {40, 90, 120});
        for (int i = 0; !stop.load(); i++) {
            renderer_feed(vec.data(), vec.size());
            renderer_feed(spec.data(), spec.size());
            RendererInputs r;
            // Changes on every round, so the inputs really differ while a picture is being drawn.
            r.scope_line = i % 3;
            renderer_set_inputs(r);
            std::this_thread::yield();
        }
    });
    Planes p;
    // The modes go round in threes and the controller picture in fives, so within 15 pictures each
    // mode is drawn both ways. Only the return value is checked, as the content depends on timing.
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(render_scope_picture(1 + i % 3, p.y.data(), p.cb.data(), p.cr.data(), i % 5 == 0), 0);
    // The feeder loops until it sees this, so it must come before join, which would otherwise
    // never return.
    stop.store(true);
    feeder.join();
}

} // namespace
