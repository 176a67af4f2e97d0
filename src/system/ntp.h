// The NTP time client: its thread, one synchronisation an hour (every 10 s
// while failing), and the "ntp" figures of the status message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system/host.h"

// Starts the thread once, only on the board itself (never on the simulated board or a PC);
// 0, or -1 when it does not run.
int ntp_start();
bool ntp_running();

struct NtpStatus {
    int source = 0;        // "bron": 1 pool name, 2 gateway, 3 a built-in address
    long long last = 0;    // "laatst": time() of the last accepted answer
    int attempts = 0;      // "pog": failed rounds in a row
    int errors = 0;        // "fout": 1 pool name unresolved, 2 no answer
};
// Nothing while the client does not run.
std::optional<NtpStatus> ntp_status();

// Everything a round reaches outside the daemon; tests point it at loopback peers.
struct NtpConfig {
    std::string pool = "pool.ntp.org";     // "" counts as a name that does not resolve
    std::vector<std::string> addresses = {"162.159.200.1", "216.239.35.0", "194.58.204.20", "129.6.15.28"};
    std::string port = "123";
    std::string route_file = HostPaths{}.proc + "/net/route"; // the host reads it (the thread's own copy)
    std::function<double()> clock_now;                 // CLOCK_REALTIME in seconds
    std::function<int(double offset_s)> clock_step;    // adds the offset to CLOCK_REALTIME
    long long not_before = 0;                          // Unix time; 0: the build date
    int answer_timeout_ms = 2000;
    int success_sleep_s = 3600, failure_sleep_s = 10;
};
void ntp_set_config(const NtpConfig& config);

// An answer of n bytes to the 48-byte request req, sent at t1 and read at t4 (Unix
// seconds): the clock offset in seconds, or nothing when the answer is refused (the checks
// of every answer, without the round's rule for far steps).
std::optional<double> ntp_answer_offset(const uint8_t* ans, size_t n, const uint8_t* req, double t1, double t4);
// One round as the thread runs it; true when an answer was accepted. An answer is used only
// when the server sent after it received, the round trip took under 1 s, the transmit time
// is set and the stratum is 1 .. 15; one that puts the clock more than a day forward also
// needs the next server of the round that answers, at another address, to agree within 1 s.
bool ntp_round();
// One query of addr:port as a lone server (so never a step of more than a day forward);
// name is what the log says.
bool ntp_query(const std::string& addr, const std::string& name);
// The thread with the configuration as it stands, on any host (tests).
int ntp_start_thread();

void ntp_reset_for_test();
