// The HTTP server and WebSocket channels inside the real daemon (fake-board mode),
// against curl, python3-websockets and hostile raw clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "core/clock.h"
#include "core/fd.h"
#include "core/json.h"
#include "support/test_support.h"

namespace {

const std::string CLIENT = std::string(RUZO_SOURCE_DIR) + "/tests/web/ws_client.py";

UniqueFd connect_to(int port) { return UniqueFd(loopback_connect(port)); }

std::string read_all(int fd, int timeout_ms, bool* closed = nullptr) { return read_until_closed(fd, timeout_ms, closed); }

// Opens a connection for a single request and returns what arrives until the server closes or the
// timeout passes; closed tells which of the two it was.
std::string exchange(int port, const std::string& request, int timeout_ms = 3000, bool* closed = nullptr)
{
    return loopback_exchange(port, request, timeout_ms, closed);
}

// Starts a daemon of its own for each test, with a small page and script in its web directory. The
// files are written before the start, and SetUp returns once a request has succeeded, so tests
// need no waiting of their own.
class WebDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(d.www_dir + "/index.html", "<html><body>ruzo</body></html>\n");
        write_file(d.www_dir + "/app.js", "const WEB_VERSIE = \"t1\";\n");
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(wait_until([&] { return served(); }, std::chrono::seconds(10))) << d.stderr_text();
    }
    // Compares the end of the reply with the script's full text, so a refused connection, an error
    // status or a truncated body all count as not served.
    bool served()
    {
        return exchange(d.port, "GET /app.js HTTP/1.1\r\n\r\n", 1000).ends_with("const WEB_VERSIE = \"t1\";\n");
    }
    Daemon d;
};

TEST_F(WebDaemonTest, CurlGetsThePageAndTheSpecialPages)
{
    std::string out;
    std::string url = "http://127.0.0.1:" + std::to_string(d.port);
    ASSERT_EQ(run_process({"/usr/bin/curl", "-s", url + "/misc"}, &out, nullptr), 0);
    EXPECT_EQ(out, "<html><body>ruzo</body></html>\n");
    ASSERT_EQ(run_process({"/usr/bin/curl", "-s", url + "/secret"}, &out, nullptr), 0);
    // 31 is the length of index.html as written in SetUp, newline included; this page is 1178
    // bytes longer than that.
    EXPECT_EQ(out.size(), 31u + 1178);
    // Without --path-as-is curl would resolve the "/../" itself and the daemon would not see the
    // path that has to be refused.
    ASSERT_EQ(run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is",
                           url + "/../etc/passwd"},
                          &out, nullptr),
              0);
    EXPECT_EQ(out, "403");
}

// Each switch is checked twice, in the reply and in the hardware file in the data directory. Going
// to 8 bit and back shows that the file is replaced, not appended to.
TEST_F(WebDaemonTest, DacPagesSwitchTheBoardsDacWidth)
{
    std::string url = "http://127.0.0.1:" + std::to_string(d.port);
    std::string out;
    ASSERT_EQ(run_process({"/usr/bin/curl", "-s", url + "/8bit"}, &out, nullptr), 0);
    EXPECT_EQ(out, "DAC: 8 bit (DAC904 board). Open /10bit to switch back.\n");
    EXPECT_EQ(read_file(d.data_dir + "/hardware"), "dac=8bit\n");
    ASSERT_EQ(run_process({"/usr/bin/curl", "-s", url + "/10bit"}, &out, nullptr), 0);
    EXPECT_EQ(out, "DAC: 10 bit (DAC900 board, default). Open /8bit for the DAC904 board.\n");
    EXPECT_EQ(read_file(d.data_dir + "/hardware"), "dac=10bit\n");
}

