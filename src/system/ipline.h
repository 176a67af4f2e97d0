// The boot-time IP line: after a fresh boot with DHCP, "IP a.b.c.d" of eth0 shown on the
// picture for 10 s once the receiver has sampled at 54 MS/s for 3 s.
#pragma once
#include <cstdint>
#include <string>

// Start-up: decides from the uptime ("uptime" under the host's proc directory) and whether
// DHCP is in use whether the line is wanted.
void ipline_boot(int64_t now);
// The same decision from given facts: wanted below 300 s of uptime with DHCP, for 120 s.
void ipline_start(double uptime_s, bool dhcp, int64_t now);
// One pass of the main loop: every 500 ms, looks for the address or ends the showing.
void ipline_step(int64_t now);
// Waits for the address again, with the deadline and ready time it had (after a MAC change).
void ipline_restart();
// 0 no line, 1 waiting for the address, 2 showing it.
int ipline_state();
// The text the OSD shows; empty while there is none.
const std::string& ipline_text();

void ipline_reset_for_test();
