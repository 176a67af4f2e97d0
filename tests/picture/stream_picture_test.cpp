// The stream's picture: each stream setting reaching the capture parameters and the stream
// format as it is applied, the whole document after the defaults and a restore, and what
// the RTSP clients and the controller change from pass to pass.
#include "picture/stream_picture.h"

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "picture/capture.h"
#include "picture/cpu_balance.h"
#include "picture/picture_settings.h"
#include "support/board_fixture.h"
#include "system/host.h"
#include "web/action.h"

namespace {

class StreamPictureTest : public FakeBoardTest {
protected:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        host_set_paths({.proc = data.file("no-stat")}); // the balancing stays out of it
    }
    // Stores and applies a value, as the pages, REST and the controller do.
    static void set(const char* key, const char* json)
    {
        JsonPtr v(cJSON_Parse(json));
        ASSERT_TRUE(v) << json;
        cfg_set_json(key, v.get());
    }
};

TEST_F(StreamPictureTest, EachSettingReachesTheCaptureAsItIsApplied)
{
    struct Case {
        const char* key;
        const char* value;
        int size_index, quality;
        bool raw, fps25, chroma_filter;
        int render_mode, width, height;
    };
    const Case cases[] = {
        {KEY_STREAM_RES, R"("d1")", 0, 90, true, true, true, 0, 720, 576},
        {KEY_STREAM_RES, R"("cif")", 1, 90, true, true, true, 0, 352, 288},
        {KEY_STREAM_RES, R"("qcif")", 2, 90, true, true, true, 0, 176, 144},
        {KEY_STREAM_Q, "50", 0, 50, true, true, true, 0, 720, 576},
        {KEY_STREAM_FMT, R"("jpeg")", 0, 90, false, true, true, 0, 720, 576},
        {KEY_PREV_FPS, "50", 0, 90, true, false, true, 0, 720, 576},
        {KEY_PREV_CFILT, "false", 0, 90, true, true, false, 0, 720, 576},
        {KEY_STREAM_SRC, R"("spectrum")", 0, 90, true, true, true, 1, 720, 576},
        {KEY_STREAM_SRC, R"("vectorscope")", 0, 90, true, true, true, 3, 720, 576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.value);
        cfg_reset_to_defaults();
        picture_settings_apply();
        set(c.key, c.value);
        // No main-loop pass in between: the descriptor's reaction alone.
        const CaptureParams p = capture_params();
        EXPECT_EQ(p.size_index, c.size_index);
        EXPECT_EQ(p.quality, c.quality);
        EXPECT_EQ(p.raw, c.raw);
        EXPECT_EQ(p.fps25, c.fps25);
        EXPECT_EQ(p.chroma_filter, c.chroma_filter);
        EXPECT_EQ(p.render_mode, c.render_mode);
        const StreamFormat f = stream_format();
        EXPECT_EQ(f.raw, c.raw);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
    }
}

TEST_F(StreamPictureTest, ARenderedSourceOnlyAtFullSize)
{
    set(KEY_STREAM_RES, R"("cif")");
    set(KEY_STREAM_SRC, R"("waveform")");
    EXPECT_EQ(capture_params().render_mode, 0);
    EXPECT_EQ(stream_format().width, 352);
    set(KEY_STREAM_RES, R"("d1")");
    EXPECT_EQ(capture_params().render_mode, 2);
    EXPECT_EQ(stream_format().width, 720);
}

// The tests start from the reset state, the daemon from the applied document: they must agree.
TEST_F(StreamPictureTest, TheResetStateIsTheAppliedDefaults)
{
    const StreamPictureSettings reset = stream_picture_settings();
    cfg_reset_to_defaults();
    picture_settings_apply();
    const StreamPictureSettings applied = stream_picture_settings();
    EXPECT_EQ(reset.size_index, applied.size_index);
    EXPECT_EQ(reset.quality, applied.quality);
    EXPECT_EQ(reset.raw, applied.raw);
    EXPECT_EQ(reset.fps25, applied.fps25);
    EXPECT_EQ(reset.chroma_filter, applied.chroma_filter);
    EXPECT_EQ(reset.render_mode, applied.render_mode);
}

// Both replace the document without a reaction per setting; the picture follows all the same.
TEST_F(StreamPictureTest, DefaultsAndARestoreApplyTheWholeDocument)
{
    set(KEY_STREAM_FMT, R"("jpeg")");
    set(KEY_STREAM_RES, R"("cif")");
    ASSERT_FALSE(stream_format().raw);
    action_defaults();
    StreamFormat f = stream_format();
    EXPECT_TRUE(f.raw);
    EXPECT_EQ(f.width, 720);

    JsonPtr backup(cJSON_Parse(R"({"cfg":{"stream_res":"qcif","stream_fmt":"jpeg"}})"));
    action_restore(backup.get());
    f = stream_format();
    EXPECT_FALSE(f.raw);
    EXPECT_EQ(f.width, 176);
}

struct Peers {
    bool jpeg_forced = false;
    int sessions = 0;
    bool box_wants = false;
};
Peers peers;

// What changes without any setting is taken every pass: an RTSP client that demands JPEG,
// and the controller's small picture while nobody streams.
TEST_F(StreamPictureTest, EveryPassTakesTheClientsAndTheController)
{
    peers = {};
    CaptureStreamSink stream;
    stream.jpeg_forced = [] { return peers.jpeg_forced; };
    stream.video_sessions = [] { return peers.sessions; };
    capture_set_stream_sink(stream);
    CaptureControllerSink box;
    box.preview_wanted = [] { return peers.box_wants; };
    capture_set_controller_sink(box);
    set(KEY_STREAM_Q, "80");

    struct Step {
        Peers peers;
        bool format_raw;  // the stream format
        int size_index, quality;
        bool raw, ctrl_wanted, ctrl_raw_web;
    };
    const Step steps[] = {
        {{false, 0, false}, true, 0, 80, true, false, false},
        {{true, 1, false}, false, 0, 80, false, false, false},
        {{false, 0, true}, true, 3, 65, false, true, true},
        {{true, 0, true}, false, 3, 65, false, true, false},
        {{false, 1, true}, true, 0, 80, true, false, false},
        {{false, 0, false}, true, 0, 80, true, false, false},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << n++);
        peers = s.peers;
        stream_picture_tick();
        EXPECT_EQ(stream_format().raw, s.format_raw);
        EXPECT_EQ(stream_format().width, 720);
        const CaptureParams p = capture_params();
        EXPECT_EQ(p.size_index, s.size_index);
        EXPECT_EQ(p.quality, s.quality);
        EXPECT_EQ(p.raw, s.raw);
        EXPECT_EQ(p.ctrl_wanted, s.ctrl_wanted);
        EXPECT_EQ(p.ctrl_raw_web, s.ctrl_raw_web);
    }
}

} // namespace
