// The controller serial protocol; until it is built the port stays closed.
#include "controller/link.h"

namespace {

// The one place that says whether the serial port is open.
constexpr bool RUNNING = false;

CtrlSinks sinks;

} // namespace

void ctrl_set_sinks(const CtrlSinks& s) { sinks = s; }
const CtrlSinks& ctrl_sinks() { return sinks; }

void ctrl_step(int64_t /*now*/) {}

int ctrl_send_line(const std::string& /*text*/) { return RUNNING ? 0 : -1; }
int ctrl_send_raw(const uint8_t* /*bytes*/, size_t /*len*/) { return RUNNING ? 0 : -1; }
size_t ctrl_backlog() { return 0; }
int ctrl_flush() { return RUNNING ? 0 : -1; }

bool ctrl_box_present() { return RUNNING; }
std::optional<std::string> ctrl_box_version() { return std::nullopt; }
int64_t ctrl_last_hello_ms() { return 0; }
void ctrl_requests_reset() {}

void ctrl_link_reset_for_test() { sinks = {}; }
