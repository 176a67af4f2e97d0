// The controller link without its port: nothing is queued, every firmware image is refused
// and the status says the box is absent.
#include <gtest/gtest.h>

#include "controller/ctrl_firmware.h"
#include "controller/ctrl_picture.h"
#include "controller/link.h"

namespace {

TEST(ControllerClosedPort, nothingQueuedAndEveryImageRefused)
{
    EXPECT_EQ(ctrl_send_line("K fw V1.2.24"), -1);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(ctrl_send_raw(bytes, sizeof bytes), -1);
    EXPECT_EQ(ctrl_flush(), -1);
    EXPECT_EQ(ctrl_backlog(), 0u);
    EXPECT_FALSE(ctrl_box_present());
    EXPECT_FALSE(ctrl_box_version());
    EXPECT_TRUE(ctrl_fw_start(bytes, sizeof bytes, false));
    EXPECT_TRUE(ctrl_fw_start(bytes, sizeof bytes, true));
    EXPECT_EQ(ctrl_fw_state(), 0);
    JsonPtr st = ctrl_fw_status();
    ASSERT_TRUE(st);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(st.get(), "aanwezig")));
    EXPECT_FALSE(ctrl_preview_wanted());
    EXPECT_EQ(ctrl_render_request(), 0);
    EXPECT_FALSE(ctrl_spectrum_wanted());
}

} // namespace
