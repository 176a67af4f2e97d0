// The hand-over after a MAC change: the network applied again at the ready file or the
// deadline, whichever comes first, and the IP line waiting for the address anew.
#include "system/mac_handover.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/rundir.h"
#include "system/ipline.h"
#include "system/network.h"
#include "system/system_fixture.h"

namespace {

// Steps the hand-over at chosen times and looks at its effects: the recorded DHCP command, the
// stored deadline, the IP line's state and the ready file. A deadline is set first, either
// directly or by storing a MAC, and each step then compares the time and the file with it.
class MacHandoverTest : public SystemTest {
protected:
    void SetUp() override
    {
        SystemTest::SetUp();
        on_the_board();
        // Drops whatever the set-up recorded, so the tests see only commands of the hand-over.
        commands.clear();
    }
    std::string ready_file() const { return run_dir() + "/orb-mac-klaar"; }
    bool network_applied() const
    {
        // rfind from position 0 is a prefix test, so the rest of the DHCP command does not matter.
        return std::any_of(commands.begin(), commands.end(),
                           [](const std::string& c) { return c.rfind("udhcpc -i eth0", 0) == 0; });
    }
};

TEST_F(MacHandoverTest, AppliesTheNetworkAtTheReadyFileOrTheDeadline)
{
    constexpr int64_t DEADLINE_MS = 70000;
    struct Case {
        const char* what;
        bool ready;
        int64_t now;
        bool applied;
    };
    // The deadline counts as reached at 70000 itself; at 69999 without the file nothing happens
    // yet.
    const Case cases[] = {
        {"still waiting", false, DEADLINE_MS - 1, false},
        {"eth0 is back early", true, 10000, true},
        {"the deadline passed", false, DEADLINE_MS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        commands.clear();
        ipline_reset_for_test();
        mac_handover_set(DEADLINE_MS);
        if (c.ready)
            write_file(ready_file(), "");
        mac_handover_step(c.now);
        EXPECT_EQ(network_applied(), c.applied);
        // Zero means no hand-over is pending, so a later step does not apply the network again.
        EXPECT_EQ(mac_handover_deadline(), c.applied ? 0 : DEADLINE_MS);
        EXPECT_EQ(ipline_state(), c.applied ? 1 : 0) << "the IP line waits for the new address";
        EXPECT_FALSE(file_exists(ready_file()));
    }
}

TEST_F(MacHandoverTest, NothingHappensWithoutAMacChange)
{
    // The file alone must not trigger anything: no deadline was set.
    write_file(ready_file(), "");
    mac_handover_step(1000000);
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(file_exists(ready_file())) << "only a hand-over removes the file";
}

// The app hands the network's deadline to the hand-over.
TEST_F(MacHandoverTest, AStoredMacStartsTheHandOver)
{
    ASSERT_EQ(mac_store(std::string("12:34:56")), 0);
    EXPECT_GT(mac_handover_deadline(), 0);
}

} // namespace
