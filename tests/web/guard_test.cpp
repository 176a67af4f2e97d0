// The transport's guards in-process, on the test clock: WebSocket stall and backlog
// timers, static files sent in pieces, the Host rule, the API key rule and key pacing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include "core/clock.h"
#include "system/network.h"
#include "web/key.h"
#include "web/web_fixture.h"

namespace {

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listening);
        clock_set_for_test(1000000);
        web_key_reset_for_test();
    }
    void TearDown() override
    {
        clock_clear_for_test();
        web_key_reset_for_test();
    }
    void advance(int64_t ms)
    {
        now += ms;
        clock_set_for_test(now);
    }
    // A page socket whose peer never reads, with more queued than any class allows.
    void overfill(FedSlot& s)
    {
        ASSERT_TRUE(s.upgrade("/ws"));
        std::string fill(3 << 20, 'f');
        web_queue(s.slot, fill.data(), fill.size());
        for (int i = 0; i < 20; i++)
            web_poll(0); // until the socket buffer is full
    }
    WebServer server;
    int64_t now = 1000000;
};

TEST_F(GuardTest, WebSocketsThatStopReadingOrStayBehindCloseAfterTheStallTime)
{
    FedSlot idle, stalled, behind, catching_up;
    ASSERT_TRUE(idle.upgrade("/ws"));
    idle.take();
    overfill(stalled);
    overfill(behind);
    overfill(catching_up);
    const std::string status = "{\"t\":\"m\"}";
    ws_broadcast(status, true); // the backlog timers start
    for (int i = 0; i < 10; i++) {
        advance(1000);
        behind.conn()->progress_ms = now;      // output moves, but too slowly
        catching_up.conn()->progress_ms = now;
        ws_broadcast(status, true);            // skipped for all three
        if (i == 8)
            catching_up.take(); // the next status goes through
        web_poll(0);
        if (i < 9) {
            EXPECT_TRUE(stalled.open()) << i;
            EXPECT_TRUE(behind.open()) << i;
        }
    }
    EXPECT_FALSE(stalled.open());
    EXPECT_FALSE(behind.open());
    EXPECT_TRUE(catching_up.open());
    EXPECT_TRUE(idle.open()); // output that moves is no stall
}

