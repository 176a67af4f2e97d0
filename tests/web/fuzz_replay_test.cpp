// Replays the fuzz corpus (seeds and every kept crash input) through the same drivers
// the fuzz targets use, so a fixed fault stays fixed in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../fuzz/drivers.h"
#include "support/test_support.h"

namespace {

void replay(const char* sub, void (*driver)(const uint8_t*, size_t))
{
    std::filesystem::path dir = std::filesystem::path(RUZO_SOURCE_DIR) / "fuzz" / "corpus" / sub;
    int n = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string input = read_file(entry.path());
        SCOPED_TRACE(entry.path().filename().string());
        driver(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        n++;
    }
    EXPECT_GT(n, 0) << dir;
    web_reset_for_test("");
    ws_reset_for_test();
    log_set_syslog(true); // the drivers keep the fuzzers' lines out of syslog
}

TEST(FuzzReplayTest, HttpCorpusIsServedWithoutFaults) { replay("http", fuzz_http_request); }
TEST(FuzzReplayTest, WebSocketCorpusIsParsedWithoutFaults) { replay("ws", fuzz_ws_frames); }
TEST(FuzzReplayTest, RtspCorpusIsServedWithoutFaults)
{
    replay("rtsp", fuzz_rtsp_requests);
    rtsp_reset_for_test();
}
TEST(FuzzReplayTest, RenderMessagesAreReadWithoutFaults)
{
    replay("render", fuzz_render_message);
    renderer_reset_for_test();
}
TEST(FuzzReplayTest, NtpAnswersAreCheckedWithoutFaults) { replay("ntp", fuzz_ntp_answer); }

// The connected handlers: the drivers abort on a JSON answer or status message that is
// not UTF-8 and on a loaded value that validation refuses.
struct ConnectedReplay : ::testing::Test {
    void TearDown() override { fuzz_rig_forget(); }
};
TEST_F(ConnectedReplay, PageMessagesRunWithoutFaults) { replay("page", fuzz_page_messages); }
TEST_F(ConnectedReplay, RestRequestsRunWithoutFaults) { replay("rest", fuzz_rest_request); }
TEST_F(ConnectedReplay, SettingsFilesLoadWithoutFaults) { replay("settings", fuzz_settings_load); }
TEST_F(ConnectedReplay, BoxLinesRunWithoutFaults) { replay("box", fuzz_box_lines); }
TEST_F(ConnectedReplay, FirmwareIndexesAreReadWithoutFaults) { replay("firmware", fuzz_firmware_index); }

} // namespace
