// The boot-time IP line: when it is wanted, when it shows eth0's address and for how long.
#include "system/ipline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/cfg.h"
#include "support/board_fixture.h"
#include "system/host.h"
#include "system/system_keys.h"

namespace {

// Drives the IP line's state machine on a made-up clock, with the receiver's sampling rate read
// from a file and the address list held in a member. A start leaves it waiting in state 1 or
// refuses it in state 0; steps then move it to state 2, where the text is shown, and back to 0.
// SetUp installs the temporary paths and the address source before a test starts the line, and
// run_until supplies the passes.
class IpLineTest : public FakeBoardTest {
protected:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        HostPaths p;
        p.proc = proc.path();
        p.etc = etc.path();
        host_set_paths(p);
        HostRunner r;
        // Reads the member at the moment of the call, so a test can replace the addresses after
        // SetUp.
        r.addresses = [this] { return addresses; };
        host_set_runner(r);
    }

    // The main loop's passes: the state machine itself decides when to check.
    void run_until(int64_t end)
    {
        // The clock carries over between calls: from 1000, run_until(3999) makes its last pass at
        // 3950 and leaves now at 4000 for the next call.
        for (; now <= end; now += 50)
            ipline_step(now);
    }

    TempDir proc, etc;
    std::optional<std::vector<HostAddress>> addresses =
        std::vector<HostAddress>{{"lo", "127.0.0.1", "255.0.0.0", 8}, {"eth0", "192.168.1.77", "255.255.255.0", 24}};
    int64_t now = 0;
};

TEST_F(IpLineTest, ShowsTheAddressThreeSecondsAfterTheReceiverIsReadyForTenSeconds)
{
    write_file(fake.file("in_voltage_sampling_frequency"), "54000000\n");
    now = 1000;
    ipline_start(42, true, now);
    ASSERT_EQ(ipline_state(), 1);
    run_until(3999); // the first 54 MHz reading is at 1000
    EXPECT_EQ(ipline_state(), 1);
    EXPECT_EQ(ipline_text(), "");
    // Exactly one pass, at 1000 + 3000 ms; the text then stays until 4000 + 10000 = 14000.
    run_until(4000);
    EXPECT_EQ(ipline_state(), 2);
    EXPECT_EQ(ipline_text(), "IP 192.168.1.77");
    run_until(13999);
    EXPECT_EQ(ipline_state(), 2);
    run_until(14000);
    EXPECT_EQ(ipline_state(), 0);
    EXPECT_EQ(ipline_text(), "");
}

TEST_F(IpLineTest, OnlyAnAddressOfEth0IsShown)
{
    // Both addresses are usable ones, but neither belongs to eth0, so the line keeps waiting until
    // 120 s after the start.
    addresses = std::vector<HostAddress>{{"lo", "127.0.0.1", "255.0.0.0", 8}, {"eth1", "10.0.0.5", std::nullopt, 0}};
    write_file(fake.file("in_voltage_sampling_frequency"), "54000000\n");
    ipline_start(10, true, 0);
    run_until(119999);
    EXPECT_EQ(ipline_state(), 1);
    EXPECT_EQ(ipline_text(), "");
    run_until(120000);
    EXPECT_EQ(ipline_state(), 0) << "given up at the deadline";
}

TEST_F(IpLineTest, NeverShownAfterFiveMinutesOfUptimeOrWithoutDhcp)
{
    ipline_start(300, true, 0);
    EXPECT_EQ(ipline_state(), 0);
    ipline_start(10, false, 0);
    EXPECT_EQ(ipline_state(), 0);
}

TEST_F(IpLineTest, GivesUpAtTheDeadlineWhenTheRateIsWrong)
{
    // eth0 has its address here, so only the rate, 30 MHz instead of 54, holds the line back.
    write_file(fake.file("in_voltage_sampling_frequency"), "30000000\n");
    ipline_start(10, true, 0);
    run_until(119999);
    EXPECT_EQ(ipline_state(), 1);
    run_until(120000);
    EXPECT_EQ(ipline_state(), 0);
}

TEST_F(IpLineTest, BootDecidesFromTheHostsUptimeAndDhcp)
{
    struct Case {
        const char* what;
        std::optional<std::string> uptime; // the "uptime" file; none: unreadable
        bool dhcp;
        int state;
    };
    // The limit itself is already too late: 299.99 s starts the line and 300.00 s does not.
    const Case cases[] = {
        {"a fresh boot", "42.17 80.03\n", true, 1},
        {"just below five minutes", "299.99 1.00\n", true, 1},
        {"five minutes up", "300.00 1.00\n", true, 0},
        {"a fixed address", "42.17 80.03\n", false, 0},
        {"no uptime counts as a fresh boot", std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // State 1 left by an earlier case would otherwise pass for a fresh start.
        ipline_reset_for_test();
        std::remove(proc.file("uptime").c_str());
        if (c.uptime)
            write_file(proc.file("uptime"), *c.uptime);
        JsonPtr net(cJSON_Parse(c.dhcp ? R"({"managed":true,"dhcp":true})" : R"({"managed":true,"dhcp":false})"));
        cfg_set_json(KEY_NET, net.get());
        ipline_boot(1000);
        EXPECT_EQ(ipline_state(), c.state);
    }
}

} // namespace
