// The two D1 workers on the simulated bank: their start-up and its later retry, and the
// pictures they hand back in the order they were given, without the overwritten ones.
#include "picture/d1_workers.h"

#include <gtest/gtest.h>

#include <vector>

#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/capture.h"
#include "picture/noise.h"
#include "picture/preview.h"
#include "support/board_fixture.h"

namespace {

using D1WorkersTest = FakeBoardTest;

TEST_F(D1WorkersTest, WithoutD1WorkersTheFrameMemoryKeepsTheSmallLayout)
{
    d1_workers_fail_for_test(true);
    picture_regs_apply();
    EXPECT_EQ(reg_read(reg::PICPROC) & reg::PICPROC_LAYOUT_D1, 0u);
    EXPECT_FALSE(d1_workers_running());
    EXPECT_EQ(capture_start(), -1); // no capture thread either
    d1_workers_fail_for_test(false);
    preview_d1_set(4, true); // a later retry
    EXPECT_TRUE(d1_workers_running());
    EXPECT_EQ(reg_read(reg::PICPROC) & reg::PICPROC_LAYOUT_D1, reg::PICPROC_LAYOUT_D1);
}

struct Delivered {
    bool raw;
    int64_t start_ms;
    int width, height;
    bool operator==(const Delivered&) const = default;
};
std::vector<Delivered> delivered;

void record(const EncPicture& pic, bool raw, int64_t start_ms)
{
    delivered.push_back({raw, start_ms, pic.width, pic.height});
}

bool collected(size_t n)
{
    return wait_until(
        [n] {
            d1_workers_collect(record);
            return delivered.size() >= n;
        },
        EVENTUALLY);
}

// A JPEG takes longer than raw planes, so the later raw picture is often done first: it
// waits for the older one. A picture whose buffer the FPGA has moved past is not handed back.
TEST_F(D1WorkersTest, PicturesComeBackInTheOrderTheyWerePosted)
{
    delivered.clear();
    ASSERT_EQ(d1_workers_start(), 0);
    reg_write(reg::PICTURE, 1);
    const uint8_t* src = frame_buffer(0);
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(d1_workers_post(src, 1, 90, false, 100));
    ASSERT_TRUE(d1_workers_post(src, 1, 90, true, 200));
    EXPECT_FALSE(d1_workers_post(src, 1, 90, true, 300)) << "both are busy until collected";
    ASSERT_TRUE(collected(2));
    EXPECT_EQ(delivered, (std::vector<Delivered>{{false, 100, 720, 576}, {true, 200, 720, 576}}));

    reg_write(reg::PICTURE, 3); // picture 1 is being overwritten
    ASSERT_TRUE(d1_workers_post(src, 1, 90, true, 400));
    ASSERT_TRUE(d1_workers_post(src, 3, 90, true, 500));
    ASSERT_TRUE(collected(3));
    EXPECT_EQ(delivered.back(), (Delivered{true, 500, 720, 576}));
    EXPECT_EQ(delivered.size(), 3u);
}

} // namespace
