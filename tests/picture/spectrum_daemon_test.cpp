// The spectrum as a web page of the daemon process sees it.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(SpectrumDaemon, PagesGetIfSpectraPeakingAtTheCarrier)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log(" NEPBORDJE", std::chrono::seconds(5))) << d.stderr_text();
    std::string out, err;
    int rc = run_process(
        {"/usr/bin/python3", RUZO_SOURCE_DIR "/tests/picture/spectrum_page.py", std::to_string(d.port), "1252"}, &out,
        &err);
    EXPECT_EQ(rc, 0) << out << err;
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
