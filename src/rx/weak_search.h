// The weak-signal search "zacht zoeken": a slow sweep of the fine tuning on the
// 4 MHz FM filter, scored by the RorazAdod regulator, run by the supervisor.
#pragma once
#include <cstdint>

// The supervisor's last section, every pass; it rate-limits itself to 50 ms.
void weak_search_step(int64_t now);
// Ends a sweep: search mode off and the notice "Weak-signal search: <why>".
void weak_search_stop(const char* why);
// A setting changed by hand: "f", "fijn", "filter" or "auto" end a sweep early
// and defer the next by 30 s; other keys are ignored.
void weak_search_hand_change(const char* key);

void weak_search_reset_for_test();
