// Waveform and vectorscope; until it is built nothing is selected or measured.
#include "picture/scope.h"

namespace {

// The one place that says whether the scopes run.
constexpr bool RUNNING = false;

} // namespace

void scope_select(const ScopeSelection& /*sel*/) {}
void scope_keepalive(bool /*vectorscope*/) {}
int scope_line() { return 0; }
int scope_calibrate(double /*mv*/) { return RUNNING ? 0 : -1; }

int scope_selection(int64_t /*now*/, int* line)
{
    if (line)
        *line = 0;
    return 0;
}

std::span<const uint8_t> waveform_job(const int16_t* /*samples*/, int /*count*/) { return {}; }
std::span<const uint8_t> field_job(const int16_t* /*samples*/, int /*count*/) { return {}; }

void scope_reset_for_test() {}
