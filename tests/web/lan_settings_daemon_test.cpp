// The daemon (fake-board mode) against LAN clients that would aim the board's VBAN packets
// or store texts in its network settings: with a stored key only its holder changes the
// destinations, and addresses, ports and host names of the wrong form are refused. curl
// with the key, a page over "/ws" (python3-websockets) and a UDP sink on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/fd.h"
#include "core/json.h"
#include "support/test_support.h"
#include "rest_curl.h"

namespace {

// Checks who may change the daemon's network and VBAN settings, and in what form. The fixture
// starts a separate daemon for each test, with a settings file that already holds the key. Changes
// go in over REST, or through a Python peer on the WebSocket, and the tests look at the answer.
// The REST tests then read the settings back to show that a refused request left them as they
// were. A bound UDP socket gives the final proof, because it receives packets only once an
// accepted change has aimed them there.
const std::string KEY = "lan-k3y";

// Numbers come back in std::to_string's form for a double, so a port of 6980 reads "6980.000000"
// and must be compared with std::to_string(6980.0). A missing member, a null object and an empty
// string all give "".
std::string member_text(const cJSON* o, const char* name)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(v) ? v->valuestring : cJSON_IsNumber(v) ? std::to_string(v->valuedouble) : "";
}

// A UDP socket on 127.0.0.1 of a reserved port, the VBAN destination the tests choose.
class VbanSink {
public:
    VbanSink() : port_(reserve_test_port()), fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot use ASSERT_TRUE usefully, so the result is kept for the test to
        // check through bound().
        bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    int port() const { return port_; }
    bool bound() const { return bound_; }
    // The first datagram that begins with "VBAN", within timeout_ms.
    bool vban_packet(int timeout_ms)
    {
        pollfd p{fd_.get(), POLLIN, 0};
        while (poll(&p, 1, timeout_ms) > 0) {
            char buf[2048];
            ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
            // The length test comes first: it covers a failed recv (-1) and keeps memcmp off bytes
            // that were not received. Other datagrams are dropped and the wait goes on.
            if (n >= 4 && memcmp(buf, "VBAN", 4) == 0)
                return true;
        }
        return false;
    }

private:
    // Members are initialised in this order, so the port is reserved before the socket is opened.
    int port_;
    UniqueFd fd_;
    bool bound_ = false;
};

class LanSettingsDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file must exist before the daemon starts. KEY is pasted in unescaped, so it may hold
        // no quote or backslash.
        write_daemon_settings(d, R"({"api_key": ")" + KEY + R"("})");
        ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    }
    RestAnswer rest(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& key = "")
    {
        return rest_curl(d.port, method, path, body, key);
    }
    // Returns a copy, since the cJSON tree dies with the answer. An empty or missing list passes
    // null through the lookups and ends as "".
    std::string first_destination_ip()
    {
        RestAnswer v = rest("GET", "/vban");
        return member_text(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(v.json.get(), "destinations"), 0),
                           "ip");
    }
    Daemon d;
};

