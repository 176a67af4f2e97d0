// The WSS decoder on synthesised lines with the test's own clock: debouncing, the
// fields of the status message, blanking and forgetting.
#include "picture/wss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/test_support.h"
#include "support/wss_line.h"

namespace {

// The decoder's state is shared by the whole process, so it is reset both before and after each
// test. Time is passed in with every call, which lets the tests step through seconds without
// waiting.
class WssTest : public ::testing::Test {
protected:
    void SetUp() override { wss_reset_for_test(); }
    void TearDown() override { wss_reset_for_test(); }

    // n lines 40 ms apart (a picture every other field); true when every one said "blank".
    bool feed(const WssLine& l, int n)
    {
        const std::vector<uint8_t> line = l.make();
        bool all = true;
        for (int i = 0; i < n; i++) {
            // The call stands before "&& all" so that it still runs after a line that was not
            // blanked; the other way round the decoder would miss the remaining lines. Each pass
            // also moves the clock, so afterwards now is 40 ms past the last line.
            all = wss_check_line(line.data(), l.width, now) && all;
            now += 40;
        }
        return all;
    }
    int logged(const std::string& text) const
    {
        const auto lines = log.lines();
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& s) { return s.find(text) != std::string::npos; }));
    }

    int64_t now = 50000;
    LogCapture log;
};

// The g1 strings list the code's bits lowest first, so 8 reads "0001" and 7 reads "1110". All six
// codes have an odd number of set bits, as group 1 requires.
TEST_F(WssTest, TwelveEqualDecodesAcceptACodeAtAnyTimingNoiseAndWidth)
{
    struct Case {
        int code, width;
        double offset_ns, noise;
        const char* g1;
        const char* ar;
        const char* fmt;
    } cases[] = {
        {8, 720, 0, 0, "0001", "4:3 full format", "4:3"},
        {7, 720, -1400, 6, "1110", "16:9 full format anamorphic", "16:9"},
        {11, 720, 1450, 10, "1101", "16:9 letterbox center", "4:3"},
        {1, 360, 0, 0, "1000", "14:9 letterbox center", "4:3"},
        {14, 360, 900, 6, "0111", "14:9 full format center", "4:3"},
        {13, 720, 333, 3, "1011", "wider than 16:9 letterbox center", "4:3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " width " << c.width << " offset " << c.offset_ns);
        wss_reset_for_test();
        log.clear();
        WssLine l;
        l.bits = c.code | 0x2A5 << 4; // bits 4-13 as a broadcaster may set them
        l.width = c.width;
        l.offset_ns = c.offset_ns;
        l.noise = c.noise;
        l.seed = unsigned(c.code);
        // Blanking does not wait for acceptance: the first eleven lines are already blanked while
        // the status still shows no code.
        EXPECT_TRUE(feed(l, 11));
        EXPECT_EQ(wss_fields(now).g1, "-") << "eleven are not enough";
        EXPECT_EQ(wss_fields(now).ar, "");
        EXPECT_TRUE(feed(l, 1));
        const WssFields f = wss_fields(now);
        EXPECT_TRUE(f.ok);
        EXPECT_EQ(f.g1, c.g1);
        EXPECT_EQ(f.ar, c.ar);
        EXPECT_EQ(f.fmt, c.fmt);
        EXPECT_EQ(wss_status(now).code, c.code);
        EXPECT_EQ(wss_status(now).anamorphic, c.code == 7);
        EXPECT_TRUE(feed(l, 5)); // the thirteenth and later log nothing more
        EXPECT_EQ(logged(std::string("wss: ") + c.ar), 1);
    }
}

TEST_F(WssTest, LinesWithoutWssNeverBlank)
{
    // Equal high and low levels leave no run-in and no bits, only flat grey.
    WssLine grey;
    grey.high = grey.low = 100;
    WssLine noise = grey;
    noise.noise = 40;
    WssLine weak; // the right signal 20 steps high: below the amplitude threshold
    weak.high = 36;
    for (const WssLine* l : {&grey, &noise, &weak}) {
        EXPECT_FALSE(feed(*l, 15));
        EXPECT_EQ(wss_fields(now).g1, "-");
        EXPECT_FALSE(wss_fields(now).ok);
        // With nothing accepted the format falls back to 16:9, although most of the codes tested
        // above give 4:3.
        EXPECT_EQ(wss_fields(now).fmt, "16:9");
    }
    // Even group-1 parity (code 3) is no decode either.
    WssLine even;
    even.bits = 3;
    EXPECT_FALSE(feed(even, 15));
    EXPECT_EQ(wss_fields(now).g1, "-");
}

TEST_F(WssTest, AnotherCodeRestartsTheCountWithoutChangingTheAcceptedOne)
{
    WssLine eight, seven;
    eight.bits = 8;
    seven.bits = 7;
    feed(eight, 11);
    feed(seven, 1);
    feed(eight, 11);
    // Twenty-two lines of code 8 have been seen by now, but the single 7 after the first eleven
    // threw that count away.
    EXPECT_EQ(wss_status(now).code, -1) << "the count began again";
    feed(eight, 1);
    EXPECT_EQ(wss_status(now).code, 8);
    feed(seven, 1);
    feed(eight, 1);
    // The 7 fed before the last 8 must not count: 1 + 11 would make twelve and switch the format
    // here already.
    feed(seven, 11);
    EXPECT_EQ(wss_fields(now).fmt, "4:3") << "code 8 stays until seven has twelve in a row";
    feed(seven, 1);
    EXPECT_EQ(wss_fields(now).fmt, "16:9");
    EXPECT_EQ(wss_fields(now).ar, "16:9 full format anamorphic");
}

TEST_F(WssTest, BlanksWhileTheRunInStaysThenForgetsAfterTwoSeconds)
{
    WssLine l;
    l.bits = 8;
    feed(l, 12);
    // feed() leaves the clock 40 ms past its last line, so this is the moment of the twelfth
    // decode, from which all steps are measured.
    const int64_t last = now - 40;
    WssLine spoilt = l; // run-in still there, bits unreadable
    spoilt.run_in_only = true;
    WssLine grey;
    grey.high = grey.low = 100;
    const std::vector<uint8_t> s = spoilt.make(), g = grey.make();
    struct Step {
        int64_t at; // ms after the last valid decode
        const std::vector<uint8_t>* line;
        bool blank, ok;
        const char* fmt;
        // The steps share one decoder state and must stay in order of time. A run-in without
        // readable bits does not renew the code: it is seen at 1000 ms, yet at 1001 ms blanking
        // and format are gone. The log line follows just after 2000 ms and comes once.
        int weg; // "wss: weg" lines so far
    } steps[] = {
        {300, &s, true, true, "4:3", 0},    {600, &g, false, true, "4:3", 0},
        {1000, &s, true, true, "4:3", 0},   {1001, &s, false, false, "16:9", 0},
        {2000, &s, false, false, "16:9", 0}, {2001, &g, false, false, "16:9", 1},
        {2500, &s, false, false, "16:9", 1}, {4000, &g, false, false, "16:9", 1},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << "+" << st.at << " ms");
        EXPECT_EQ(wss_check_line(st.line->data(), 720, last + st.at), st.blank);
        const WssFields f = wss_fields(last + st.at);
        EXPECT_EQ(f.ok, st.ok);
        EXPECT_EQ(f.fmt, st.fmt);
        EXPECT_EQ(f.ar, st.ok ? "4:3 full format" : "");
        EXPECT_EQ(logged("wss: weg"), st.weg);
    }
    EXPECT_EQ(wss_fields(last + 4000).g1, "-");
    // Forgotten: the same code needs twelve decodes again.
    now = last + 5000;
    feed(l, 11);
    // If the old code or its count had survived, these eleven decodes would have been enough to
    // bring code 8 back.
    EXPECT_EQ(wss_status(now).code, -1);
}

