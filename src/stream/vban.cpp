// The audio thread and VBAN sender; until it is built no audio is read or sent.
#include "stream/vban.h"

namespace {

// The one place that says whether the audio thread runs.
constexpr bool RUNNING = false;

VbanWebSink web_sink;

} // namespace

void vban_set_web_sink(const VbanWebSink& sink) { web_sink = sink; }
int vban_start() { return RUNNING ? 0 : -1; }
bool vban_running() { return RUNNING; }
void vban_configure() {}
void web_audio_pump() {}
VbanStatus vban_status() { return {}; }
VbanIfaceCounts vban_dest_by_interface() { return {}; }
void vban_set_iface_addr(int /*iface*/, uint32_t /*ipv4*/) {}
void vban_reset_for_test() { web_sink = {}; }
