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

// What the search needs of the regulator; a test puts a stand-in in its place.
struct WeakSearchRegulator {
    bool (*stats)(double* quality) = nullptr; // valid statistics and their lock quality
    void (*search_mode_set)(bool on) = nullptr;
    void (*score_restart)() = nullptr;
    double (*score_read)() = nullptr;
};
void weak_search_set_regulator_for_test(const WeakSearchRegulator& r);

// The step list of the last sweep, for tests: count and fine values in kHz.
int weak_search_list(double* fine_khz, int max);

void weak_search_reset_for_test();