// The pictures of the web preview lose their data line: Y black, Cb and Cr neutral, and
// only the first line; a line without WSS keeps every sample.
TEST_F(WssTest, APicturesWssLineIsBlankedAndAnyOtherLineKept)
{
    WssLine wss;
    wss.bits = 8;
    std::vector<uint8_t> flat(720, 90);
    struct Case {
        const char* what;
        std::vector<uint8_t> line;
        bool blanked;
    };
    const Case cases[] = {{"wss", wss.make(), true}, {"flat", flat, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> y = c.line, cb(720, 60), cr(720, 200);
        y.resize(2 * 720, 77); // a second line
        EXPECT_EQ(wss_blank_line(y.data(), cb.data(), cr.data(), 720), c.blanked);
        for (int i = 0; i < 720; i++) {
            ASSERT_EQ(y[size_t(i)], c.blanked ? 0 : c.line[size_t(i)]) << i;
            ASSERT_EQ(y[size_t(720 + i)], 77) << i;
        }
        for (int i = 0; i < 720; i++) {
            const bool first_half = i < 360; // Cb and Cr of the first line are width/2 samples
            ASSERT_EQ(cb[size_t(i)], c.blanked && first_half ? 128 : 60) << i;
            ASSERT_EQ(cr[size_t(i)], c.blanked && first_half ? 128 : 200) << i;
        }
    }
}

// Capture threads, D1 workers and the main loop call in at once.
TEST_F(WssTest, ConcurrentCallersAgreeOnOneCode)
{
    WssLine l;
    l.bits = 11;
    const std::vector<uint8_t> line = l.make();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&line, t] {
            for (int i = 0; i < 20; i++) {
                wss_check_line(line.data(), 720, 1000 + i * 40 + t);
                wss_fields(1000 + i * 40);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wss_status(1800).code, 11);
    EXPECT_EQ(logged("wss: 16:9 letterbox center"), 1);
}

} // namespace
