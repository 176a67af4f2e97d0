// Network configuration: the "net" settings applied to eth0, the host name,
// the MAC address and the network object of the REST API.
#pragma once
#include <optional>
#include <string>

#include "core/json.h"

// Applies "net" to eth0: start-up, the action "net_apply", after a MAC change settled.
// 0, or -1 when nothing was applied.
int net_configure();
// The host name, always right after `net_configure`; 0, or -1 when not applied.
int hostname_configure();
// DHCP in use: "dhcp" when "managed", else "/etc/network/interfaces"; false when unknown.
bool net_dhcp_in_use();
// The action "mac_set" with "mac" (none: back to the board's own); 0, or -1 when refused.
int mac_store(const std::optional<std::string>& mac);
// The REST network object; nullptr while there is none.
JsonPtr net_info();

void net_reset_for_test();
