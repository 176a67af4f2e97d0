// The stream settings and the preview delivery on the simulated bank: the noise-reduction
// level, the CPU balancing from the host's counter files, the D1 start-up countdown and register 100.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cfg.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/capture.h"
#include "picture/noise.h"
#include "picture/preview.h"
#include "support/board_fixture.h"
#include "system/host.h"

namespace {

using PreviewTest = FakeBoardTest;

TEST_F(PreviewTest, AutoLevelFollowsTheQualityWithHysteresis)
{
    cfg_set_str("prev_tnr", "auto");
    struct Step {
        double q_db;
        int level;
    };
    const Step steps[] = {
        {5, 2}, {8, 2}, {8.5, 1}, {12, 1}, {12.5, 0}, {9, 1}, {NAN, 1}, {1, 3}, {4.5, 2}, {6.5, 2}, {30, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(preview_tnr_step(s.q_db), s.level) << "q " << s.q_db;
        EXPECT_EQ(preview_tnr_level(), s.level);
    }
    struct Fixed {
        const char* setting;
        int level;
    };
    const Fixed fixed[] = {{"uit", 0}, {"licht", 1}, {"middel", 2}, {"sterk", 3}};
    for (const Fixed& f : fixed) {
        cfg_set_str("prev_tnr", f.setting);
        EXPECT_EQ(preview_tnr_step(1), f.level) << f.setting;
    }
}

// A "/proc/stat" with CPU 0 and 1 busy for the given counters (idle and iowait split).
std::string proc_stat(unsigned long long busy0, unsigned long long idle0, unsigned long long busy1,
                      unsigned long long idle1, bool with_cpu1 = true)
{
    auto line = [](int cpu, unsigned long long busy, unsigned long long idle) {
        return "cpu" + std::to_string(cpu) + " " + std::to_string(busy / 2) + " 0 " + std::to_string(busy - busy / 2) +
               " " + std::to_string(idle - idle / 4) + " " + std::to_string(idle / 4) + " 0 0 0 0 0\n";
    };
    std::string s = "cpu  1 2 3 4 5 6 7 8 9 10\n" + line(0, busy0, idle0);
    if (with_cpu1)
        s += line(1, busy1, idle1);
    return s + "intr 12345\n";
}

TEST_F(PreviewTest, BalancingMovesPicturesAwayFromTheBusierCpu)
{
    const std::string path = data.file("stat");
    host_set_paths({.proc = data.path()}); // the host's reader, as the app hands it over
    // Per step: CPU 0 and CPU 1 busy per mille; the skip rates after the step. The load is
    // measured over the last five samples, so a change takes four steps to pass through.
    struct Step {
        int busy0, busy1;
        int skip0, skip1;
    };
    const Step steps[] = {
        {600, 100, 0, 0},   {600, 100, 0, 0},   {600, 100, 0, 0},   {600, 100, 0, 0}, // four samples: nothing yet
        {600, 100, 50, 0},  {600, 100, 100, 0},                                         // CPU 0 busier
        {500, 500, 150, 0}, {500, 500, 200, 0}, {500, 500, 250, 0}, {500, 500, 250, 0}, // 375, 250, 125, 0 apart
        {100, 900, 200, 0}, {100, 900, 150, 0}, {100, 900, 100, 0}, {100, 900, 50, 0},  // CPU 1 busier: give back
        {100, 900, 0, 0},   {100, 900, 0, 50},  {100, 900, 0, 100},                     // then skip on CPU 1
    };
    unsigned long long b0 = 1000, i0 = 1000, b1 = 1000, i1 = 1000;
    int n = 0;
    for (const Step& s : steps) {
        b0 += s.busy0;
        i0 += 1000 - s.busy0;
        b1 += s.busy1;
        i1 += 1000 - s.busy1;
        write_file(path, proc_stat(b0, i0, b1, i1));
        preview_balance_step();
        EXPECT_EQ(capture_skip_rate(0), s.skip0) << "step " << n;
        EXPECT_EQ(capture_skip_rate(1), s.skip1) << "step " << n;
        n++;
    }
}

TEST_F(PreviewTest, BalancingStopsAtNinetyPercentAndIgnoresBadFiles)
{
    const std::string path = data.file("stat");
    host_set_paths({.proc = data.path()}); // the host's reader, as the app hands it over
    unsigned long long b0 = 0, i0 = 0;
    for (int k = 0; k < 40; k++) {
        b0 += 900;
        i0 += 100;
        write_file(path, proc_stat(b0, i0, 100ull * k, 1000ull * k));
        preview_balance_step();
    }
    EXPECT_EQ(capture_skip_rate(0), 900);
    EXPECT_EQ(capture_skip_rate(1), 0);

    // Without the CPU 1 line, or without the file, nothing moves.
    capture_set_skip_rate(0, 300);
    for (int k = 0; k < 6; k++) {
        write_file(path, proc_stat(b0 += 900, i0 += 100, 0, 0, false));
        preview_balance_step();
    }
    host_set_paths({.proc = data.file("missing")});
    preview_balance_step();
    EXPECT_EQ(capture_skip_rate(0), 300);
}

// Register 100 from the settings: one case per field.
TEST_F(PreviewTest, PictureProcessingRegisterFromTheSettings)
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

TEST_F(PreviewTest, WithoutD1WorkersTheFrameMemoryKeepsTheSmallLayout)
{
    preview_fail_workers_for_test(true);
    picture_regs_apply();
    EXPECT_EQ(reg_read(reg::PICPROC) & reg::PICPROC_LAYOUT_D1, 0u);
    EXPECT_FALSE(d1_workers_running());
    EXPECT_EQ(capture_start(), -1); // no capture thread either
    preview_fail_workers_for_test(false);
    preview_d1_set(4, true); // a later retry
    EXPECT_TRUE(d1_workers_running());
    EXPECT_EQ(reg_read(reg::PICPROC) & reg::PICPROC_LAYOUT_D1, reg::PICPROC_LAYOUT_D1);
}

struct PagePictures {
    std::vector<std::vector<uint8_t>> got;
};
PagePictures pages;

void record_parts(const CapturePiece* parts, int count)
{
    std::vector<uint8_t> m;
    for (int i = 0; i < count; i++) {
        auto* p = static_cast<const uint8_t*>(parts[i].data);
        m.insert(m.end(), p, p + parts[i].len);
    }
    pages.got.push_back(std::move(m));
}

// A full packed picture in buffer 0 whose every Y sample is y, announced as sequence seq.
void announce_picture(uint32_t seq, uint8_t y)
{
    const uint32_t word = uint32_t(y) | 128u << 8 | uint32_t(y) << 16 | 128u << 24;
    for (size_t line = 0; line < 576; line++)
        for (size_t i = 0; i < 360; i++)
            frame_store_word(0, line * CAPTURE_PITCH + i * 4, word);
    reg_write(reg::PICTURE, seq);
}

TEST_F(PreviewTest, AfterTheD1ActionTheFirstTwoPicturesAreNotDispatched)
{
    pages = {};
    CaptureWebSink web;
    web.client_count = [] { return 1; };
    web.broadcast_parts = record_parts;
    capture_set_web_sink(web);
    ASSERT_EQ(d1_workers_start(), 0);
    preview_d1_set(7, true);
    EXPECT_EQ(preview_d1_client(), 7);

    // Sequence and the Y level of its picture; whether the page gets it.
    struct Case {
        uint32_t seq;
        uint8_t y;
        bool sent;
    };
    const Case cases[] = {{1, 10, false}, {2, 20, false}, {3, 30, true}, {4, 40, true}};
    for (const Case& c : cases) {
        size_t before = pages.got.size();
        announce_picture(c.seq, c.y);
        for (int i = 0; i < (c.sent ? 400 : 40) && pages.got.size() == before; i++) {
            preview_tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(pages.got.size(), before + (c.sent ? 1 : 0)) << "picture " << c.seq;
        if (c.sent) {
            const std::vector<uint8_t>& m = pages.got.back();
            ASSERT_EQ(m.size(), 8u + 720 * 576 * 2);
            EXPECT_EQ(m[3], 5);
            EXPECT_EQ(m[4] | m[5] << 8, 720);
            EXPECT_EQ(m[6] | m[7] << 8, 576);
            EXPECT_EQ(m[8 + 100 * 720 + 5], c.y);
        }
    }
    // Off (or the client gone) forgets the client and counts down again.
    preview_d1_set(7, false);
    EXPECT_EQ(preview_d1_client(), std::nullopt);
    size_t before = pages.got.size();
    announce_picture(5, 50);
    for (int i = 0; i < 60; i++) {
        preview_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pages.got.size(), before);
}

} // namespace