TEST_F(LanSettingsDaemon, OnlyTheKeyHolderAimsTheVbanPacketsOverRest)
{
    VbanSink sink;
    ASSERT_TRUE(sink.bound());
    const std::string to_sink = R"({"port":)" + std::to_string(sink.port()) +
                                R"(,"destinations":[{"name":"Desk","ip":"127.0.0.1","enabled":true}]})";
    for (const std::string& key : {std::string(), std::string("wrong")}) {
        // The second body changes the port alone, which needs the key just as a new destination
        // does.
        for (const std::string& body : {to_sink, std::string(R"({"port":6981})")}) {
            RestAnswer a = rest("PATCH", "/vban", body, key);
            EXPECT_EQ(a.code, 401) << body << " key \"" << key << "\": " << a.body;
            EXPECT_EQ(member_text(a.json.get(), "message"), "API key missing or wrong");
        }
    }
    RestAnswer v = rest("GET", "/vban");
    EXPECT_EQ(member_text(v.json.get(), "port"), std::to_string(6980.0));
    EXPECT_EQ(first_destination_ip(), "");

    // The same body as the refused one, so the key alone makes the difference.
    RestAnswer a = rest("PATCH", "/vban", to_sink, KEY);
    EXPECT_EQ(a.code, 200) << a.body;
    EXPECT_TRUE(sink.vban_packet(int(std::chrono::milliseconds(EVENTUALLY).count())));
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(LanSettingsDaemon, RestRefusesAddressesAndPortsOfAnotherFormNamingTheField)
{
    const struct {
        std::string body;
        const char* field;
    } cases[] = {
        {R"({"destinations":[{"ip":"2130706433","enabled":true}]})", "destinations"},
        {R"({"destinations":[{"ip":"127.1","enabled":true}]})", "destinations"},
        {R"({"destinations":[{"ip":"0177.0.0.01","enabled":true}]})", "destinations"},
        {R"({"destinations":[{"ip":"127.0.0.1"},{"ip":"127.0.0.1/8"}]})", "destinations"},
        {R"({"destinations":[{"ip":"10.0.0.5; reboot"}]})", "destinations"},
        {R"({"port":6980.5})", "port"},
        {R"({"port":"6981"})", "port"},
    };
    for (const auto& c : cases) {
        RestAnswer a = rest("PATCH", "/vban", c.body, KEY);
        EXPECT_EQ(a.code, 400) << c.body << ": " << a.body;
        EXPECT_EQ(member_text(a.json.get(), "code"), "bad_value") << c.body;
        EXPECT_EQ(member_text(a.json.get(), "field"), c.field) << c.body;
    }
    // Still the starting values, so not even the good first entry of the mixed list was stored.
    RestAnswer v = rest("GET", "/vban");
    EXPECT_EQ(member_text(v.json.get(), "port"), std::to_string(6980.0));
    EXPECT_EQ(first_destination_ip(), "");

    // A bad "ip" is refused with DHCP on as well as off. The j delimiter is needed because the )"
    // in $(id)" would end a plain raw string.
    const struct {
        std::string body;
        const char* field;
    } net_cases[] = {
        {R"j({"dhcp":false,"ip":"$(id)"})j", "ip"},
        {R"j({"dhcp":true,"ip":"$(id)"})j", "ip"},
        {R"({"dhcp":true,"mask":"255.255.255.0 up"})", "mask"},
        {R"({"dhcp":true,"gateway":"127.1"})", "gateway"},
        {R"({"dhcp":true,"dns":"0177.0.0.01"})", "dns"},
        {R"({"dhcp":true,"hostname":"h;reboot"})", "hostname"},
        {R"({"dhcp":true,"hostname":"orb_rx"})", "hostname"},
    };
    for (const auto& c : net_cases) {
        RestAnswer a = rest("PUT", "/network", c.body, KEY);
        EXPECT_EQ(a.code, 400) << c.body << ": " << a.body;
        EXPECT_EQ(member_text(a.json.get(), "field"), c.field) << c.body;
    }
    RestAnswer n = rest("GET", "/network");
    EXPECT_EQ(member_text(n.json.get(), "ip"), "");
    EXPECT_EQ(member_text(n.json.get(), "hostname"), "");

    // The right forms are taken.
    EXPECT_EQ(rest("PATCH", "/vban", R"({"port":6981,"destinations":[{"ip":"127.0.0.2"}]})", KEY).code, 200);
    EXPECT_EQ(first_destination_ip(), "127.0.0.2");
    EXPECT_EQ(rest("PUT", "/network", R"({"dhcp":true,"hostname":"orb-rx","dns":"127.0.0.53"})", KEY).code, 200);
    n = rest("GET", "/network");
    EXPECT_EQ(member_text(n.json.get(), "hostname"), "orb-rx");
    EXPECT_EQ(member_text(n.json.get(), "dns"), "127.0.0.53");
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(LanSettingsDaemon, PageNeedsTheKeyAndIsRefusedWrongForms)
{
    // Bound before the script runs, so packets that arrive meanwhile wait in the socket's buffer.
    VbanSink sink;
    ASSERT_TRUE(sink.bound());
    std::string out;
    ASSERT_EQ(run_peer_script("tests/web/guarded_settings.py",
                              {"ws://127.0.0.1:" + std::to_string(d.port) + "/ws", KEY, std::to_string(sink.port())},
                              &out),
              0)
        << out;
    JsonPtr result(cJSON_Parse(out.c_str()));
    ASSERT_TRUE(result) << out;
    // Points into result, which must outlive it.
    const cJSON* notes = cJSON_GetObjectItemCaseSensitive(result.get(), "notes");
    EXPECT_EQ(member_text(notes, "ip"),
              R"(Network: "ip" is no IPv4 address (four numbers 0 .. 255 with dots), nothing changed)");
    EXPECT_EQ(member_text(notes, "host"),
              R"(Network: "host" is no host name (letters, digits and '-', 1 .. 63), nothing changed)");
    EXPECT_TRUE(sink.vban_packet(int(std::chrono::milliseconds(EVENTUALLY).count())));
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
