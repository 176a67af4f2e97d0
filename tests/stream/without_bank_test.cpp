// The streaming modules without the register bank: no server, no sender, no audio.
#include <gtest/gtest.h>

#include "stream/rtp.h"
#include "stream/rtsp.h"
#include "stream/vban.h"

namespace {

TEST(StreamWithoutBank, nothingRunsAndNothingIsSent)
{
    const int results[] = {rtsp_start(8554), rtp_mpa_start(), vban_start(), rtsp_send(0, 0, false, nullptr, 0)};
    for (int r : results)
        EXPECT_EQ(r, -1);
    EXPECT_FALSE(rtsp_running());
    EXPECT_FALSE(vban_running());
    EXPECT_EQ(rtsp_video_sessions(), 0);
    EXPECT_FALSE(rtsp_jpeg_forced());
    EXPECT_EQ(rtsp_stats().viewers, 0);
    EXPECT_EQ(rtsp_viewers_by_interface().video[1], 0);
    EXPECT_EQ(vban_status().state, "");
    EXPECT_EQ(vban_status().packets, 0u);
    EXPECT_EQ(vban_dest_by_interface().dest[0], 0);
}

} // namespace
