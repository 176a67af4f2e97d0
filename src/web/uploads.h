// The controller firmware uploads "/ctrl_fw" and "/ctrl_fw_test": the raw image as the
// body of a POST, handed to the controller firmware update.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Starts the update with an image (link test for "/ctrl_fw_test"): nothing when started,
// else the refusal text.
using UploadStart = std::optional<std::string> (*)(const uint8_t* image, size_t len, bool link_test);

// Registers both routes at start-up; an image goes to the controller's `ctrl_fw_start`,
// or to start (tests).
void uploads_start(UploadStart start = nullptr);
