// The table of the daemon's modules, top layer first.
#include "app/modules.h"

#include "app/daemon.h"
#include "app/wiring.h"
#include "controller/ctrl_firmware.h"
#include "controller/ctrl_picture.h"
#include "controller/link.h"
#include "core/cfg.h"
#include "core/mem.h"
#include "core/rundir.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "picture/capture.h"
#include "picture/convert.h"
#include "picture/cpu_balance.h"
#include "picture/d1_workers.h"
#include "picture/iq_spectrum.h"
#include "picture/noise.h"
#include "picture/preview.h"
#include "picture/render.h"
#include "picture/scope.h"
#include "picture/stream_picture.h"
#include "picture/tnr_level.h"
#include "picture/wss.h"
#include "rx/am_assist.h"
#include "rx/lnb.h"
#include "rx/measure.h"
#include "rx/receiver.h"
#include "rx/receiver_sinks.h"
#include "rx/regulator.h"
#include "rx/search.h"
#include "rx/sound.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "rx/tuner.h"
#include "rx/video.h"
#include "rx/weak_search.h"
#include "stream/rtp.h"
#include "stream/rtsp.h"
#include "stream/vban.h"
#include "system/firmware.h"
#include "system/host.h"
#include "system/ipline.h"
#include "system/mac_handover.h"
#include "system/network.h"
#include "system/ntp.h"
#include "system/sysinfo.h"
#include "web/action.h"
#include "web/history.h"
#include "web/http.h"
#include "web/key.h"
#include "web/osd_lines.h"
#include "web/osd_text.h"
#include "web/rest.h"
#include "web/status.h"
#include "web/ws.h"

namespace {

// Upper layers first: their reset may still talk to the modules below.
constexpr AppModule MODULES[] = {
    {"app/daemon", daemon_reset_for_test},
    {"web/http", [] { web_reset_for_test(""); }},
    {"web/ws", ws_reset_for_test},
    {"web/rest", rest_reset_for_test},
    {"web/history", history_reset_for_test},
    {"web/status", status_reset_for_test},
    {"web/action", action_reset_for_test},
    {"web/key", web_key_reset_for_test},
    {"web/osd_lines", osd_lines_reset_for_test},
    {"web/osd_text", osd_text_reset_for_test},
    {"controller/link", ctrl_link_reset_for_test},
    {"controller/ctrl_firmware", ctrl_fw_reset_for_test},
    {"controller/ctrl_picture", ctrl_picture_reset_for_test},
    {"system/host", host_reset_for_test},
    {"system/mac_handover", mac_handover_reset_for_test},
    {"system/ipline", ipline_reset_for_test},
    {"system/network", net_reset_for_test},
    {"system/firmware", fw_reset_for_test},
    {"system/ntp", ntp_reset_for_test},
    {"system/sysinfo", sysinfo_reset_for_test},
    {"stream/vban", vban_reset_for_test}, // its audio thread feeds the RTP audio
    {"stream/rtsp", rtsp_reset_for_test},
    {"stream/rtp", rtp_reset_for_test},
    {"picture/preview", preview_reset_for_test},
    {"picture/stream_picture", stream_picture_reset_for_test},
    {"picture/cpu_balance", cpu_balance_reset_for_test},
    {"picture/tnr_level", tnr_level_reset_for_test},
    {"picture/d1_workers", d1_workers_reset_for_test},
    {"picture/capture", capture_reset_for_test},
    {"picture/scope", scope_reset_for_test},
    {"picture/render", renderer_reset_for_test},
    {"picture/noise", dac_nr_reset_for_test},
    {"picture/wss", wss_reset_for_test},
    {"picture/convert", convert_reset_for_test},
    {"picture/iq_spectrum", spectrum_reset_for_test},
    {"rx/weak_search", weak_search_reset_for_test},
    {"rx/am_assist", am_assist_reset_for_test},
    {"rx/regulator", ms_reset_for_test},
    {"rx/search", search_reset_for_test},
    {"rx/supervisor", supervisor_reset_for_test},
    {"rx/measure", measure_reset_for_test},
    {"rx/tune", tune_reset_for_test},
    {"rx/receiver", receiver_reset_for_test},
    {"rx/video", video_reset_for_test},
    {"rx/tuner", tuner_reset_for_test},
    {"rx/receiver_sinks", receiver_sinks_reset_for_test},
    {"rx/sound", sound_reset_for_test},
    {"hw/iio", iio_reset_for_test},
    {"hw/board", board_reset_for_test},
    {"core/cfg", cfg_reset_for_test},
    {"core/mem", mem_reset_for_test},
    {"rx/lnb", lnb_reset_for_test},
    {"core/rundir", run_dir_reset_for_test},
};

} // namespace

// Gives a view of the table, not a copy. MODULES is a constant array with static lifetime, so the
// span stays valid for the whole process and the caller has nothing to free. The order of the
// entries is part of the result: it is the order in which app_reset_for_test works, so a caller
// that walks the span itself should keep to it.
std::span<const AppModule> app_modules() { return MODULES; }

// Puts the modules back to their starting state between tests within one process, by calling the
// reset function of each table entry and then wiring them together again. A module that keeps
// state but has no entry in the table is not reset here, and what one test leaves in it can show
// up in the next.
void app_reset_for_test()
{
    // Runs from the first entry to the last, so the place of a new entry matters: above the
    // modules its reset still uses, below those whose reset uses it. For example, stream/vban
    // comes before stream/rtp because its audio thread feeds the RTP audio, and core/rundir is the
    // last to go.
    for (const AppModule& m : MODULES)
        m.reset_for_test();
    // Wiring comes after the whole loop, not per module: a connection made earlier could be undone
    // by the reset of an entry further down. It is the same call daemon_main makes before opening
    // the board, so a test starts with the modules connected as in the daemon.
    app_wire();
}
