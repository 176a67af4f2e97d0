// Seek, find and stop in the daemon process on the simulated board, started the way a web
// page starts them, by a WebSocket client that is not ours (Debian's python3-websockets).
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(SearchDaemonTest, PageSeeksAndFindsEndOnTheSimulatedStationsOrAtTheLimits)
{
    Daemon d;
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    std::string out;
    EXPECT_EQ(run_peer_script("tests/rx/search_daemon.py", {std::to_string(d.port)}, &out, 110), 0) << out;
    EXPECT_TRUE(d.wait_for_log("vind: station found at 1.252,", EVENTUALLY)) << d.stderr_text();
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
