// The web preview on the simulated bank: the D1 pictures after the "d1" action with their
// start-up countdown, and the preview switched off and on by its setting.
#include "picture/preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/cfg.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/capture.h"
#include "picture/d1_workers.h"
#include "picture/picture_keys.h"
#include "support/board_fixture.h"

namespace {

using PreviewTest = FakeBoardTest;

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

// One page looking, its pictures recorded.
void one_page()
{
    pages = {};
    CaptureWebSink web;
    web.client_count = [] { return 1; };
    web.broadcast_parts = record_parts;
    capture_set_web_sink(web);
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

// Main-loop passes until a page got a picture more than before.
bool page_got_one(size_t before)
{
    return wait_until(
        [before] {
            preview_tick();
            return pages.got.size() > before;
        },
        EVENTUALLY);
}

// A picture not sent is judged after a fixed number of passes: long enough for a worker
// to finish one that was dispatched, on an unloaded machine.
void passes_without_a_picture(int n)
{
    for (int i = 0; i < n; i++) {
        preview_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(PreviewTest, AfterTheD1ActionTheFirstTwoPicturesAreNotDispatched)
{
    one_page();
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
        if (c.sent)
            ASSERT_TRUE(page_got_one(before)) << "picture " << c.seq;
        else
            passes_without_a_picture(40);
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
    passes_without_a_picture(60);
    EXPECT_EQ(pages.got.size(), before);
}

// "prev" off stops the pictures as soon as it is applied; on again, the next one comes.
TEST_F(PreviewTest, TheSwitchStopsAndRestartsThePictures)
{
    one_page();
    ASSERT_EQ(d1_workers_start(), 0);
    JsonPtr off(cJSON_CreateFalse()), on(cJSON_CreateTrue());
    cfg_set_json(KEY_PREV, off.get());
    announce_picture(1, 10);
    passes_without_a_picture(40);
    EXPECT_TRUE(pages.got.empty());
    EXPECT_FALSE(capture_preview_wanted());

    cfg_set_json(KEY_PREV, on.get());
    announce_picture(2, 20);
    ASSERT_TRUE(page_got_one(0));
    EXPECT_EQ(pages.got.back()[8 + 100 * 720 + 5], 20);
}

} // namespace
