// What the status message reads from the other services of the daemon, in one place.
#include "web/status_sources.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "controller/link.h"
#include "core/cfg.h"
#include "core/clock.h"
#include "core/mem.h"
#include "picture/capture.h"
#include "picture/noise.h"
#include "picture/picture_settings.h"
#include "picture/preview.h"
#include "picture/tnr_level.h"
#include "picture/wss.h"
#include "rx/am_assist.h"
#include "rx/lnb.h"
#include "rx/measure.h"
#include "rx/receiver.h"
#include "rx/regulator.h"
#include "rx/search.h"
#include "rx/sound.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "stream/rtsp.h"
#include "stream/stream_settings.h"
#include "stream/vban.h"
#include "system/ntp.h"
#include "web/ws.h"

double src_sdr_mhz() { return tune_current_mhz(); }
double src_sdr_to_rf(double mhz) { return sdr_to_rf(mhz); }
double src_ms_quality()
{
    MsStats s = ms_stats();
    return s.valid ? s.quality : 0;
}
double src_afc_khz() { return tune_afc_khz(); }
double src_gain_db() { return supervisor_gain_db(); }
double src_rssi() { return measure_level_dbuv(now_ms()); }
double src_spectrum_cn() { return measure_cn_video(now_ms()); }
double src_am_snr() { return am_snr(); }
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
    RtspStats rtsp = rtsp_stats();
    f.viewers = rtsp.viewers;
    f.kbps = rtsp.kbps;
    CaptureFigures c = capture_figures();
    if (c.width > 0) {
        f.width = c.width;
        f.height = c.height;
        f.fps = c.fps;
        f.enc_ms = c.enc_ms;
        return f;
    }
    // No capture threads: the size the stream settings ask for.
    std::string res = cfg_str(KEY_STREAM_RES);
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

PreviewFigures src_preview_figures()
{
    PreviewStats s = preview_stats();
    return {s.fps, s.enc_ms};
}

NtpFigures src_ntp_figures()
{
    NtpStatus s = ntp_status().value_or(NtpStatus{});
    return {s.source, s.last, s.attempts, s.errors};
}

WssFigures src_wss_figures()
{
    // "ar" is the label of the accepted code, "fmt" the picture's shape ("16:9" or "4:3").
    WssFields w = wss_fields();
    return {w.ok, w.g1, w.ar, w.fmt};
}

VbanFigures src_vban_figures()
{
    VbanFigures f;
    VbanStatus s = vban_status();
    if (!s.state.empty()) {
        snprintf(f.state, sizeof f.state, "%s", s.state.c_str());
        f.packets = s.packets;
        f.dropped = s.drops;
        return f;
    }
    // No sender: the switches of the destinations as stored.
    JsonPtr list = cfg_get_json(KEY_VBAN_DST);
    for (int i = 0; i < 6; i++)
        f.state[i] = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(list.get(), i), "on")) ? 'x' : '-';
    return f;
}

NoiseReductionFigures src_noise_reduction_figures()
{
    DacNrFigures d = dac_nr_figures();
    NoiseReductionFigures f;
    f.state = tnr_level();
    f.ml = d.ml;
    f.mh = d.mh;
    f.zw = d.zw;
    f.sp = d.sp;
    f.kl = d.kl;
    f.bu = d.bu;
    f.level = d.lv;
    f.contrast = d.ct;
    f.p2 = d.p2;
    f.p98 = d.p98;
    return f;
}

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
    uint32_t host = inet_pton(AF_INET, ipv4.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
    ws_set_iface_addr(iface, host);
    rtsp_set_iface_addr(iface, host);
    vban_set_iface_addr(iface, host);
}

ClientCounts src_clients_on(int iface)
{
    ClientCounts c;
    ws_iface_counts(iface, &c.pages, &c.audio);
    if (iface == 0 || iface == 1) {
        RtspIfaceCounts r = rtsp_viewers_by_interface();
        c.rtsp_video = r.video[iface];
        c.rtsp_audio = r.audio[iface];
        c.vban = vban_dest_by_interface().dest[iface];
    }
    return c;
}

bool src_any_status_listener()
{
    return ws_page_count() > 0 || ws_subscribed(WS_CH_STATUS) || ctrl_box_present();
}
void src_broadcast_status(const std::string& text) { ws_broadcast(text, true); }
