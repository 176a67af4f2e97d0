// The DAC noise reduction on the in-memory bank with a test clock: registers 132 and 140,
// the OSD word, the burst PLL range, the auto level, the level control on a scripted
// histogram, the colour killer's delay and register 100 of the preview settings.
#include "picture/noise.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "hw/regmap.h"
#include "rx/receiver.h"
#include "rx/regulator.h"
#include "rx/rx_fixture.h"
#include "rx/search.h"

namespace {

class NoiseTest : public RxTest {
protected:
    void SetUp() override
    {
        RxTest::SetUp();
        clock_set_for_test(t);
    }
    void TearDown() override
    {
        clock_clear_for_test();
        RxTest::TearDown();
    }
    static void filter_code(const char* name)
    {
        uint32_t c = uint32_t(filter_row(name).code);
        reg_write(reg::ST_LOCK, (c & 7) << 27 | (c >> 3) << 14);
    }
    void tick(double line_hz = 15625, int times = 1)
    {
        for (int i = 0; i < times; i++) {
            t += 40;
            clock_set_for_test(t);
            dac_nr_tick(line_hz, 35);
        }
    }
    int64_t t = 5000000;
};

TEST_F(NoiseTest, strengthNamesAndRegisters)
{
    struct Case {
        const char* tnr;
        const char* filter;
        const char* osd;
        int lv;
        uint32_t r132_tnr_bits; // bits 20-23 and 0
    };
    const Case cases[] = {
        {"\"minimaal\"", "16", " NR LIGHT           ", 0, 3u << 20 | 1},
        {"\"licht\"", "16", " NR LIGHT           ", 0, 3u << 20 | 1},
        {"\"sterk\"", "16", " NR STRONG          ", 0, 3u << 20 | 2u << 22 | 1},
        {"\"auto\"", "27", " NR OFF             ", -1, 0}, // a clean 27 MHz signal: no TNR
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tnr);
        dac_nr_reset_for_test();
        filter_code(c.filter);
        store("dac_tnr", c.tnr);
        ms_reset_for_test();
        picture_regs_apply();
        tick(15625, 2); // the OSD word follows the auto level one tick later
        EXPECT_EQ(dac_nr_osd_text(), c.osd);
        EXPECT_EQ(dac_nr_figures().lv, c.lv);
        EXPECT_EQ(reg_read(reg::TNR_CONTROL) & (0xF00001u), c.r132_tnr_bits);
        EXPECT_EQ(reg_read(reg::TNR_CONTROL) & 0x40000000u, 0x40000000u);
        if (c.r132_tnr_bits == 0) {
            EXPECT_EQ(reg_read(reg::LEVEL_CONTROL), 0x2000u);
        }
    }
}

TEST_F(NoiseTest, burstPllRangeFromTheLineFrequency)
{
    const double cases[][2] = {{15625, 1}, {15625.5, 1}, {15627, 2}, {15640.625, 5}};
    for (auto& c : cases) {
        tick(c[0]);
        EXPECT_EQ(dac_pll_range(), int(c[1])) << c[0];
    }
}

TEST_F(NoiseTest, colourKillerWaitsHalfASecondAfterTheBurstFades)
{
    filter_code("16");
    store("dac_tnr", "\"licht\"");
    reg_write(reg::PICTURE, reg::PICTURE_BURST);
    tick(15625, 10);
    EXPECT_FALSE(dac_nr_figures().zw);
    reg_write(reg::PICTURE, 0);
    int64_t faded = 0;
    for (int i = 0; i < 200 && !dac_nr_figures().zw; i++) {
        tick();
        if (faded == 0 && dac_nr_osd_text().find("B&W") == std::string::npos && i == 34)
            faded = t; // 0.98^35 < 0.5: the average has just fallen below one half
    }
    ASSERT_TRUE(dac_nr_figures().zw);
    EXPECT_GE(t - faded, 500);
    EXPECT_LE(t - faded, 560);
    EXPECT_TRUE(reg_read(reg::TNR_CONTROL) & 1u << 19);
}

// Register 144 as the FPGA answers the bin selected in register 140: 2000 pixels in each of
// bins 14-21, the bin's number and a toggle. A fault flips the toggle from one bin on, or
// leaves one bin answering with the number of the one before.
class Histogram : public RegScript {
public:
    int flip_from = -1, silent = -1;
    std::atomic<int> reads{0};
    uint32_t read() override
    {
        reads++;
        int bin = int(reg_read(reg::LEVEL_CONTROL) >> 2) & 0x3F;
        uint32_t count = bin >= 14 && bin <= 21 ? 2000 : 0;
        uint32_t toggle = flip_from >= 0 && bin >= flip_from ? 1 : 0;
        uint32_t number = uint32_t(bin == silent ? bin - 1 : bin);
        return toggle << 31 | number << 24 | count;
    }
};

