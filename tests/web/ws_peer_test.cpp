// The WebSocket channels against a client no one here wrote: python3-websockets.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/notice.h"
#include "web/web_fixture.h"

namespace {

const std::string CLIENT = std::string(RUZO_SOURCE_DIR) + "/tests/web/ws_client.py";
const char* NOTICE_TEXT = "Saved to M07 \"quoted\" back\\slash \xc3\xa9";

std::string ws_url(const WebServer& s, const char* path) { return "ws://127.0.0.1:" + std::to_string(s.port) + path; }

TEST(WsPeerTest, PageGetsTheGreetingAndANoticeAndClosesCleanly)
{
    WebServer server;
    ASSERT_TRUE(server.listening);
    cfg_set_str("api_key", "sleutel");
    bool sent = false;
    std::string out;
    int rc = server.run({PEER_PYTHON, CLIENT, "page", ws_url(server, "/ws"), NOTICE_TEXT}, &out, 15000, [&] {
        if (!sent && ws_page_count() == 1) {
            notice(false, "%s", NOTICE_TEXT);
            sent = true;
        }
    });
    ASSERT_EQ(rc, 0) << out;
    JsonPtr r(cJSON_Parse(out.c_str()));
    ASSERT_TRUE(r) << out;
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(r.get(), "types")),
              "[\"cfg\",\"defaults\",\"note\",\"note\"]");
    const cJSON* cfg = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(r.get(), "first"), "cfg");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cfg, "api_key")->valuestring, "");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cfg, "api_key_set")));
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cfg, "f")->valuedouble, 1252.0);
    const cJSON* note = cJSON_GetObjectItemCaseSensitive(r.get(), "notice");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(note, "bad")));
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(r.get(), "close_code")->valueint, 1000);
    server.pump(50);
    EXPECT_EQ(ws_page_count(), 0);
}

TEST(WsPeerTest, ApiClientReceivesNoticesItSubscribedTo)
{
    WebServer server;
    ASSERT_TRUE(server.listening);
    bool sent = false;
    std::string out;
    int rc = server.run({PEER_PYTHON, CLIENT, "api", ws_url(server, "/api/v1/ws"), NOTICE_TEXT}, &out, 15000, [&] {
        if (!sent && ws_channel_count(1u << WS_CH_NOTICES) == 1) {
            notice(true, "%s", NOTICE_TEXT);
            sent = true;
        }
    });
    ASSERT_EQ(rc, 0) << out;
    JsonPtr r(cJSON_Parse(out.c_str()));
    ASSERT_TRUE(r) << out;
    const cJSON* env = cJSON_GetObjectItemCaseSensitive(r.get(), "envelope");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(env, "seq")->valueint, 1);
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(env, "data")),
              "{\"text\":\"Saved to M07 \\\"quoted\\\" back\\\\slash \xc3\xa9\",\"bad\":true}");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(r.get(), "close_code")->valueint, 1000);
}

} // namespace
