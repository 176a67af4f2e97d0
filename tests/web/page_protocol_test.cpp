// The web page protocol against the daemon process, spoken by a WebSocket client that
// is not ours (Debian's python3-websockets).
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(PageProtocol, StatusRateFormatTuningAndRefusals)
{
    Daemon d;
    // The status rates are measured alone: a page with previews would share the socket
    // with about 20 MB/s of pictures, which a sanitized or emulated daemon cannot keep up.
    write_daemon_settings(d, R"({"prev": false})");
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    std::string out;
    EXPECT_EQ(run_peer_script("tests/web/page_protocol.py", {std::to_string(d.port), d.data_dir}, &out), 0) << out;
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
