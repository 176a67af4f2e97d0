// The DAC width pages "/8bit" and "/10bit" of the receiver configuration: a browser link
// that switches the DAC between the DAC904 and the DAC900 board.
#include "web/dac_pages.h"

#include <cstring>
#include <string_view>

#include "rx/receiver.h"
#include "web/http.h"

namespace {

int receiver_dac_switch(int bits)
{
    dac_type_set(bits);
    return dac_is_8bit() == 1 ? 8 : 10;
}

DacSwitch dac_switch = receiver_dac_switch;

// A browser names where the request comes from even when it hides Origin and Referer
// (an image of another site with referrerpolicy="no-referrer").
bool fetched_by_other_site(std::string_view head)
{
    auto site = web_header(head, "Sec-Fetch-Site");
    return site && (*site == "cross-site" || *site == "same-site");
}

void serve_dac(const WebRequest& r, int bits)
{
    if (fetched_by_other_site(r.head)) {
        web_send_error(r.c, "403 Forbidden");
        return;
    }
    int now_bits = dac_switch(bits);
    const char* body = now_bits == 8 ? "DAC: 8 bit (DAC904 board). Open /10bit to switch back.\n"
                                     : "DAC: 10 bit (DAC900 board, default). Open /8bit for the DAC904 board.\n";
    web_respond(r.c, 200, "text/plain", body, strlen(body));
}

} // namespace

void web_set_dac_switch(DacSwitch sw) { dac_switch = sw ? sw : receiver_dac_switch; }

void dac_pages_start(DacSwitch sw)
{
    web_set_dac_switch(sw);
    // A GET that rewrites the "hardware" file: another site's link must not reach it.
    web_add_route("GET", "/8bit", [](const WebRequest& r) { serve_dac(r, 8); }, true);
    web_add_route("GET", "/10bit", [](const WebRequest& r) { serve_dac(r, 10); }, true);
}
