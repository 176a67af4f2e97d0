// The run directory prefix shared by the system services and the picture dumps.
#include "core/rundir.h"

namespace {

std::string dir = "/tmp";

} // namespace

const std::string& run_dir() { return dir; }
void run_dir_set(const std::string& d) { dir = d; }
void run_dir_reset_for_test() { dir = "/tmp"; }
