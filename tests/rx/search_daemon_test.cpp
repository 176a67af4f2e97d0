// Seek, find and stop in the daemon process on the simulated board, started the way a web
// page starts them, by a WebSocket client that is not ours (Debian's python3-websockets).
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(SearchDaemonTest, PageSeeksAndFindsEndOnTheSimulatedStationsOrAtTheLimits)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log(" NEPBORDJE", std::chrono::seconds(5))) << d.stderr_text();
    std::string out, err;
    int rc = run_process({"/usr/bin/timeout", "110", "/usr/bin/python3", RUZO_SOURCE_DIR "/tests/rx/search_daemon.py",
                          std::to_string(d.port)},
                         &out, &err);
    EXPECT_EQ(rc, 0) << out << err;
    EXPECT_TRUE(d.wait_for_log("vind: station found at 1.252,", std::chrono::seconds(1))) << d.stderr_text();
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
