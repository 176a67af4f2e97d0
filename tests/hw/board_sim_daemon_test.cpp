#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Replaces the LO attribute in one step, as the driver's file would change.
void set_lo(const Daemon& d, const std::string& hz)
{
    std::string tmp = d.fake_dir + "/.lo";
    write_file(tmp, hz + "\n");
    ASSERT_EQ(std::rename(tmp.c_str(), (d.fake_dir + "/out_altvoltage0_RX_LO_frequency").c_str()), 0);
}

TEST(BoardSimDaemonTest, RssiFileFollowsTheTunedStation)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    std::string rssi = d.fake_dir + "/in_voltage0_rssi";
    // The simulation replaces the set-up value of 88.25 dB once the main loop steps it.
    ASSERT_TRUE(wait_until([&] { return read_file(rssi) == "72.00 dB\n"; }, EVENTUALLY)) << d.stderr_text();

    struct Step {
        const char* lo_hz;
        const char* rssi;
    } steps[] = {
        {"1280000000", "84.00 dB\n"},
        {"1500000000", "120.00 dB\n"},
        {"2331000000", "93.00 dB\n"},
        {"1252300000", "72.00 dB\n"},
    };
    for (const auto& s : steps) {
        set_lo(d, s.lo_hz);
        EXPECT_TRUE(wait_until([&] { return read_file(rssi) == s.rssi; }, EVENTUALLY))
            << s.lo_hz << " gave " << read_file(rssi);
    }
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
