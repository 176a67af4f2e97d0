// The web page protocol against the daemon process, spoken by a WebSocket client that
// is not ours (Debian's python3-websockets).
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(PageProtocol, StatusRateFormatTuningAndRefusals)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log(" NEPBORDJE", std::chrono::seconds(5))) << d.stderr_text();
    std::string out, err;
    int rc = run_process({"/usr/bin/python3", RUZO_SOURCE_DIR "/tests/web/page_protocol.py", std::to_string(d.port),
                          d.data_dir},
                         &out, &err);
    EXPECT_EQ(rc, 0) << out << err;
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
