// The WebSocket channels against a client no one here wrote: python3-websockets.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/notice.h"
#include "core/utf8.h"
#include "web/web_fixture.h"

namespace {

// An absolute path built from the source directory, so the script is found whatever directory the
// test runs in.
const std::string CLIENT = std::string(RUZO_SOURCE_DIR) + "/tests/web/ws_client.py";
// Holds quotes, a backslash and a two-byte UTF-8 character, so the text arrives intact only if
// JSON escaping and encoding both work. The API test below spells the same text in escaped form;
// change the two together.
const char* NOTICE_TEXT = "Saved to M07 \"quoted\" back\\slash \xc3\xa9";

std::string ws_url(const WebServer& s, const char* path) { return "ws://127.0.0.1:" + std::to_string(s.port) + path; }

TEST(WsPeerTest, PageGetsTheGreetingAndANoticeAndClosesCleanly)
{
    WebServer server;
    ASSERT_TRUE(server.listening);
    cfg_set_str("api_key", "sleutel");
    bool sent = false;
    std::string out;
    // The callback waits until the server counts the page socket, because a notice raised earlier
    // would have no page to go to. The flag keeps repeated calls from raising it again.
    int rc = server.run({PEER_PYTHON, CLIENT, "page", ws_url(server, "/ws"), NOTICE_TEXT}, &out, 15000, [&] {
        if (!sent && ws_page_count() == 1) {
            notice(false, "%s", NOTICE_TEXT);
            sent = true;
        }
    });
    ASSERT_EQ(rc, 0) << out;
    JsonPtr r(cJSON_Parse(out.c_str()));
    ASSERT_TRUE(r) << out;
    // The first "note" ends the greeting, because the board has no register bank here; the second
    // is the notice raised by the callback.
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(r.get(), "types")),
              "[\"cfg\",\"defaults\",\"note\",\"note\"]");
    const cJSON* cfg = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(r.get(), "first"), "cfg");
    // The stored key goes out as an empty string, and the separate flag tells the page that one is
    // set.
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cfg, "api_key")->valuestring, "");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cfg, "api_key_set")));
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cfg, "f")->valuedouble, 1252.0);
    const cJSON* note = cJSON_GetObjectItemCaseSensitive(r.get(), "notice");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(note, "bad")));
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(r.get(), "close_code")->valueint, 1000);
    // The script has exited by now, but the server still needs a turn to notice the closed socket
    // before the count drops.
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
        // The argument is a bit mask of channels. Waiting for a subscriber matters, since a notice
        // published before the subscription would not be delivered.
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

// curl against a daemon: the body (written raw from a file, so any bytes go) and the code.
std::pair<int, std::string> daemon_curl(Daemon& d, const std::string& method, const std::string& path,
                                        const std::string& body = "")
{
    // The -w format puts a newline and the status code behind the body.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method,
                                  "http://127.0.0.1:" + std::to_string(d.port) + "/api/v1" + path};
    if (!body.empty()) {
        std::string file = d.root.file("body.json");
        write_file(file, body);
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
    }
    std::string out;
    run_process(argv, &out, nullptr);
    // Searches from the end, since the body may hold newlines of its own: "{}\n200" splits at
    // index 2 into "{}" and 200. Output without a newline gives code 0.
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos)
        return {0, out};
    return {atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

TEST(WsPeerTest, DaemonFailsNonConformingFramesWithTheirCloseCode)
{
    Daemon d;
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    std::string out;
    int rc = run_peer_script("tests/web/ws_conformance.py", {std::to_string(d.port)}, &out);
    EXPECT_EQ(rc, 0) << out;
    // The invalid texts never reached the settings; the well-behaved client's did.
    auto [code, body] = daemon_curl(d, "GET", "/lnb");
    EXPECT_EQ(code, 200);
    EXPECT_NE(body.find("\"polarization\":\"caf\xc3\xa9\""), std::string::npos) << body;
    EXPECT_TRUE(utf8_valid(body.data(), body.size()));
    // The byte 0xff can't occur in UTF-8, so the value is refused as a whole rather than stored
    // repaired.
    auto [bad, answer] = daemon_curl(d, "PATCH", "/lnb", "{\"polarization\":\"H\xff\"}");
    EXPECT_EQ(bad, 400);
    EXPECT_NE(answer.find("bad_value"), std::string::npos) << answer;
    auto [unknown, echoed] = daemon_curl(d, "PATCH", "/lnb", "{\"x\xff\":1}");
    EXPECT_EQ(unknown, 400);
    EXPECT_TRUE(utf8_valid(echoed.data(), echoed.size())) << "the field name is echoed repaired";
    // Compares the whole document with the earlier one, which shows that neither refused PATCH
    // changed a setting.
    EXPECT_EQ(daemon_curl(d, "GET", "/lnb").second, body);
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
