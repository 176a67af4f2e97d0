// Board firmware update: the firmware server check, package installation,
// rollback and removal as one polled shell job, and the firmware status message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "system/sysinfo.h"

// What the board update needs from the controller firmware update;
// the app registers it at start-up.
struct FwControllerSink {
    bool (*box_present)() = nullptr;
    // `ctrl_fw_start`: nothing when started, else the refusal text.
    std::optional<std::string> (*fw_start)(const uint8_t* image, size_t len, bool link_test) = nullptr;
    void (*set_status)(int state, const std::string& text) = nullptr;
};
void fw_set_controller_sink(const FwControllerSink& sink);
void fw_set_sender(SystemTextSender send);

// Start-up, before anything else here; fake directory for the simulated board.
int fw_storage_init(const std::optional<std::string>& fake_dir);
// The web root (option -w), whose "app.js" names the kept web page version.
void fw_set_web_root(const std::string& dir);
// Every main-loop pass: polls the running shell job.
void fw_step(int64_t now);

// The actions "fw_check", "fw_install" ("versie"), "fw_rollback", "fw_remove" and
// "ctrl_fw_install" ("versie"); 0 when started, -1 when refused.
int fw_check();
int fw_install(const std::string& version);
int fw_rollback();
int fw_remove();
int ctrl_fw_download(const std::string& version);

// The firmware status message (REST firmware object); nullptr while there is none.
JsonPtr fw_status();
// Sends it to one web client or to all; 0, or -1 when nothing was sent.
int fw_status_send(std::optional<int> client);
// The kept previous version for the system information; nothing while unknown.
std::optional<std::string> fw_previous_version();
// For the box update: the controller index's "versie", and whether that image is downloading.
std::optional<std::string> fw_ctrl_server_version();
bool fw_ctrl_downloading();
// The job that runs now: its index in FW_JOB_NAMES (0 while none runs).
inline constexpr const char* FW_JOB_NAMES[] = {"idle",     "checking", "downloading", "installing",
                                               "restoring", "removing", "controller_downloading"};
int fw_job_state();

// The SD card directory of the storage (the simulated board's DIR/sd).
const std::string& fw_sd_dir();
// A firmware server URL: "https://…", or "http://" to a loopback host only.
bool fw_url_allowed(const std::string& url);

// What a finished check does with what it fetched (fuzzing and tests): the texts as the
// work directory's "index.json" and "controller.json" (nothing: the file is missing).
void fw_check_ended_for_test(const std::optional<std::string>& index, const std::optional<std::string>& ctrl_index);
void fw_reset_for_test();
