// The connections between the layers, made once at start-up.
#include "app/wiring.h"

#include <algorithm>
#include <span>
#include <string>

#include "controller/ctrl_firmware.h"
#include "controller/ctrl_picture.h"
#include "controller/link.h"
#include "core/cfg.h"
#include "core/core_settings.h"
#include "core/mem.h"
#include "core/notice.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "picture/capture.h"
#include "picture/iq_spectrum.h"
#include "picture/noise.h"
#include "picture/picture_settings.h"
#include "picture/cpu_balance.h"
#include "picture/preview.h"
#include "picture/render.h"
#include "picture/scope.h"
#include "rx/receiver.h"
#include "rx/receiver_sinks.h"
#include "rx/rx_settings.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "rx/weak_search.h"
#include "stream/rtp.h"
#include "stream/rtsp.h"
#include "stream/stream_settings.h"
#include "stream/vban.h"
#include "system/firmware.h"
#include "system/mac_handover.h"
#include "system/host.h"
#include "system/network.h"
#include "system/sysinfo.h"
#include "system/system_settings.h"
#include "web/action.h"
#include "web/http.h"
#include "web/key.h"
#include "web/status.h"
#include "web/web_settings.h"
#include "web/ws.h"

namespace {

// Connects modules that do not call each other directly, by giving them function pointers and
// small lambdas. The helpers in the unnamed namespace adapt one module's signature to another's,
// such as a spectrum buffer to a WebSocket broadcast or an optional client to a single send.
// app_wire registers the settings tables before the sinks and is called before the settings are
// loaded; wire_pictures is its part for the capture module.
void spectrum_to_pages(const uint8_t* msg, size_t len) { ws_broadcast_binary(msg, len, WS_BIN_BULK); }
void spectrum_to_api(const std::string& json) { ws_publish(WS_CH_SPECTRUM, json, true); }
bool spectrum_api_subscribed() { return ws_subscribed(WS_CH_SPECTRUM); }

std::span<const uint8_t> scope_job(int kind, const int16_t* samples, int count)
{
    // Any kind other than SPEC_WAVEFORM is handled as a field job.
    return kind == SPEC_WAVEFORM ? waveform_job(samples, count) : field_job(samples, count);
}

// The system services' messages to one web page or to all of them.
void system_text(std::optional<int> client, const std::string& text)
{
    // Tests whether a client was given, not its value, so client number 0 still gets its own
    // message.
    if (client)
        ws_send(*client, text);
    else
        ws_broadcast(text, false);
}

// The FPGA builds from this date on carry the waveform source in the capture stream.
bool waveform_source_present() { return board_fpga_newer_than(reg::BUILD_WAVEFORM_SOURCE); }

void pictures_to_pages(const void* bytes, size_t len) { ws_broadcast_binary(bytes, len, WS_BIN_PICTURE); }

// Copies just pointers and lengths, so the picture bytes have to stay valid until
// ws_broadcast_parts returns.
void picture_parts_to_pages(const CapturePiece* pieces, int count)
{
    WsPiece parts[8];
    // parts has room for 8 pieces; the limit keeps the loop inside the array, and pieces after the
    // eighth are not passed on.
    int n = std::min(count, 8);
    for (int i = 0; i < n; i++)
        parts[i] = {pieces[i].data, pieces[i].len};
    ws_broadcast_parts(std::span<const WsPiece>(parts, size_t(n)));
}

// A page that asked for full-size pictures and goes away no longer wants them.
void d1_client_closed(int c, int)
{
    // Compares the number first, so another page that closes does not switch off the full-size
    // pictures of the one that asked.
    if (preview_d1_client() == c)
        preview_d1_set(c, false);
}

void wire_pictures()
{
    CaptureStreamSink stream;
    stream.video_sessions = rtsp_video_sessions;
    stream.jpeg_forced = rtsp_jpeg_forced;
    stream.send_raw = rtp_send_raw;
    stream.send_jpeg = rtp_send_jpeg;
    capture_set_stream_sink(stream);
    CaptureControllerSink ctrl;
    ctrl.preview_wanted = ctrl_preview_wanted;
    ctrl.render_request = ctrl_render_request;
    ctrl.preview_submit = ctrl_preview_submit;
    capture_set_controller_sink(ctrl);
    CaptureWebSink web;
    web.client_count = ws_page_count;
    web.broadcast_binary = pictures_to_pages;
    web.broadcast_parts = picture_parts_to_pages;
    capture_set_web_sink(web);
    web_add_close_hook(d1_client_closed);
}

// The board update's word on the box update ("Downloading …", its failures) never
// overwrites a transfer that is running.
void ctrl_status_from_download(int state, const std::string& text)
{
    // States 1 to 4 run from the announcement to the wait for the restart. In 0 (idle or done) and
    // 5 (failed) the download may set the status.
    int now = ctrl_fw_state();
    if (now < 1 || now > 4)
        ctrl_fw_set_status(state, text);
}

// The host's counters of CPU 0 and 1, for the picture layer's load balancing.
bool cpu_counters_of_host(CpuCounters out[2])
{
    std::optional<std::vector<HostCpuTicks>> ticks = host_cpu_ticks();
    if (!ticks)
        return false;
    bool seen[2] = {false, false};
    for (const HostCpuTicks& t : *ticks) {
        if (t.cpu != 0 && t.cpu != 1)
            continue;
        out[t.cpu].count = t.count;
        std::copy(std::begin(t.ticks), std::end(t.ticks), out[t.cpu].ticks);
        seen[t.cpu] = true;
    }
    return seen[0] && seen[1];
}

void ctrl_status_to(int c)
{
    // The pointer owns the JSON tree and frees it after the text is made; an empty one sends
    // nothing.
    if (JsonPtr s = ctrl_fw_status())
        ws_send(c, json_print(s.get()));
}

// What the simulated board means above hw, decided once the board is open: the host is
// left alone and a change asked of it is answered as a demonstration (network, host name,
// MAC, the SD card read from the simulated card's directory), and the audio thread makes its
// test tone instead of draining a FIFO that is not there.
void board_opened(bool simulated)
{
    host_set_demo(simulated);
    vban_set_test_tone(simulated);
}

} // namespace

