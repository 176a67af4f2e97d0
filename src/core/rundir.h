// The daemon's run directory, the prefix of every "/tmp" path it uses: "/tmp" on the
// board, "DIR/tmp" in fake-board mode. Set once at start-up, before any thread starts.
#pragma once
#include <string>

const std::string& run_dir();
void run_dir_set(const std::string& dir);

void run_dir_reset_for_test();
