// System information: versions, FPGA build, boot image, uptime and network
// information, as the message "sys" for the web pages and the REST system object.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

// A text message to one web page client, or to all of them with none; the app registers
// the web sockets' sender at start-up.
using SystemTextSender = void (*)(std::optional<int> client, const std::string& text);
void sysinfo_set_sender(SystemTextSender send);
// The capability flags of the picture layer ("k3d": the DAC noise reduction, "wfm_src": the
// waveform source); the app registers them at start-up.
struct SysinfoSources {
    bool (*k3d)() = nullptr;
    bool (*wfm_src)() = nullptr;
};
void sysinfo_set_sources(const SysinfoSources& sources);
// The web page version (start-up, from "app.js"); "" while unknown.
void sysinfo_set_web_version(const std::string& version);
// The port the RTSP server listens on, "rtsp_port" of the message; 0 while none runs.
void sysinfo_set_rtsp_port(int port);

// The message as a JSON object; nullptr while there is none.
JsonPtr sysinfo_build();
// Builds and sends it; 0, or -1 when nothing was sent.
int sysinfo_send(std::optional<int> client);
// Clears the boot image cache (the firmware update, after an installation).
void sysinfo_invalidate();

// The uptime text of the message: "%ld h %ld min", from a day on "%ld d %ld h %ld min".
std::string sysinfo_uptime_text(long seconds);
// Register 4 read as "20YY-MM-DD HH h"; "unknown" for 0.
std::string sysinfo_build_date(uint32_t reg);

void sysinfo_reset_for_test();
