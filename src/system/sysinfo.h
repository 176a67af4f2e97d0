// System information: versions, FPGA build, boot image, uptime and network
// information, as the message "sys" for the web pages and the REST system object.
#pragma once
#include <optional>
#include <string>

#include "core/json.h"

// A text message to one web page client, or to all of them with none; the app registers
// the web sockets' sender at start-up.
using SystemTextSender = void (*)(std::optional<int> client, const std::string& text);
void sysinfo_set_sender(SystemTextSender send);

// The message as a JSON object; nullptr while there is none.
JsonPtr sysinfo_build();
// Builds and sends it; 0, or -1 when nothing was sent.
int sysinfo_send(std::optional<int> client);
// Clears the boot image cache (the firmware update, after an installation).
void sysinfo_invalidate();

void sysinfo_reset_for_test();
