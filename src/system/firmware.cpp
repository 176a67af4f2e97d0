// Board firmware update; until it is built every operation is refused.
#include "system/firmware.h"

namespace {

// The one place that says whether the firmware service runs.
constexpr bool RUNNING = false;

FwControllerSink controller;
SystemTextSender sender = nullptr;

} // namespace

void fw_set_controller_sink(const FwControllerSink& sink) { controller = sink; }
void fw_set_sender(SystemTextSender send) { sender = send; }

int fw_storage_init(const std::optional<std::string>& /*fake_dir*/) { return RUNNING ? 0 : -1; }
void fw_step(int64_t /*now*/) {}

int fw_check() { return RUNNING ? 0 : -1; }
int fw_install(const std::string& /*version*/) { return RUNNING ? 0 : -1; }
int fw_rollback() { return RUNNING ? 0 : -1; }
int fw_remove() { return RUNNING ? 0 : -1; }
int ctrl_fw_download(const std::string& /*version*/) { return RUNNING ? 0 : -1; }

JsonPtr fw_status() { return nullptr; }

int fw_status_send(std::optional<int> client)
{
    JsonPtr msg = fw_status();
    if (!msg || !sender)
        return -1;
    sender(client, json_print(msg.get()));
    return 0;
}

std::optional<std::string> fw_previous_version() { return std::nullopt; }
std::optional<std::string> fw_ctrl_server_version() { return std::nullopt; }
bool fw_ctrl_downloading() { return false; }

void fw_reset_for_test()
{
    controller = {};
    sender = nullptr;
}
