// The connections between the layers, made once at start-up.
#include "app/wiring.h"

#include <optional>
#include <string>

#include "core/cfg.h"
#include "core/core_settings.h"
#include "core/mem.h"
#include "core/notice.h"
#include "hw/iio.h"
#include "picture/iq_spectrum.h"
#include "picture/picture_settings.h"
#include "rx/receiver.h"
#include "rx/rx_settings.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "rx/weak_search.h"
#include "stream/stream_settings.h"
#include "system/system_settings.h"
#include "web/rest.h"
#include "web/web_settings.h"
#include "web/ws.h"

namespace {

void spectrum_to_pages(const uint8_t* msg, size_t len) { ws_broadcast_binary(msg, len, WS_BIN_BULK); }
void spectrum_to_api(const std::string& json) { ws_publish(WS_CH_SPECTRUM, json, true); }
bool spectrum_api_subscribed() { return ws_channel_count(1u << WS_CH_SPECTRUM) > 0; }

} // namespace

void app_register_settings()
{
    cfg_register_settings(core_settings());
    cfg_register_settings(rx_settings());
    cfg_register_settings(picture_settings());
    cfg_register_settings(stream_settings());
    cfg_register_settings(system_settings());
    cfg_register_settings(web_settings());
}

void app_wire()
{
    notice_set_sink(ws_notice);
    app_register_settings();
    cfg_set_change_listener(weak_search_hand_change);
    iio_set_holdoff_hook(ms_holdoff_start);

    SpecPeers peers;
    peers.heat_holds = supervisor_heat_holds;
    peers.gain_db = supervisor_gain_db;
    spectrum_set_peers(peers);
    SpectrumOutlet outlet;
    outlet.page_count = ws_page_count;
    outlet.api_subscribed = spectrum_api_subscribed;
    outlet.to_pages = spectrum_to_pages;
    outlet.to_api = spectrum_to_api;
    spectrum_set_outlet(outlet);
    rest_set_spectrum_source([](int64_t t) -> std::optional<std::string> {
        JsonPtr j;
        if (spectrum_rest_get(t, &j) != 200 || !j)
            return std::nullopt;
        return json_print(j.get());
    });
    ws_set_greeter(WS_GREET_MEM, [](int c) { mem_send([c](const std::string& m) { ws_send(c, m); }); });
}
