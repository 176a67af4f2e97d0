// The controller firmware update: an image written to the box over the serial
// line, its "ota" answers and the controller status message.
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

// What the box update needs from the board update; the app registers it.
struct CtrlFwServerSink {
    std::optional<std::string> (*server_version)() = nullptr; // controller index "versie"
    bool (*downloading)() = nullptr;
};
void ctrl_fw_set_server_sink(const CtrlFwServerSink& sink);

// Starts writing an image (link test: the "/ctrl_fw_test" upload); nothing when started,
// else the refusal text.
std::optional<std::string> ctrl_fw_start(const uint8_t* image, size_t len, bool link_test);
// Run by `ctrl_step` while a transfer is in states 1..4.
void ctrl_fw_step(int64_t now);
// Every "ota" message of the box.
void ctrl_fw_answer(const cJSON* msg);
// State 0..6 and status text (at most 127 characters).
void ctrl_fw_set_status(int state, const std::string& text);
int ctrl_fw_state();
// The controller status message (REST controller object); nullptr while there is none.
JsonPtr ctrl_fw_status();

void ctrl_fw_reset_for_test();
