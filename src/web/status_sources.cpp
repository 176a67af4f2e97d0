// What the status message reads from the other services of the daemon, in one place.
#include "web/status_sources.h"

#include <arpa/inet.h>

#include <optional>

#include "controller/link.h"
#include "core/cfg.h"
#include "core/clock.h"
#include "core/mem.h"
#include "picture/capture.h"
#include "picture/noise.h"
#include "picture/picture_keys.h"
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
#include "stream/stream_keys.h"
#include "stream/vban.h"
#include "system/ntp.h"
#include "web/ws.h"

namespace {

// The stream's picture size: the capture's, or without capture threads the size the
// stream settings ask for.
void fill_stream(StatusSnapshot& s)
{
    RtspStats rtsp = rtsp_stats();
    s.stream_viewers = rtsp.viewers;
    s.stream_kbps = rtsp.kbps;
    CaptureFigures c = capture_figures();
    if (c.width > 0) {
        s.stream_width_px = c.width;
        s.stream_height_px = c.height;
        s.stream_fps = c.fps;
        s.stream_encode_ms = c.enc_ms;
        return;
    }
    s.stream_fps = 0;
    s.stream_encode_ms = 0;
    std::string res = cfg_str(KEY_STREAM_RES);
    if (res == "cif") {
        s.stream_width_px = 352;
        s.stream_height_px = 288;
    } else if (res == "qcif") {
        s.stream_width_px = 176;
        s.stream_height_px = 144;
    } else {
        s.stream_width_px = 720;
        s.stream_height_px = 576;
    }
}

void fill_vban(StatusSnapshot& s)
{
    VbanStatus v = vban_status();
    s.vban_state = v.state.substr(0, 6);
    s.vban_packets = unsigned(v.packets); // the message has always shown the low 32 bits
    s.vban_dropped = unsigned(v.drops);
}

} // namespace

void src_fill_snapshot(StatusSnapshot& s)
{
    s.sdr_mhz = tune_current_mhz();
    s.rf_mhz = sdr_to_rf(s.sdr_mhz);
    s.gain_db = supervisor_gain_db();
    s.rssi_dbuv = measure_level_dbuv(now_ms());
    s.heat_state = supervisor_heat_state();

    PreviewStats preview = preview_stats();
    s.preview_fps = preview.fps;
    s.preview_encode_ms = preview.enc_ms;

    s.search_active = tuner_searching();
    s.search_direction = lnb_above() ? -search_direction() : search_direction();
    s.search_text = search_text();

    WssFields wss = wss_fields();
    s.wss_present = wss.ok;
    s.wss_group1 = wss.g1;
    s.wss_aspect = wss.ar;
    s.wss_format = wss.fmt;

    fill_vban(s);
    fill_stream(s);
    s.am_video_bandwidth_mhz = am_video_mhz();

    NtpStatus ntp = ntp_status().value_or(NtpStatus{});
    s.ntp_source = ntp.source;
    s.ntp_last_sync_s = ntp.last;
    s.ntp_attempts = ntp.attempts;
    s.ntp_errors = ntp.errors;

    DacNrFigures nr = dac_nr_figures();
    s.noise_reduction_state = tnr_level();
    s.dtnr_ml = nr.ml;
    s.dtnr_mh = nr.mh;
    s.dtnr_black_white = nr.zw;
    s.dtnr_level = nr.lv;
    s.dtnr_contrast_pct = nr.ct;
    s.dtnr_sp = nr.sp;
    s.dtnr_colour = nr.kl;
    s.dtnr_p2 = nr.p2;
    s.dtnr_p98 = nr.p98;
    s.dtnr_unusable = nr.bu;

    // The de-click flag as last written to register 68, not read back from it.
    s.declick_on = declick_flag();
    s.declick_first_pct = supervisor_declick_first();
    s.declick_second_pct = supervisor_declick_second();
}

double src_ms_quality()
{
    MsStats s = ms_stats();
    return s.valid ? s.quality : 0;
}
double src_afc_khz() { return tune_afc_khz(); }
double src_spectrum_cn() { return measure_cn_video(now_ms()); }
double src_am_snr() { return am_snr(); }
double src_sound_carrier_mhz(int channel) { return sound_carrier_mhz(channel); }
void src_squelch_update(bool left_closed, bool right_closed) { squelch_update(left_closed, right_closed); }

LnbFigures src_active_lnb()
{
    LnbFigures f;
    // Without an active LNB the defaults remain, so check present before using lo_mhz or id.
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
    // The address is passed on in host byte order. Text that inet_pton rejects, including an empty
    // string, becomes 0, and that 0 still goes to all three modules, replacing a call with the
    // earlier address.
    uint32_t host = inet_pton(AF_INET, ipv4.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
    ws_set_iface_addr(iface, host);
    rtsp_set_iface_addr(iface, host);
    vban_set_iface_addr(iface, host);
}

ClientCounts src_clients_on(int iface)
{
    ClientCounts c;
    ws_iface_counts(iface, &c.pages, &c.audio);
    // The interface number indexes the per-interface arrays below, so other values skip them and
    // leave the RTSP and VBAN counts at 0.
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
    // One of the three is enough: a connected controller box keeps this true with no page open.
    return ws_page_count() > 0 || ws_subscribed(WS_CH_STATUS) || ctrl_box_present();
}
void src_broadcast_status(const std::string& text) { ws_broadcast(text, true); }
