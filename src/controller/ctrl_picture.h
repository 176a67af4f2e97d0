// The controller preview image: the small live picture and the spectrum the
// box asks for, handed over by the picture pipeline and sent over the serial line.
#pragma once
#include <cstddef>
#include <cstdint>

// The box's picture request is valid (a "pic" with "v" true less than 3000 ms ago).
bool ctrl_preview_wanted();
// 1 or 2 while the box wants a spectrum picture and no RTSP client plays, else 0.
int ctrl_render_request();
// A 320 × 240 JPEG for the box from the capture threads; copied.
void ctrl_preview_submit(const uint8_t* jpeg, size_t len, int width, int height);
// The box's spectrum request is valid (1500 ms); an analysis-thread spectrum message for it.
bool ctrl_spectrum_wanted();
void ctrl_spectrum_submit(const uint8_t* msg, size_t len);
// Run by `ctrl_step` of the controller link.
void ctrl_picture_step();
// The port opened or closed: the picture in flight and the end mark are dropped.
void ctrl_picture_transfer_reset();

void ctrl_picture_reset_for_test();