TEST_F(NoiseTest, levelControlReadsTheHistogramAndRestoresRegister140)
{
    struct Case {
        const char* name;
        int flip_from, silent;
        bool completes;
    };
    const Case cases[] = {
        {"consistent", -1, -1, true},
        {"toggle changes at bin 40", 40, -1, false},
        {"bin 17 silent", -1, 17, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dac_nr_reset_for_test();
        filter_code("16");
        store("dac_tnr", "\"licht\"");
        picture_regs_apply();
        ASSERT_TRUE(dac_tnr_present());
        ASSERT_EQ(reg_read(reg::LEVEL_CONTROL), 0x2000u);
        Histogram h;
        h.flip_from = c.flip_from;
        h.silent = c.silent;
        board_set_reg_script(reg::HISTOGRAM, &h);
        tick();
        board_set_reg_script(reg::HISTOGRAM, nullptr);
        EXPECT_GE(h.reads, 18);
        DacNrFigures f = dac_nr_figures();
        uint32_t r140 = reg_read(reg::LEVEL_CONTROL);
        if (c.completes) {
            // 16000 pixels: 2 % lie 2.56 levels into bin 14, 98 % 13.44 levels into bin 21.
            EXPECT_EQ(f.p2, 162);
            EXPECT_EQ(f.p98, 285);
            EXPECT_GT(f.ct, 100);
            EXPECT_NE(r140 & 0xFF00u, 0x2000u);
            EXPECT_EQ(r140 & 0xFCu, 0u); // no bin select left behind
        } else {
            EXPECT_EQ(f.p2, -999);
            EXPECT_EQ(f.ct, 100);
            EXPECT_EQ(r140, 0x2000u); // the base value, restored
        }
    }
}

TEST_F(NoiseTest, aRunningSearchHoldsRegister140NeutralAndReadsNoHistogram)
{
    receiver_apply_all();
    filter_code("16");
    store("dac_tnr", "\"licht\"");
    picture_regs_apply();
    Histogram h;
    board_set_reg_script(reg::HISTOGRAM, &h);
    tick();
    ASSERT_NE(reg_read(reg::LEVEL_CONTROL), 0x2000u);

    search_start(0);
    ASSERT_TRUE(tuner_searching());
    int reads = h.reads;
    tick(15625, 10); // 400 ms: a level step would have come
    EXPECT_EQ(reg_read(reg::LEVEL_CONTROL), 0x2000u);
    EXPECT_EQ(h.reads, reads);
    EXPECT_EQ(dac_nr_osd_text(), " NR OFF             ");

    search_stop();
    ASSERT_FALSE(tuner_searching());
    tick(15625, 7);
    EXPECT_GT(h.reads, reads);
    EXPECT_NE(reg_read(reg::LEVEL_CONTROL), 0x2000u);
    board_set_reg_script(reg::HISTOGRAM, nullptr);
}

using PictureRegisterTest = FakeBoardTest;

// Register 100 from the settings: one case per field.
TEST_F(PictureRegisterTest, PictureProcessingRegisterFromTheSettings)
{
    struct Case {
        const char* key;
        double value;
        uint32_t word;
    };
    // defaults: capture, 25 a second, comb on, burst range 1, saturation 64, D1 workers
    const uint32_t base = 1u | 2u | 4u | 1u << 4 | 64u << 8 | 3u << 24;
    const Case cases[] = {
        {"prev_fps", 25, base},
        {"prev_fps", 50, base & ~2u},
        {"prev_sat", 0, (base & ~0xFF00u) | 1u << 8},
        {"prev_sat", 200, (base & ~0xFF00u) | 128u << 8},
        {"prev_sat", 500, (base & ~0xFF00u) | 255u << 8},
        {"prev_hue", -90, base | 0xC0u << 16},
        {"prev_hue", 180, base | 0x80u << 16},
        {"prev_sharp", 3.7, base | 3u << 26},
    };
    for (const Case& c : cases) {
        cfg_reset_to_defaults();
        cfg_set_num(c.key, c.value);
        picture_regs_apply();
        EXPECT_EQ(reg_read(reg::PICPROC), c.word) << c.key << " " << c.value;
    }
    cfg_reset_to_defaults();
    cfg_set_bool("prev_comb", false);
    cfg_set_bool("prev_raw", true);
    picture_regs_apply();
    EXPECT_EQ(reg_read(reg::PICPROC), (base & ~4u) | 8u);
}

} // namespace
