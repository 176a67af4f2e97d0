// The system services while they are not built: every operation refuses, nothing is known,
// and nothing reaches the web pages.
#include <gtest/gtest.h>

#include "system/firmware.h"
#include "system/network.h"
#include "system/ntp.h"
#include "system/sysinfo.h"

namespace {

// Operations and getters of the system services are called without any of them having been
// started. Operations must return -1 and getters something that converts to false, while both
// senders raise this shared counter, which has to stay 0.
int sent = 0;

TEST(SystemLaterModules, operationsRefuseWhileNotRunning)
{
    sent = 0;
    sysinfo_set_sender([](std::optional<int>, const std::string&) { sent++; });
    fw_set_sender([](std::optional<int>, const std::string&) { sent++; });
    // A braced list is evaluated from left to right, so all the calls have been made before the
    // first result is judged.
    const int results[] = {
        net_configure(), hostname_configure(), mac_store("02:00:00:00:00:01"), fw_storage_init(std::nullopt),
        fw_check(),      fw_install("V1.2.25"), fw_rollback(), fw_remove(), ctrl_fw_download("1.0.0"),
        ntp_start(),     sysinfo_send(std::nullopt), fw_status_send(0),
    };
    for (int r : results)
        EXPECT_EQ(r, -1);
    EXPECT_EQ(sent, 0);
    sysinfo_reset_for_test();
    fw_reset_for_test();
}

TEST(SystemLaterModules, gettersAnswerNothingWhileNotRunning)
{
    // Results that are not bool are judged by their conversion, so a null JsonPtr counts as false.
    EXPECT_FALSE(net_dhcp_in_use());
    EXPECT_FALSE(net_info());
    EXPECT_FALSE(sysinfo_build());
    EXPECT_FALSE(fw_status());
    EXPECT_FALSE(fw_previous_version());
    EXPECT_FALSE(fw_ctrl_server_version());
    EXPECT_FALSE(fw_ctrl_downloading());
    EXPECT_FALSE(ntp_running());
    EXPECT_FALSE(ntp_status());
}

} // namespace
