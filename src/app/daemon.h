// Start-up and the main loop: options, the start-up sequence, the per-pass steps,
// the OSD lines, the boot-time IP line, the delayed saves and the stop sequence.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct DaemonOptions {
    int port = 80;
    std::string www = "/mnt/jffs2/www";
    std::string data = "/mnt/jffs2/orb";
    std::string fir = "/mnt/jffs2/orb/fir";
    std::optional<std::string> fake;
};

constexpr int OSD_LINE_CHARS = 44;

// The whole daemon; returns the process exit status (0 stop, 1 board/listener, 2 option).
int daemon_main(int argc, char** argv);

// 0, or 2 after printing the usage line for a bad option or an out-of-range number.
int daemon_parse_options(int argc, char** argv, DaemonOptions& opts);

// RTSP port from "RUZO_RTSP_POORT": 554 when unset; a value outside 1..65535 is logged and 554 used.
int daemon_rtsp_port();
// "RUZO_RTP_POORT": the first of the four UDP source ports of RTP and RTCP, default 5004.
int daemon_rtp_port_base();

// "RUZO_ADRES": the one address the HTTP and RTSP servers listen on; nullptr (every
// address) when unset or empty.
const char* daemon_listen_address();

// The WEB_VERSIE value of the web root's "app.js" ("" when absent or too long).
std::string daemon_web_version(const std::string& www);
const std::string& daemon_web_version_text();

// Reads the bank identity and decides bank_present, warning about an old FPGA card.
bool daemon_check_bank();

const DaemonOptions& daemon_options();
// Set by SIGTERM/SIGINT; read once per pass.
extern std::atomic<int> daemon_stop_flag;

// The MAC hand-over deadline, set by the network service after a MAC change (0 = none).
void daemon_set_mac_handover(int64_t deadline);

// A 44-byte OSD line from text: printable ASCII only, space padded when pad, else zero filled.
void osd_form_line(const char* text, bool pad, uint8_t out[OSD_LINE_CHARS]);

// The OSD step of a pass: compose both lines from the expanded templates and the IP line
// and write the registers of a line whose bytes changed (both on the first pass).
void osd_lines_step();

// The boot-time "IP a.b.c.d" line: started at boot with DHCP, shown once eth0 has an
// address and the receiver has sampled at 54 MS/s for 3 s.
void ipline_start(double uptime_s, bool dhcp, int64_t now);
void ipline_step(int64_t now);
void ipline_restart();
int ipline_state();
const std::string& ipline_text();
// Address lookup of an interface; tests replace it.
using AddrLookup = std::function<std::optional<std::string>(const char* ifname)>;
void ipline_set_lookup(AddrLookup lookup);

// Resets the OSD and IP-line state; for tests.
void daemon_reset_for_test();
