// Network configuration; until it is built nothing is applied to the system.
#include "system/network.h"

namespace {

// The one place that says whether the network service runs.
constexpr bool RUNNING = false;

} // namespace

int net_configure() { return RUNNING ? 0 : -1; }
int hostname_configure() { return RUNNING ? 0 : -1; }
bool net_dhcp_in_use() { return false; }
int mac_store(const std::optional<std::string>& /*mac*/) { return RUNNING ? 0 : -1; }
JsonPtr net_info() { return nullptr; }
void net_reset_for_test() {}
