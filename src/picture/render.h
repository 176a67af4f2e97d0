// The OSD and scope renderer: the 720 × 576 spectrum, waveform and vectorscope
// pictures of render modes 1..3, from the latest measurement messages.
#pragma once
#include <cstddef>
#include <cstdint>

// The renderer's input record, handed in by the stream picture every main-loop pass of a render mode.
struct RendererInputs {
    bool lnb_selected = false;
    bool lnb_above = false;      // spectrum mirrored
    bool nc585 = false;
    bool am = false;
    bool ms = false;             // RorazAdod on
    bool clamp = false;
    bool ms_osd = false;
    int scope_line = 0;          // 0 = all lines
    double lnb_lo_mhz = 0;
    double filter_mhz = 0;       // active video filter
    double f1_mhz = 0, f2_mhz = 0;
};
void renderer_set_inputs(const RendererInputs& in);
// Keeps a spectrum (type 3), waveform (11) or vectorscope (10) message for its mode.
void renderer_feed(const uint8_t* msg, size_t len);
// Draws mode 1..3 and copies Y (720 × 576), Cb and Cr (360 × 576) to the caller;
// 0, or -1 for a mode outside 1..3 (the planes are left as they are).
int render_scope_picture(int mode, uint8_t* y, uint8_t* cb, uint8_t* cr, bool for_controller);

// The RGB canvas (720 × 576, R G B per pixel) to Y (720 × 576), Cb and Cr (360 × 576).
void render_canvas_to_ycbcr(const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr);

// The message readers without drawing (fuzzing): a spectrum message (type 3) parsed, a
// waveform (11) or vectorscope (10) message accumulated into the phosphor as for its
// mode; true when the message was taken.
bool renderer_read_for_test(const uint8_t* msg, size_t len, const RendererInputs& in);
void renderer_reset_for_test();
