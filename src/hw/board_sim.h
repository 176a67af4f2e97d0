// The simulated board: three stations on the air, status registers that move, pictures
// in the frame store and IQ samples for the spectrum, all from the tuned LO frequency.
#pragma once
#include <cstdint>
#include <optional>

// Creates the fake directory with its initial attribute files and fills the identity
// registers of the in-memory bank. Called by board_open.
void board_sim_setup(const char* dir);

// One simulation step, once per main-loop pass; does nothing on real hardware.
void board_sim_tick(int64_t now);

// The search strobe was written (reg_write): the searcher timer becomes unarmed.
void board_sim_search_started();

// C/N at 27 MHz override from "NEP_CN27" on the simulated board.
std::optional<double> board_sim_cn27_override();

// Fills count sample pairs (2 x count int16 values) in the given capture mode:
// 0 complex IQ at 54 MS/s, 1 demodulated frequency at 27 MS/s, 2 line-synchronous.
// Returns count, or -1 for an unknown mode. Spectrum thread; keeps its own phases.
int board_sim_capture(int mode, int16_t* samples, int count);
