// Network configuration: the "net" settings applied to eth0, the host name,
// the MAC address and the network object of the REST API.
#pragma once
#include <cstdint>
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
// Whether the system's own configuration (/etc/network/interfaces) starts DHCP on eth0.
bool net_system_dhcp();
// The action "mac_set" with "mac" (none: back to the board's own); 0, or -1 when refused.
int mac_store(const std::optional<std::string>& mac);
// The REST network object: the configured values and what the interfaces have now.
JsonPtr net_info();

// After a MAC change: the main loop's hand-over deadline in now_ms; the app registers it.
using MacHandoverSink = void (*)(int64_t deadline);
void net_set_mac_handover_sink(MacHandoverSink sink);

// The first member of a "net" object that is a text but no address ("ip", "mask", "gw",
// "dns": empty or a dotted quad) or no host name ("host": empty or a valid name);
// nullptr when every such member is fine.
const char* net_refused_member(const cJSON* net);
// 1 ... 63 of letters, digits and '-', beginning and ending with a letter or digit.
bool net_valid_hostname(const std::string& name);
// The host name the board takes: "net"."host" when it is a valid name, else the default.
std::string net_configured_hostname();
// The MAC of a "mac_set" text: three bytes, or six beginning 02:11:22; nothing when invalid.
std::optional<std::string> net_parse_mac(const std::string& text);

void net_reset_for_test();
