// The capture threads on the simulated bank: pictures reach the stream in ticket order
// under an uneven load, also when some tickets carry no picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/capture.h"
#include "picture/render.h"
#include "render_pictures.h"
#include "support/board_fixture.h"
#include "support/test_support.h"

namespace {

using FrameCaptureTest = FakeBoardTest;

std::mutex frames_lock;
std::vector<uint32_t> frames;

void record_raw(const uint8_t*, const uint8_t*, const uint8_t*, int, int, uint32_t frame, int)
{
    std::lock_guard<std::mutex> g(frames_lock);
    frames.push_back(frame);
}

size_t delivered()
{
    std::lock_guard<std::mutex> g(frames_lock);
    return frames.size();
}

// Raw pictures of size 1 into record_raw, for as many sessions as the sink says.
void stream_raw_d1_to(int (*sessions)())
{
    CaptureStreamSink sink;
    sink.video_sessions = sessions;
    sink.send_raw = record_raw;
    capture_set_stream_sink(sink);
    CaptureParams p;
    p.size_index = 1;
    p.raw = true;
    capture_set_params(p);
    capture_set_stream_format(1, true, 0);
}

std::atomic<uint32_t> copied{0};
void count_copy(int) { copied.fetch_add(1); }

TEST_F(FrameCaptureTest, PicturesReachTheStreamInTicketOrder)
{
    // Extra work per picture of thread 0 and 1 (µs); every how many pictures the status
    // names no buffer (0 = never), so that ticket is passed on without a picture.
    struct Case {
        const char* what;
        int delay0_us, delay1_us;
        int no_buffer_every;
    };
    const Case cases[] = {
        {"thread 0 slow", 15000, 0, 0},
        {"thread 1 slow", 0, 15000, 0},
        {"slow, with empty tickets", 12000, 1000, 3},
    };
    for (const Case& c : cases) {
        reset_all_modules_for_test();
        ASSERT_EQ(board_open(fake.path().c_str()), 0);
        bank_set_present(true);
        frames.clear();
        stream_raw_d1_to([] { return 1; }); // the field path: copy, filter, scale
        capture_set_work_delay_for_test(0, c.delay0_us);
        capture_set_work_delay_for_test(1, c.delay1_us);
        copied.store(0);
        capture_set_after_copy_for_test(count_copy);
        // No picture before the first status of the loop: a slow start would otherwise take
        // the reset value (buffer 0, sequence 0) as a picture.
        reg_write(reg::PICTURE, 3u << reg::PICTURE_BUF_SHIFT);
        ASSERT_EQ(capture_start(), 0) << c.what;

        // Pictures come faster than the slow thread works, but never faster than a copy: a
        // copy slowed past the buffers' turn (a sanitizer, a loaded machine) drops its picture.
        uint32_t seq = 0, with_buffer = 0;
        auto deadline = std::chrono::steady_clock::now() + EVENTUALLY;
        while (delivered() < 40 && std::chrono::steady_clock::now() < deadline) {
            seq++;
            uint32_t buf = c.no_buffer_every && seq % c.no_buffer_every == 0 ? 3 : seq % 3;
            reg_write(reg::PICTURE, buf << reg::PICTURE_BUF_SHIFT | seq);
            if (buf != 3) {
                with_buffer++;
                wait_until([&] { return copied.load() >= with_buffer; }, EVENTUALLY);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        capture_reset_for_test(); // joins: nothing is delivered after this
        ASSERT_GE(frames.size(), 40u) << c.what;
        for (size_t i = 1; i < frames.size(); i++)
            ASSERT_LT(frames[i - 1], frames[i]) << c.what << " at " << i;
        if (c.no_buffer_every) {
            for (uint32_t f : frames)
                EXPECT_NE(f % c.no_buffer_every, 0u) << c.what;
        }
    }
}

// With nobody to make pictures for the capture threads rest; the first wish wakes them:
// a viewer (RTSP calls capture_wake once a client plays), or the web preview.
std::atomic<int> viewers{0};
void drop_message(const uint8_t*, size_t) {}

TEST_F(FrameCaptureTest, RestingThreadsWakeForAViewerOrTheWebPreview)
{
    for (bool viewer : {true, false}) {
        SCOPED_TRACE(viewer ? "viewer" : "web preview");
        reset_all_modules_for_test();
        ASSERT_EQ(board_open(fake.path().c_str()), 0);
        bank_set_present(true);
        frames.clear();
        viewers.store(0);
        stream_raw_d1_to([] { return viewers.load(); });
        reg_write(reg::PICPROC, reg::PICPROC_CAPTURE | reg::PICPROC_LAYOUT_D1);
        ASSERT_EQ(capture_start(), 0);
        int64_t now = 0;
        board_tick(now); // a picture that nobody wants

        if (viewer) {
            viewers.store(1);
            capture_wake();
        } else {
            capture_set_preview_wanted(true);
        }
        uint32_t sent = 0;
        bool got = wait_until(
            [&] {
                board_tick(now += 40);
                return viewer ? delivered() >= 2 : capture_preview_send(&sent, drop_message);
            },
            EVENTUALLY);
        capture_reset_for_test();
        EXPECT_TRUE(got);
    }
}

// The FPGA moving on while the first camera picture is copied: the test's stand-in for a
// capture thread slowed past the buffers' turn.
std::atomic<int> copies{0};
std::atomic<uint32_t> moved_to{0};
void fpga_moves_on_during_first_copy(int)
{
    if (copies.fetch_add(1) == 0)
        reg_write(reg::PICTURE, 2u << reg::PICTURE_BUF_SHIFT | moved_to.load());
}

TEST_F(FrameCaptureTest, APictureWhoseBufferIsWrittenAgainDuringItsCopyIsDroppedAndCounted)
{
    struct Case {
        uint32_t taken, moved; // sequence counter at the take; pictures written during the copy
        bool delivered;
    };
    const Case cases[] = {
        {7, 1, true},       // the next picture went into another buffer
        {7, 2, false},      // the one after that goes into the copied buffer again
        {0xFFFF, 2, false}, // the counter wraps
        {7, 5, false},
    };
    for (const Case& c : cases) {
        reset_all_modules_for_test();
        ASSERT_EQ(board_open(fake.path().c_str()), 0);
        bank_set_present(true);
        frames.clear();
        copies.store(0);
        moved_to.store((c.taken + c.moved) & reg::PICTURE_SEQ_MASK);
        stream_raw_d1_to([] { return 1; });
        capture_set_after_copy_for_test(fpga_moves_on_during_first_copy);
        reg_write(reg::PICTURE, 1u << reg::PICTURE_BUF_SHIFT | c.taken);
        ASSERT_EQ(capture_start(), 0);
        // Either way a picture follows: the copied one, or the newest after the move.
        ASSERT_TRUE(wait_until([] { return delivered() > 0; }, std::chrono::seconds(20)));
        capture_reset_for_test();
        EXPECT_EQ(frames[0], c.delivered ? c.taken : moved_to.load()) << c.taken << "+" << c.moved;
        EXPECT_EQ(frame_overwritten_count(), c.delivered ? 0u : 1u) << c.taken << "+" << c.moved;
    }
}

std::mutex planes_lock;
std::vector<uint8_t> last_y;
int raw_count = 0;
std::vector<std::pair<int, int>> ctrl_sizes;
std::vector<uint8_t> last_ctrl_jpeg;

// The render mode through the capture threads: the stream gets the 720 × 576 spectrum
// picture as raw planes, the controller its 320 × 240 JPEG of the scaled layout.
TEST_F(FrameCaptureTest, RenderModeDrawsTheSpectrumForTheStreamAndTheController)
{
    raw_count = 0;
    ctrl_sizes.clear();
    CaptureStreamSink sink;
    sink.video_sessions = [] { return 1; };
    sink.send_raw = [](const uint8_t* y, const uint8_t*, const uint8_t*, int w, int h, uint32_t, int) {
        std::lock_guard<std::mutex> g(planes_lock);
        if (w == 720 && h == 576) {
            last_y.assign(y, y + 720 * 576);
            raw_count++;
        }
    };
    capture_set_stream_sink(sink);
    CaptureControllerSink ctrl;
    ctrl.preview_submit = [](const uint8_t* jpeg, size_t len, int w, int h) {
        std::lock_guard<std::mutex> g(planes_lock);
        ctrl_sizes.emplace_back(w, h);
        last_ctrl_jpeg.assign(jpeg, jpeg + len);
    };
    capture_set_controller_sink(ctrl);
    CaptureParams p;
    p.raw = true;
    p.render_mode = 1;
    p.quality = 60;
    capture_set_params(p);
    capture_set_stream_format(0, true, 1);
    ASSERT_EQ(capture_start(), 0);
    auto wait_for = [](auto done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> g(planes_lock);
                if (done())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    auto text_at_centre = [] {
        int n = 0;
        for (int x = 270; x < 450; x++)
            n += last_y[size_t(288) * 720 + size_t(x)] > 60;
        return n;
    };
    ASSERT_TRUE(wait_for([] { return raw_count >= 2; }));
    {
        std::lock_guard<std::mutex> g(planes_lock);
        EXPECT_GT(text_at_centre(), 20) << "waiting for spectrum";
    }
    const auto msg = render_pictures::baseband_msg(1024, {60});
    renderer_feed(msg.data(), msg.size());
    // The level grid of the baseband spectrum: −10 dB at row 100, colour (27, 31, 42).
    ASSERT_TRUE(wait_for([] { return last_y[size_t(100) * 720 + 300] == 31; }));
    {
        std::lock_guard<std::mutex> g(planes_lock);
        EXPECT_EQ(text_at_centre(), 0);
    }
    p.ctrl_wanted = true;
    capture_set_params(p);
    ASSERT_TRUE(wait_for([] { return ctrl_sizes.size() >= 2; }));
    capture_reset_for_test();
    for (auto [w, h] : ctrl_sizes)
        EXPECT_TRUE(w == 320 && h == 240) << w << "x" << h;
    ASSERT_GT(last_ctrl_jpeg.size(), 4u);
    EXPECT_EQ(last_ctrl_jpeg[0], 0xFF);
    EXPECT_EQ(last_ctrl_jpeg[1], 0xD8);
}

TEST_F(FrameCaptureTest, StreamFormatIsTheStreamSettingsOrTheRenderSize)
{
    struct Case {
        int size_index;
        bool raw;
        int render_mode;
        int w, h;
    };
    const Case cases[] = {{0, true, 0, 720, 576}, {1, false, 0, 352, 288}, {2, true, 0, 176, 144},
                          {3, false, 0, 320, 240}, {1, false, 2, 720, 576}};
    for (const Case& c : cases) {
        capture_set_stream_format(c.size_index, c.raw, c.render_mode);
        StreamFormat f = stream_format();
        EXPECT_EQ(f.raw, c.raw);
        EXPECT_EQ(f.width, c.w);
        EXPECT_EQ(f.height, c.h);
    }
}

TEST_F(FrameCaptureTest, ANewSnapshotRequestDropsTheOneBefore)
{
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE | reg::PICPROC_LAYOUT_D1);
    board_tick(0);
    ASSERT_EQ(capture_start(), 0);
    size_t len = 0;
    snapshot_request();
    ASSERT_TRUE(wait_until([&] { return snapshot_take(&len) != nullptr; }, std::chrono::seconds(10)));
    EXPECT_GT(len, 1000u);
    // Nothing more until asked again; a request forgets a picture not taken.
    EXPECT_EQ(snapshot_take(&len), nullptr);
    snapshot_request();
    ASSERT_TRUE(wait_until([&] { return snapshot_take(&len) != nullptr; }, std::chrono::seconds(10)));
}

// Asked before the FPGA wrote its first picture, a snapshot waits for one instead of being
// lost or taking a frame buffer nothing has written.
TEST_F(FrameCaptureTest, ASnapshotAskedBeforeTheFirstPictureComesWithTheFirst)
{
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE | reg::PICPROC_LAYOUT_D1);
    ASSERT_EQ(capture_start(), 0);
    snapshot_request();
    // Passes of the capture threads meet the request while no buffer holds a picture; the
    // test holds either way, it only sees the fault when one of them does.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t len = 0;
    EXPECT_EQ(snapshot_take(&len), nullptr) << "a snapshot of no picture";
    board_tick(0);
    ASSERT_TRUE(wait_until([&] { return snapshot_take(&len) != nullptr; }, EVENTUALLY));
    EXPECT_GT(len, 1000u);
}

TEST_F(FrameCaptureTest, AHeldSnapshotIsStoredOnlyWhileItsRequestIsCurrent)
{
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE | reg::PICPROC_LAYOUT_D1);
    board_tick(0);
    ASSERT_EQ(capture_start(), 0);
    // A thread holds its finished JPEG of a request; meanwhile a newer request may be
    // asked and served by the other thread. Whether the held JPEG is stored after it.
    struct Case {
        const char* what;
        bool newer_request;
        bool stored;
    };
    const Case cases[] = {{"still current", false, true}, {"a newer one came", true, false}};
    const auto hold_is = [](SnapshotHold s) {
        return wait_until([&] { return capture_snapshot_hold_for_test() == s; }, std::chrono::seconds(10));
    };
    for (const Case& c : cases) {
        size_t len = 0;
        capture_snapshot_hold_for_test(SnapshotHold::armed);
        snapshot_request();
        ASSERT_TRUE(hold_is(SnapshotHold::waiting)) << c.what;
        if (c.newer_request) {
            snapshot_request();
            ASSERT_TRUE(wait_until([&] { return snapshot_take(&len) != nullptr; }, std::chrono::seconds(10)))
                << c.what;
        }
        capture_snapshot_hold_for_test(SnapshotHold::released);
        ASSERT_TRUE(hold_is(SnapshotHold::done)) << c.what;
        const uint8_t* jpeg = snapshot_take(&len);
        EXPECT_EQ(jpeg != nullptr, c.stored) << c.what;
        if (jpeg) {
            EXPECT_EQ(memcmp(jpeg, "\xff\xd8", 2), 0) << c.what;
        }
    }
}

} // namespace
