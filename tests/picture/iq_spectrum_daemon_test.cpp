// The spectrum as a web page of the daemon process sees it.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(SpectrumDaemon, PagesGetIfSpectraPeakingAtTheCarrier)
{
    Daemon d;
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    std::string out;
    EXPECT_EQ(run_peer_script("tests/picture/iq_spectrum_page.py", {std::to_string(d.port), "1252"}, &out), 0) << out;
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
