// What the status message reads from the other services of the daemon, in one place.
#include "web/status_sources.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/mem.h"
#include "picture/iq_spectrum.h"
#include "rx/receiver.h"
#include "rx/search.h"
#include "rx/sound.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "web/ws.h"

double src_sdr_mhz() { return tune_current_mhz(); }
double src_sdr_to_rf(double mhz) { return sdr_to_rf(mhz); }
double src_ms_quality() { return 0; }
double src_afc_khz() { return tune_afc_khz(); }
double src_gain_db() { return supervisor_gain_db(); }
double src_rssi() { return measure_level_dbuv(now_ms()); }
double src_spectrum_cn() { return measure_cn_video(now_ms()); }
double src_am_snr() { return NAN; }
int src_heat_state() { return supervisor_heat_state(); }
bool src_declick_on() { return declick_flag(); }
double src_declick_first() { return supervisor_declick_first(); }
double src_declick_second() { return supervisor_declick_second(); }

double src_sound_carrier_mhz(int channel) { return sound_carrier_mhz(channel); }
int src_am_video_mhz() { return am_video_mhz(); }
void src_squelch_update(bool left_closed, bool right_closed) { squelch_update(left_closed, right_closed); }

SearchState src_search_state()
{
    SearchState s;
    s.active = search_active();
    s.dir = lnb_above() ? -search_direction() : search_direction();
    s.text = search_text();
    return s;
}

StreamFigures src_stream_figures()
{
    StreamFigures f;
    std::string res = cfg_str("stream_res");
    if (res == "cif") {
        f.width = 352;
        f.height = 288;
    } else if (res == "qcif") {
        f.width = 176;
        f.height = 144;
    } else {
        f.width = 720;
        f.height = 576;
    }
    return f;
}

PreviewFigures src_preview_figures() { return {}; }
NtpFigures src_ntp_figures() { return {}; }
WssFigures src_wss_figures() { return {}; }

VbanFigures src_vban_figures()
{
    VbanFigures f;
    JsonPtr list = cfg_get_json("vban_dst");
    for (int i = 0; i < 6; i++)
        f.state[i] = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(list.get(), i), "on")) ? 'x' : '-';
    return f;
}

NoiseReductionFigures src_noise_reduction_figures() { return {}; }

LnbFigures src_active_lnb()
{
    LnbFigures f;
    if (auto l = lnb_active()) {
        f.present = true;
        f.id = l->id;
        f.name = l->naam;
        f.lo_mhz = l->lo_mhz;
        f.above = l->above;
    }
    return f;
}
void src_set_iface_addr(int iface, const std::string& ipv4)
{
    in_addr a{};
    ws_set_iface_addr(iface, inet_pton(AF_INET, ipv4.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0);
}

ClientCounts src_clients_on(int iface)
{
    ClientCounts c;
    ws_iface_counts(iface, &c.pages, &c.audio);
    return c;
}

bool src_any_status_listener() { return ws_page_count() > 0 || ws_channel_count(1u << WS_CH_STATUS) > 0; }
void src_broadcast_status(const std::string& text) { ws_broadcast(text, true); }
