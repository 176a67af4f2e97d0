// The streaming modules without the register bank: no server, no sender, no audio.
#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/json.h"
#include "stream/rtp.h"
#include "stream/rtsp.h"
#include "stream/stream_keys.h"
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
    EXPECT_EQ(vban_status().state, "------") << "the default destinations, all off";
    EXPECT_EQ(vban_status().packets, 0u);
    EXPECT_EQ(vban_dest_by_interface().dest[0], 0);
}

// The status shows each destination's switch from its record while no audio thread runs:
// "x" for on (nothing is sent without the bank), "-" for off.
TEST(StreamWithoutBank, TheVbanStateComesFromTheDestinationRecords)
{
    cfg_reset_for_test();
    JsonPtr list(cJSON_Parse(R"([{"naam":"A","ip":"127.0.0.1","on":true},{"naam":"B","ip":"","on":false},)"
                             R"({"naam":"C","ip":"","on":false},{"naam":"D","ip":"127.0.0.2","on":true},)"
                             R"({"naam":"E","ip":"","on":false},{"naam":"F","ip":"","on":false}])"));
    cfg_set_json(KEY_VBAN_DST, list.get());
    EXPECT_EQ(vban_start(), -1);
    EXPECT_EQ(vban_status().state, "x--x--");
    cfg_reset_for_test();
}

} // namespace
