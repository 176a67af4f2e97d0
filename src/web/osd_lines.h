// The two OSD lines of the picture in their FPGA registers: composed from the expanded user
// templates, the boot-time IP line and the noise reduction's text, written when they change.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t OSD_LINE_CHARS = 44;

// A 44-byte OSD line from text: printable ASCII only, space padded when pad, else zero filled.
void osd_form_line(const char* text, bool pad, uint8_t out[OSD_LINE_CHARS]);

// One pass of the main loop, with the register bank only: composes both lines and writes the
// registers of a line whose bytes changed (both on the first pass).
void osd_lines_step();

void osd_lines_reset_for_test();