// The Python client prints one JSON object describing what it received, which is parsed here. The
// order of the first messages matters, "cfg" before "defaults", and close code 1000 is WebSocket's
// normal closure.
TEST_F(WebDaemonTest, WebSocketClientGetsTheFirstMessagesAndClosesCleanly)
{
    std::string out, err;
    int rc = run_process({PEER_PYTHON, CLIENT, "greet", "ws://127.0.0.1:" + std::to_string(d.port) + "/ws", "2"},
                         &out, &err);
    ASSERT_EQ(rc, 0) << err;
    JsonPtr r(cJSON_Parse(out.c_str()));
    ASSERT_TRUE(r) << out;
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(r.get(), "types")), "[\"cfg\",\"defaults\"]");
    const cJSON* cfg = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(r.get(), "first"), "cfg");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cfg, "api_key")->valuestring, "");
    EXPECT_TRUE(cJSON_IsBool(cJSON_GetObjectItemCaseSensitive(cfg, "api_key_set")));
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(r.get(), "close_code")->valueint, 1000);
}

// One daemon takes the whole list, and after each entry it must have closed that connection and
// still serve the script to a new one.
TEST_F(WebDaemonTest, HostileInputLeavesTheDaemonServing)
{
    const std::string upgrade = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n";
    std::string huge_len_frame = "\x81\xff";
    // Appends 2^40 as eight bytes, highest first: 00 00 01 00 00 00 00 00. The 0xff before it is
    // the mask bit plus 127, the marker for a 64-bit length.
    for (int i = 7; i >= 0; i--)
        huge_len_frame += char(uint64_t(1) << 40 >> (8 * i));
    // The 40000-byte header never reaches its blank line, so the size limit has to end it.
    // 18446744073709551617 is 2^64 + 1, which would wrap to a length of 1 in 64-bit arithmetic and
    // must be refused as too large.
    const std::pair<std::string, const char*> cases[] = {
        {"GET / HTTP/1.1\r\nX-Fill: " + std::string(40000, 'a'), "HTTP/1.1 431 "},
        {"POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 413 "},
        {"POST /x HTTP/1.1\r\nContent-Length: 18446744073709551617\r\n\r\n", "HTTP/1.1 413 "},
        // The WebSocket is dropped without flushing: the 101 may or may not be out yet.
        {upgrade + "\x81\x05hello", nullptr}, // unmasked
        {upgrade + huge_len_frame, nullptr},  // 1 TiB frame
    };
    for (const auto& [req, status] : cases) {
        bool closed = false;
        std::string reply = exchange(d.port, req, 3000, &closed);
        EXPECT_TRUE(closed) << req.substr(0, 40);
        if (status)
            EXPECT_EQ(reply.rfind(status, 0), 0u) << req.substr(0, 40) << ": " << reply.substr(0, 40);
        else
            EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 101 ", 0) == 0) << req.substr(0, 40);
        EXPECT_TRUE(served()) << req.substr(0, 40);
    }
}

// Sixteen unfinished requests occupy every connection the daemon will hold, so the next client is
// closed without a reply. The 13 seconds leave some slack over the ten-second limit.
TEST_F(WebDaemonTest, SixteenStalledClientsAreFreedAfterTenSeconds)
{
    std::vector<UniqueFd> stalled;
    for (int i = 0; i < 16; i++) {
        stalled.push_back(connect_to(d.port));
        send(stalled.back().get(), "GET / HT", 8, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the daemon accepts one per pass
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool closed = false;
    EXPECT_EQ(exchange(d.port, "GET /app.js HTTP/1.1\r\n\r\n", 2000, &closed), "");
    EXPECT_TRUE(closed);
    // Each probe is itself turned away until a stalled connection is released, hence the repeated
    // attempts.
    EXPECT_TRUE(wait_until([&] { return served(); }, std::chrono::seconds(13)));
    for (auto& fd : stalled) {
        bool gone = false;
        read_all(fd.get(), 1000, &gone);
        EXPECT_TRUE(gone);
    }
}

TEST(WebDaemonListenTest, TakenPortExitsWithBind)
{
    Daemon first;
    ASSERT_TRUE(first.start());
    // The second daemon may start only once the first is listening, otherwise it could take the
    // port itself.
    ASSERT_TRUE(first.wait_for_log("luistert op poort", std::chrono::seconds(10))) << first.stderr_text();
    Daemon second;
    second.port = first.port;
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.stop(0), 1); // signal 0: only waits for the exit
    EXPECT_NE(second.stderr_text().find("bind: "), std::string::npos) << second.stderr_text();
}

} // namespace
