// The hand-over after a MAC change: once eth0 came back with the new MAC (its script leaves
// "orb-mac-klaar" in the run directory) or 60 s passed, the network is applied again.
#include "system/mac_handover.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "core/rundir.h"
#include "system/ipline.h"
#include "system/network.h"
#include "system/sysinfo.h"

namespace {

int64_t deadline_ms = 0;

} // namespace

void mac_handover_set(int64_t deadline) { deadline_ms = deadline; }
int64_t mac_handover_deadline() { return deadline_ms; }

void mac_handover_step(int64_t now)
{
    if (deadline_ms == 0)
        return;
    std::string ready_file = run_dir() + "/orb-mac-klaar";
    bool ready = access(ready_file.c_str(), F_OK) == 0;
    if (now < deadline_ms && !ready)
        return;
    deadline_ms = 0;
    unlink(ready_file.c_str());
    net_configure();
    hostname_configure();
    sysinfo_send(std::nullopt);
    ipline_restart();
}

void mac_handover_reset_for_test() { deadline_ms = 0; }
