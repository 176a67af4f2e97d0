// The NTP time client; until it is built the clock is never set.
#include "system/ntp.h"

namespace {

// The one place that says whether the NTP thread runs.
constexpr bool RUNNING = false;

} // namespace

int ntp_start() { return RUNNING ? 0 : -1; }
bool ntp_running() { return RUNNING; }

std::optional<NtpStatus> ntp_status()
{
    if (!RUNNING)
        return std::nullopt;
    return NtpStatus{};
}

void ntp_reset_for_test() {}