// A client that sends its request and never reads.
class Sleeper {
public:
    Sleeper(int port, const std::string& request)
    {
        fd_.reset(loopback_connect(port, nullptr, 4096));
        connected = fd_.get() >= 0;
        (void)::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    bool connected = false;

private:
    UniqueFd fd_;
};

TEST_F(GuardTest, LargeFileIsReadInPiecesSoASlotHoldsAtMostItsBuffer)
{
    clock_clear_for_test();
    write_file(server.root.file("big.bin"), std::string(20 << 20, 'b'));
    Sleeper reader(server.port, "GET /big.bin HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reader.connected);
    server.pump(300);
    int open = 0;
    for (int c = 0; c < WEB_SLOTS; c++) {
        if (const WebConn* s = web_conn(c)) {
            open++;
            EXPECT_LE(s->out.cap, 256u << 10);
            EXPECT_TRUE(s->file.valid()); // the rest is still in the file
        }
    }
    EXPECT_EQ(open, 1);
}

// A client on the IPv6 loopback: another peer than 127.0.0.1 for the dual-stack listener.
UniqueFd connect_v6(int port)
{
    UniqueFd fd(socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(uint16_t(port));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fd.reset();
    return fd;
}

TEST_F(GuardTest, NewcomerTakesTheOldestWaitingSlotNeverAWebSocket)
{
    clock_clear_for_test();
    std::vector<std::unique_ptr<RawClient>> held;
    // Pages of two peers (a peer has at most four), half requests of a third.
    for (int i = 0; i < WEB_SLOTS; i++) {
        bool page = i % 2 == 0;
        held.push_back(std::make_unique<RawClient>(server.port, page ? (i % 4 ? "127.0.0.3" : "127.0.0.2") : nullptr));
        if (page)
            held.back()->send_text("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n");
        else
            held.back()->send_text("GET / HT");
        server.pump(5);
    }
    UniqueFd v6 = connect_v6(server.port);
    if (!v6)
        GTEST_SKIP() << "no IPv6 loopback";
    server.pump(20);
    for (int i = 0; i < WEB_SLOTS; i++) {
        held[size_t(i)]->collect();
        EXPECT_EQ(held[size_t(i)]->eof, i == 1) << i; // the oldest half request, no page
    }
    // Half the slots are pages: newcomers take waiting slots only, never a page.
    std::vector<UniqueFd> more;
    for (int i = 0; i < 8; i++) {
        more.push_back(connect_v6(server.port));
        server.pump(5);
    }
    int pages = 0;
    for (int c = 0; c < WEB_SLOTS; c++)
        pages += web_conn(c) && web_conn(c)->kind == WEB_PAGE;
    EXPECT_EQ(pages, 8);
}

TEST(GuardPeerTest, IPv6PeersAreCountedByTheirSlash64AndIPv4ByItsAddress)
{
    struct Case {
        const char* addr;
        const char* group;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2::"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
        {"2001:db8:1:3:a:b:c:d", "2001:db8:1:3::"},
        {"fe80::1234:5678", "fe80::"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"}, // IPv4 mapped: its IPv4 address
        {"::ffff:192.0.2.2", "::ffff:192.0.2.2"},
        {"::1", "::1"},
        {"::", "::"},
    };
    for (const Case& c : cases) {
        uint8_t addr[16], group[16];
        ASSERT_EQ(inet_pton(AF_INET6, c.addr, addr), 1) << c.addr;
        web_peer_group(addr, group);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, group, text, sizeof text);
        EXPECT_STREQ(text, c.group) << c.addr;
    }
}

TEST(GuardHostTest, HostMustNameThisBoardForABrowser)
{
    cfg_reset_for_test();
    const std::pair<const char*, bool> cases[] = {
        {"", true}, // no Host at all below
        {"Host: 192.168.1.20\r\n", true},        {"Host: 192.168.1.20:8080\r\n", true},
        {"Host: [fe80::1]:8080\r\n", true},      {"Host: [::1]\r\n", true},
        {"Host: localhost:80\r\n", true},        {"Host: LOCALHOST.\r\n", true},
        {"Host: box\r\n", true},                 {"Host: vuruz.local:8080\r\n", true},
        {"Host: VURUZ.fritz.box\r\n", true},     {"Host: evil.example:8080\r\n", false},
        {"Host: vuruz-x.example\r\n", false},    {"Host: 192.168.1.20.evil.example\r\n", false},
        {"Host: [::1\r\n", false},               {"Host: [nonsense]:80\r\n", false},
        {"Host: box:80x\r\n", false},            {"Host: localhost.evil.example\r\n", false},
    };
    for (auto [header, allowed] : cases)
        EXPECT_EQ(web_host_allowed(std::string("GET /ws HTTP/1.1\r\n") + header), allowed) << header;
    TempDir data;
    cfg_set_data_dir(data.path());
    write_file(data.file("instellingen.json"), R"({"net":{"host":"studio"}})");
    cfg_load();
    EXPECT_EQ(net_configured_hostname(), "studio");
    EXPECT_TRUE(web_host_allowed("GET /ws HTTP/1.1\r\nHost: studio.lan\r\n"));
    EXPECT_FALSE(web_host_allowed("GET /ws HTTP/1.1\r\nHost: vuruz.lan\r\n"));
    cfg_reset_for_test();
}

TEST(GuardKeyTest, KeysWithBlanksAtTheirEdgesAreRefusedButAStoredOneIsKept)
{
    cfg_reset_for_test();
    for (const char* bad : {"k3y ", " k3y", "k3y\t", "\tk3y", "k3y\n"}) {
        JsonPtr v(cJSON_CreateString(bad));
        EXPECT_FALSE(cfg_validate("api_key", v.get())) << bad;
    }
    for (const char* good : {"", "k3y", "k 3 y"}) {
        JsonPtr v(cJSON_CreateString(good));
        EXPECT_TRUE(cfg_validate("api_key", v.get())) << good;
    }
    TempDir data;
    cfg_set_data_dir(data.path());
    write_file(data.file("instellingen.json"), R"({"api_key":"old key "})");
    cfg_load();
    EXPECT_EQ(cfg_str("api_key"), "old key "); // dropping it would open the key's operations
    cfg_reset_for_test();
}

TEST_F(GuardTest, WrongKeysArePacedAfterFiveAndTheRightOneClearsTheCount)
{
    cfg_set_str("api_key", "k3y");
    FedSlot a, b;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(web_key_pace(a.slot), 0) << i;
        EXPECT_EQ(web_key_try(a.slot, "guess"), WebKey::wrong);
    }
    EXPECT_EQ(web_key_try(a.slot, nullptr), WebKey::wrong); // no key is no guess
    // The socketpairs have no address: both count as the same peer, as one host's sockets do.
    EXPECT_EQ(web_key_pace(b.slot), now + 1000);
    EXPECT_EQ(web_key_pace(a.slot), now + 2000); // booked after the one before
    advance(5000);
    EXPECT_EQ(web_key_pace(a.slot), now + 1000);
    EXPECT_EQ(web_key_try(a.slot, "k3y"), WebKey::ok);
    EXPECT_EQ(web_key_pace(a.slot), 0);
}

TEST_F(GuardTest, PacedRequestWaitsWholeAndIsAnsweredAfterItsTime)
{
    static int answered;
    answered = 0;
    web_set_rest_handler([](const WebRequest& r) {
        answered++;
        web_respond(r.c, 401, "application/json", "{}", 2);
    });
    cfg_set_str("api_key", "k3y");
    FedSlot guesser;
    for (int i = 0; i < 5; i++)
        web_key_try(guesser.slot, "guess");
    FedSlot req;
    req.feed("POST /api/v1/system/reboot HTTP/1.1\r\nX-API-Key: guess\r\n\r\n");
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(req.take(), "");
    advance(999);
    web_poll(0);
    EXPECT_EQ(answered, 0);
    advance(1);
    web_poll(0);
    EXPECT_EQ(answered, 1);
}

} // namespace
