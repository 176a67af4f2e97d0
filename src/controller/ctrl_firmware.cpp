// The controller firmware update; until it is built every image is refused.
#include "controller/ctrl_firmware.h"

namespace {

// The one place that says whether the controller update runs.
constexpr bool RUNNING = false;

CtrlFwServerSink server;

} // namespace

void ctrl_fw_set_server_sink(const CtrlFwServerSink& sink) { server = sink; }

std::optional<std::string> ctrl_fw_start(const uint8_t* /*image*/, size_t /*len*/, bool /*link_test*/)
{
    if (!RUNNING)
        return std::string("Controller firmware update is not available");
    return std::nullopt;
}

void ctrl_fw_step(int64_t /*now*/) {}
void ctrl_fw_answer(const cJSON* /*msg*/) {}
void ctrl_fw_set_status(int /*state*/, const std::string& /*text*/) {}
int ctrl_fw_state() { return 0; }
JsonPtr ctrl_fw_status() { return nullptr; }

void ctrl_fw_reset_for_test() { server = {}; }
