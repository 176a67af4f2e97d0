// The NTP time client: its thread, one synchronisation an hour (every 10 s
// while failing), and the "ntp" figures of the status message.
#pragma once
#include <optional>

// Starts the thread once (never on the simulated board); 0, or -1 when it does not run.
int ntp_start();
bool ntp_running();

struct NtpStatus {
    int source = 0;        // server index
    long long last = 0;    // time of the last synchronisation
    int attempts = 0;      // failed rounds
    int errors = 0;        // last failure
};
// Nothing while the client does not run.
std::optional<NtpStatus> ntp_status();

void ntp_reset_for_test();
