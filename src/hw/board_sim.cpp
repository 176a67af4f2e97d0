// Placeholder until the simulation lands.
#include "hw/board_sim.h"
void board_sim_setup(const char*) {}
void board_sim_tick(int64_t) {}
void board_sim_search_started() {}
