// Start-up and the main loop: options, the start-up sequence, the per-pass steps, the
// delayed saves and the stop sequence.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

struct DaemonOptions {
    int port = 80;
    std::string www = "/mnt/jffs2/www";
    std::string data = "/mnt/jffs2/orb";
    std::string fir = "/mnt/jffs2/orb/fir";
    std::optional<std::string> fake;
};

// The whole daemon; returns the process exit status (0 stop, 1 board/listener, 2 option).
int daemon_main(int argc, char** argv);

// 0; 1 after printing the help for -h or --help; 2 after printing the usage line for a bad
// option or an out-of-range number.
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

// Resets the main loop's own deadlines; for tests.
void daemon_reset_for_test();
