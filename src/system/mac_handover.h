// The hand-over after a MAC change: once eth0 came back with the new MAC (its script leaves
// "orb-mac-klaar" in the run directory) or 60 s passed, the network is applied again.
#pragma once
#include <cstdint>

// The network's word after a MAC change: the latest moment of the hand-over in now_ms.
void mac_handover_set(int64_t deadline);
// One pass of the main loop: at the file or the deadline, applies the network and the host
// name again, sends the system information to the pages and waits for the IP line anew.
void mac_handover_step(int64_t now);
// The pending deadline; 0 while none.
int64_t mac_handover_deadline();

void mac_handover_reset_for_test();
