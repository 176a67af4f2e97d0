// The close hooks the app registers, through real loopback sockets: a page that asked
// for full-size pictures and closes its socket is forgotten, another page's close is not.
#include "app/wiring.h"

#include <gtest/gtest.h>

#include <functional>

#include "picture/preview.h"
#include "support/board_fixture.h"
#include "web/action.h"
#include "web/web_fixture.h"

namespace {

using WiringTest = FakeBoardTest;

bool pump_until(const std::function<bool()>& cond)
{
    const int64_t end = now_ms() + 5000;
    while (!cond() && now_ms() < end)
        web_poll(2);
    return cond();
}

// Opens a page socket on "/ws"; false when the server did not switch protocols.
bool open_page(RawClient& page)
{
    page.send_text("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    return pump_until([&] { return page.collect().find("\r\n\r\n") != std::string::npos; }) &&
           page.collect().rfind("HTTP/1.1 101 ", 0) == 0;
}

TEST_F(WiringTest, AClosedPageFullSizePreviewIsForgotten)
{
    TempDir root;
    action_start();
    const int port = reserve_test_port();
    ASSERT_EQ(web_listen(port, root.path().c_str()), 0);
    RawClient d1_page(port), other(port);
    ASSERT_TRUE(d1_page.connected && other.connected);
    ASSERT_TRUE(open_page(d1_page));
    ASSERT_TRUE(open_page(other));
    ASSERT_TRUE(pump_until([] { return ws_page_count() == 2; }));

    d1_page.send_text(client_frame(1, R"({"t":"act","a":"d1","v":true})"));
    ASSERT_TRUE(pump_until([] { return preview_d1_client().has_value(); }));
    const std::optional<int> asked = preview_d1_client();

    // Which page closes its socket; the full-size client afterwards.
    struct Case {
        const char* what;
        RawClient* page;
        int pages_left;
        std::optional<int> d1_client;
    };
    const Case cases[] = {{"the other page", &other, 1, asked}, {"the d1 page", &d1_page, 0, std::nullopt}};
    for (const Case& c : cases) {
        c.page->close_now();
        ASSERT_TRUE(pump_until([&] { return ws_page_count() == c.pages_left; })) << c.what;
        EXPECT_EQ(preview_d1_client(), c.d1_client) << c.what;
    }
}

} // namespace
