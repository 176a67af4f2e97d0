// The REST API of the daemon process, spoken by curl.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "support/test_support.h"
#include "rest_curl.h"

namespace {


// Each test gets a daemon process of its own, so the tuning and settings of one test do not reach
// the next.
class RestDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    }
    Daemon d;
};

TEST_F(RestDaemon, StatusTuneAndKeyRules)
{
    RestAnswer status;
    ASSERT_TRUE(wait_until([&] { return (status = rest_curl(d.port, "GET", "/status")).code == 200; },
                           std::chrono::seconds(3)));
    JsonPtr st(cJSON_Parse(status.body.c_str()));
    ASSERT_TRUE(st) << status.body;

    RestAnswer tuned = rest_curl(d.port, "POST", "/tuner/tune", R"({"rfMhz":1280})");
    EXPECT_EQ(tuned.code, 200) << tuned.body;
    EXPECT_TRUE(wait_until([&] { return read_file(d.fake_dir + "/out_altvoltage0_RX_LO_frequency") != "1252000000"; },
                           std::chrono::seconds(2)));
    EXPECT_NEAR(atof(read_file(d.fake_dir + "/out_altvoltage0_RX_LO_frequency").c_str()), 1280e6, 6e6);

    RestAnswer reboot = rest_curl(d.port, "POST", "/system/reboot");
    EXPECT_EQ(reboot.code, 401);
    EXPECT_NE(reboot.body.find("No API key set: set one under System on the web page"), std::string::npos);
    EXPECT_EQ(rest_curl(d.port, "DELETE", "/tuner").code, 405);
    EXPECT_EQ(rest_curl(d.port, "GET", "/tuner/tune").code, 404);
    EXPECT_EQ(rest_curl(d.port, "GET", "/tuner/nothing").code, 404);
    EXPECT_EQ(rest_curl(d.port, "POST", "/tuner/tune", "{not json").code, 400);

    // A key set through the page protocol's settings becomes the REST key.
    EXPECT_EQ(rest_curl(d.port, "PATCH", "/firmware/settings", R"({"serverUrl":"https://example.invalid/"})").code, 401);
    EXPECT_EQ(rest_curl(d.port, "POST", "/system/defaults", "", "nope").code, 401);
    EXPECT_EQ(d.stop(), 0);
}

TEST(RestChannels, ChannelsAndPagesSeeARestChange)
{
    Daemon d;
    // The channel rates are measured without previews (see the page protocol test).
    write_daemon_settings(d, R"({"prev": false})");
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    std::string out;
    EXPECT_EQ(run_peer_script("tests/web/rest_channels.py", {std::to_string(d.port), d.data_dir}, &out), 0) << out;
    EXPECT_EQ(d.stop(), 0);
}

} // namespace

// The daemon serves the API's description byte for byte as the source tree holds it.
TEST_F(RestDaemon, TheApiDescriptionIsServedAsTheTreeHoldsIt)
{
    RestAnswer a;
    ASSERT_TRUE(wait_until([&] { return (a = rest_curl(d.port, "GET", "/openapi.yaml")).code == 200; },
                           std::chrono::seconds(3)));
    EXPECT_EQ(a.body, read_file(std::string(RUZO_SOURCE_DIR) + "/docs/openapi.yaml"));
    EXPECT_EQ(rest_curl(d.port, "PUT", "/openapi.yaml", "{}").code, 404);
}
