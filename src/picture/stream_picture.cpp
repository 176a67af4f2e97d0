// The stream's picture: the stream settings as last applied, and the capture parameters and
// stream format made of them each main-loop pass with the sessions and the controller's wish.
#include "picture/stream_picture.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/cfg.h"
#include "core/clock.h"
#include "picture/capture.h"
#include "picture/convert.h"
#include "picture/cpu_balance.h"
#include "picture/picture_settings.h"
#include "picture/render.h"
#include "picture/scope.h"
#include "picture/tnr_level.h"
#include "rx/am_assist.h"
#include "rx/lnb.h"
#include "rx/measure.h"
#include "rx/receiver.h"
#include "rx/rx_keys.h"
#include "rx/search.h"
#include "rx/tune.h"

namespace {

constexpr const char* SIZE_NAMES[4] = {"d1", "cif", "qcif", "qvga"};
constexpr int QVGA = 3;
constexpr int CTRL_MAX_QUALITY = 65;
constexpr int64_t SCOPE_KEEPALIVE_MS = 1000;

StreamPictureSettings applied;
int64_t next_keepalive_ms = 0;

int size_index_of(const std::string& name)
{
    for (int i = 0; i < 4; i++)
        if (name == SIZE_NAMES[i])
            return i;
    return -1;
}

int render_mode_of(const std::string& src)
{
    if (src == "spectrum")
        return 1;
    if (src == "waveform")
        return 2;
    if (src == "vectorscope")
        return 3;
    return 0;
}

// The capture parameters of the applied settings for this moment: JPEG while an RTSP client
// demands it, and the small controller picture while the box wants one and nobody streams.
// Publishes the stream format on the way; *sessions: the RTSP clients playing.
CaptureParams compose(int* sessions)
{
    const CaptureStreamSink& rtsp = capture_stream_sink();
    CaptureParams p;
    p.size_index = applied.size_index;
    p.quality = applied.quality;
    p.fps25 = applied.fps25;
    p.chroma_filter = applied.chroma_filter;
    p.render_mode = applied.render_mode;
    const bool jpeg_forced = rtsp.jpeg_forced && rtsp.jpeg_forced();
    p.raw = applied.raw && !jpeg_forced;
    capture_set_stream_format(p.size_index, p.raw, p.render_mode);

    *sessions = rtsp.video_sessions ? rtsp.video_sessions() : 0;
    const CaptureControllerSink& ctrl = capture_controller_sink();
    if (ctrl.preview_wanted && ctrl.preview_wanted() && *sessions == 0) {
        p.ctrl_wanted = true;
        p.ctrl_throttle = tuner_searching() && !capture_preview_wanted();
        p.ctrl_raw_web = p.raw;
        p.render_mode = ctrl.render_request && ctrl.render_request() ? 1 : 0;
        p.size_index = QVGA;
        p.raw = false;
        p.quality = std::min(p.quality, CTRL_MAX_QUALITY);
    }
    return p;
}

// The receiver's state that the rendered pictures show. These are the receiver's own
// settings and state, which change without any picture setting, so they are taken each pass.
void renderer_inputs(int64_t now, int mode, bool rtsp_playing)
{
    RendererInputs in;
    std::optional<Lnb> lnb = lnb_active();
    in.lnb_selected = lnb.has_value();
    in.lnb_above = lnb_above();
    in.nc585 = cfg_bool(KEY_NC585);
    in.am = tune_am_active();
    in.ms = cfg_bool(KEY_MS);
    in.clamp = cfg_bool(KEY_CLAMP);
    in.ms_osd = cfg_bool(KEY_MS_OSD);
    in.scope_line = scope_line();
    in.lnb_lo_mhz = lnb_lo();
    in.filter_mhz = active_filter_mhz();
    in.f1_mhz = cfg_num(KEY_F1);
    in.f2_mhz = cfg_num(KEY_F2);
    renderer_set_inputs(in);
    if (now >= next_keepalive_ms) {
        next_keepalive_ms = now + SCOPE_KEEPALIVE_MS;
        if (mode != 1 && rtsp_playing)
            scope_keepalive(mode == 3);
    }
}

} // namespace

void stream_picture_apply()
{
    const std::string res = cfg_str(KEY_STREAM_RES);
    if (int i = size_index_of(res); i >= 0)
        applied.size_index = i;
    const double q = cfg_num(KEY_STREAM_Q);
    applied.quality = std::isnan(q) ? 90 : int(q);
    applied.raw = cfg_str(KEY_STREAM_FMT) == "raw";
    applied.fps25 = !(cfg_num(KEY_PREV_FPS) >= 40);
    applied.chroma_filter = cfg_bool(KEY_PREV_CFILT);
    chroma_vfilter_set_enabled(applied.chroma_filter);
    applied.render_mode = res == "d1" ? render_mode_of(cfg_str(KEY_STREAM_SRC)) : 0;

    int sessions;
    CaptureParams p = compose(&sessions);
    p.nr_level = tnr_level();
    capture_set_params(p);
}

StreamPictureSettings stream_picture_settings() { return applied; }

void stream_picture_tick()
{
    const int64_t now = now_ms();
    int sessions;
    CaptureParams p = compose(&sessions);
    p.nr_level = tnr_level_step(tune_am_active() ? am_snr() : measure_cn_video(now));
    capture_set_params(p);
    cpu_balance_tick(now, sessions > 0 || p.ctrl_wanted || capture_preview_wanted());
    if (p.render_mode != 0)
        renderer_inputs(now, p.render_mode, sessions > 0);
}

void stream_picture_reset_for_test()
{
    applied = StreamPictureSettings{};
    next_keepalive_ms = 0;
}
