// The table of the daemon's modules, top layer first.
#include "app/modules.h"

#include "app/daemon.h"
#include "app/wiring.h"
#include "core/cfg.h"
#include "core/mem.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "picture/iq_spectrum.h"
#include "rx/measure.h"
#include "rx/receiver.h"
#include "rx/search.h"
#include "rx/sound.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "web/action.h"
#include "web/http.h"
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
    {"web/status", status_reset_for_test},
    {"web/action", action_reset_for_test},
    {"web/osd_text", osd_text_reset_for_test},
    {"picture/iq_spectrum", spectrum_reset_for_test},
    {"rx/search", search_reset_for_test},
    {"rx/supervisor", supervisor_reset_for_test},
    {"rx/measure", measure_reset_for_test},
    {"rx/tune", tune_reset_for_test},
    {"rx/receiver", receiver_reset_for_test},
    {"rx/sound", sound_reset_for_test},
    {"hw/iio", iio_reset_for_test},
    {"hw/board", board_reset_for_test},
    {"core/cfg", cfg_reset_for_test},
    {"core/mem", mem_reset_for_test},
};

} // namespace

std::span<const AppModule> app_modules() { return MODULES; }

void app_reset_for_test()
{
    for (const AppModule& m : MODULES)
        m.reset_for_test();
    app_wire();
}
