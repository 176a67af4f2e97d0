// The status message "m": the receiver's telemetry, read from the FPGA's status block
// whenever it is refreshed, with derived and smoothed values, sent to every web page.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

// Once per main-loop pass.
void status_step(int64_t now);

// The last status message text, nothing before the first build.
std::optional<std::string> status_last();

// Smoothed video S/N (dB) and line frequency (Hz), NaN when older than 3000 ms.
double status_video_snr(int64_t now);
double status_line_hz(int64_t now);

// Lookup table of the FM sound S/N from a noise count.
double status_fm_snr(unsigned noise);

// The NICAM station name from registers 328 and 332, printable and JSON-safe.
std::string status_nicam_name(uint32_t r328, uint32_t r332);

// First IPv4 address seen on a "usb" or "eth" interface ("" none); used to count
// clients per interface.
std::string status_iface_addr(const char* kind);

// Resets all module state; for tests.
void status_reset_for_test();
