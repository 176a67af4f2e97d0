// Station seek and find: the FM state machine around the FPGA searcher and the AFC-driven
// 1 MHz seek, the AM seek over the spectrum's peak list, their progress text and notices.
#pragma once
#include <cstdint>
#include <string>

constexpr size_t SEARCH_TEXT_MAX = 160;

// -1 down, +1 up (SDR frequency), 0 find. Main thread.
void search_start(int direction);
// Stops whatever search runs; with none running, only the seek filter is cleared.
void search_stop();
// Per-pass steps, called by the supervisor.
void search_step(int64_t now);
void am_search_step(int64_t now);
// End an FM search or the AM seek with a notice made of the formatted text.
void search_finish(bool success, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void am_search_finish(bool success, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The find that was just started was the daemon's own idea.
void search_set_automatic();
// The receiver is configured anew or the modulation changed: both searches go idle
// without a notice.
void search_end_idle();

// Getters for the status message and the other receiver modules; whether a search holds
// the tuner, the tuner answers (tuner_searching).
bool search_fm_running();    // FM search (find or seek)
bool search_am_waiting_lock(); // the AM seek tuned to a carrier and waits for the PLL
int search_direction();      // SDR direction of the running search, 0 for a find or none
std::string search_text();
int search_remembered_sign(); // orientation of the searcher's offsets, from the last lock

// Resets the module state; for tests.
void search_reset_for_test();
