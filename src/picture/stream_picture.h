// The stream's picture: the stream settings as last applied, and the capture parameters and
// stream format made of them each main-loop pass with the sessions and the controller's wish.
#pragma once

// The stream settings as the capture path takes them.
struct StreamPictureSettings {
    int size_index = 0;        // "d1", "cif", "qcif" (an unknown name keeps the last)
    int quality = 90;          // JPEG quality
    bool raw = true;           // "stream_fmt" "raw", before an RTSP client demands JPEG
    bool fps25 = true;         // "prev_fps" < 40
    bool chroma_filter = true; // "prev_cfilt"
    int render_mode = 0;       // 0 camera, 1 spectrum, 2 waveform, 3 vectorscope (only at d1)
};

// Takes the stream settings and publishes the stream format and capture parameters made of
// them at once; the reaction to a change, at start-up (before RTSP, whose DESCRIBE reads the
// format) and after the whole document is replaced.
void stream_picture_apply();
StreamPictureSettings stream_picture_settings();

// Every main-loop pass: the CPU balancing, the noise-reduction level and the capture
// parameters for this pass's RTSP sessions and controller picture; the renderer's inputs
// while a rendered picture is made.
void stream_picture_tick();

void stream_picture_reset_for_test();
