// Network configuration; until it is built nothing is applied to the system.
#include "system/network.h"

#include "core/cfg.h"

namespace {

// The one place that says whether the network service runs.
constexpr bool RUNNING = false;

} // namespace

int net_configure() { return RUNNING ? 0 : -1; }
int hostname_configure() { return RUNNING ? 0 : -1; }
bool net_dhcp_in_use()
{
    // Without the service nobody reads the system's own configuration: the stored one decides.
    JsonPtr net = cfg_get_json("net");
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(net.get(), "dhcp"));
}
int mac_store(const std::optional<std::string>& /*mac*/) { return RUNNING ? 0 : -1; }
JsonPtr net_info() { return nullptr; }
void net_reset_for_test() {}
