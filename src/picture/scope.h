// Waveform and vectorscope: the scope selection of the page and the REST API,
// the waveform and field jobs of the analysis thread, and the scale calibration.
#pragma once
#include <cstdint>
#include <span>

struct ScopeSelection {
    int line = 0;   // 1..625, 0 = all lines
    int field = 0;  // 1 or 2, 0 = none
    bool luma_only = false, vsync = false, vectorscope = false, flipped = false;
};
// The action "wfm" and PUT "/scopes/select".
void scope_select(const ScopeSelection& sel);
// Refreshes the selection; the stream settings call it every 1 s while a scope is streamed.
void scope_keepalive(bool vectorscope);
// The selected line, 0 = all (the renderer's captions).
int scope_line();
// The action "wfm_ijk": 0 when started, -1 when refused.
int scope_calibrate(double mv);

// For the analysis thread (its SpecPeers): the selection younger than 3000 ms,
// 0 none, 1 lines (waveform), 2 a field (vectorscope kind), with its line for register 96.
int scope_selection(int64_t now, int* line);
// The jobs of kinds 2 and 3: the message built from a capture, empty when none; the
// bytes stay valid until the next job of that kind.
std::span<const uint8_t> waveform_job(const int16_t* samples, int count);
std::span<const uint8_t> field_job(const int16_t* samples, int count);

void scope_reset_for_test();