void app_register_settings()
{
    cfg_register_settings(core_settings());
    cfg_register_settings(rx_settings(), rx_settings_on_load());
    cfg_register_settings(picture_settings(), picture_settings_on_load());
    cfg_register_settings(stream_settings(), stream_settings_on_load());
    cfg_register_settings(system_settings(), system_settings_on_load());
    cfg_register_settings(web_settings(), web_settings_on_load());
}

void app_wire()
{
    notice_set_sink(ws_notice);
    app_register_settings();
    cfg_set_change_listener(weak_search_hand_change);
    iio_set_holdoff_hook(ms_holdoff_start);
    board_set_opened_hook(board_opened);

    receiver_set_picture_sink({picture_regs_apply, dac_tnr_present, dac_declick_wanted, dac_colour_off, dac_split_view});
    receiver_set_vban_sink(vban_configure);
    vban_set_web_sink({ws_audio_count, ws_send_audio});
    wire_pictures();
    cpu_balance_set_source(cpu_counters_of_host);

    SpecPeers peers;
    peers.heat_holds = supervisor_heat_holds;
    peers.gain_db = supervisor_gain_db;
    peers.rtsp_playing = [] { return rtsp_video_sessions() > 0; };
    peers.streaming_spectrum = spectrum_streaming;
    peers.ctrl_spectrum_wanted = ctrl_spectrum_wanted;
    peers.ctrl_render_request = ctrl_render_request;
    peers.ctrl_spectrum_submit = ctrl_spectrum_submit;
    peers.renderer_feed = renderer_feed;
    peers.scope_selection = scope_selection;
    peers.scope_job = scope_job;
    peers.page_count = ws_page_count;
    peers.api_subscribed = spectrum_api_subscribed;
    peers.to_pages = spectrum_to_pages;
    peers.to_api = spectrum_to_api;
    spectrum_set_peers(peers);
    sysinfo_set_sender(system_text);
    sysinfo_set_sources({dac_tnr_present, waveform_source_present});
    fw_set_sender(system_text);
    net_set_mac_handover_sink(mac_handover_set);
    ws_set_greeter(WS_GREET_SYS, [](int c) { sysinfo_send(c); });
    ws_set_greeter(WS_GREET_FW, [](int c) { fw_status_send(c); });
    ctrl_set_sinks({status_last, [](const cJSON* act) { action(std::nullopt, act); },
                    [](const std::string& text) { ws_broadcast(text, false); }, rtsp_video_sessions,
                    action_needs_key, web_key_stored, host_ipv4_of});
    ctrl_fw_set_server_sink({fw_ctrl_server_version, fw_ctrl_downloading});
    fw_set_controller_sink({ctrl_box_present, ctrl_fw_start, ctrl_status_from_download});
    ws_set_greeter(WS_GREET_CTRLFW, ctrl_status_to);
    ws_set_greeter(WS_GREET_MEM, [](int c) { mem_send([c](const std::string& m) { ws_send(c, m); }); });
}
