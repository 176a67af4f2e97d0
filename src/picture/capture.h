// Frame capture and encoder threads: the two capture threads, the stream and
// preview pictures they hand up in ticket order, the snapshot and the stream statistics.
#pragma once
#include <cstddef>
#include <cstdint>

// The consumers above the picture layer; the app registers them at start-up.
struct CaptureStreamSink {            // RTSP server and RTP sender
    int (*video_sessions)() = nullptr;  // RTSP clients playing
    bool (*jpeg_forced)() = nullptr;    // a connected client demands JPEG
    void (*send_raw)(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width, int height,
                     uint32_t frame, int ts_step) = nullptr;
    void (*send_jpeg)(const uint8_t* jpeg, size_t len, int width, int height, uint32_t frame,
                      int ts_step) = nullptr;
};
struct CaptureControllerSink {        // controller pictures
    bool (*preview_wanted)() = nullptr;
    int (*render_request)() = nullptr;  // 0, or 1/2 for a spectrum picture
    void (*preview_submit)(const uint8_t* jpeg, size_t len, int width, int height) = nullptr;
};
struct CapturePiece {
    const void* data;
    size_t len;
};
struct CaptureWebSink {               // web page sockets
    int (*client_count)() = nullptr;
    void (*broadcast_binary)(const void* bytes, size_t len) = nullptr;
    void (*broadcast_parts)(const CapturePiece* pieces, int count) = nullptr;
};
void capture_set_stream_sink(const CaptureStreamSink& sink);
void capture_set_controller_sink(const CaptureControllerSink& sink);
void capture_set_web_sink(const CaptureWebSink& sink);
// The registered sinks, for the main-loop side of the stream settings.
const CaptureStreamSink& capture_stream_sink();
const CaptureControllerSink& capture_controller_sink();
const CaptureWebSink& capture_web_sink();

// Starts the D1 workers and the two capture threads once, with the bank; 0, or -1 when
// they do not run.
int capture_start();
bool capture_running();
// Capture threads with nobody to make pictures for rest until this is called: whoever
// comes to want pictures calls it once it can be seen (RTSP once a client plays; the
// preview, controller and snapshot wishes below call it themselves).
void capture_wake();

// Capture parameters, written by the stream picture (`stream_picture_tick`) every pass.
struct CaptureParams {
    int size_index = 0;       // "d1", "cif", "qcif", "qvga"
    int quality = 0;
    bool raw = false;         // stream raw, after `rtsp_jpeg_forced`
    int render_mode = 0;      // 0 camera, 1 spectrum, 2 waveform, 3 vectorscope
    bool fps25 = false;       // "prev_fps" < 40
    bool chroma_filter = false;
    int nr_level = 0;         // 0..3
    bool ctrl_wanted = false, ctrl_throttle = false, ctrl_raw_web = false;
};
void capture_set_params(const CaptureParams& p);
CaptureParams capture_params();
// What `stream_format` reports: the size index, raw (after `rtsp_jpeg_forced`) and render
// mode of the stream settings, before the controller picture overrides them.
void capture_set_stream_format(int size_index, bool raw, int render_mode);
// Skip rate of capture thread 0 or 1 in per mille (0..900), for the CPU balancing.
void capture_set_skip_rate(int thread, int per_mille);
int capture_skip_rate(int thread);
void capture_set_preview_wanted(bool on);
bool capture_preview_wanted();
// Calls send with the newest preview message, under the preview mutex, when its counter
// differs from *last_counter (then updated); false when nothing was sent.
bool capture_preview_send(uint32_t* last_counter, void (*send)(const uint8_t* msg, size_t len));

// The stream's raw-or-JPEG choice and picture size: the single source (RTSP SDP, RTP).
struct StreamFormat {
    bool raw = false;
    int width = 0, height = 0;
};
StreamFormat stream_format();

// GET "/preview.jpg": ask for one JPEG; take it (nullptr while none is ready; the buffer
// stays valid until the next snapshot).
void snapshot_request();
const uint8_t* snapshot_take(size_t* len);

// Render mode "spectrum" with an RTSP client playing (for the analysis thread).
bool spectrum_streaming();

// "kleur", "burst" and the "stream" picture figures of the status message.
struct CaptureFigures {
    bool colour = false, burst = false;
    int width = 0, height = 0;
    double fps = 0, enc_ms = 0;
};
CaptureFigures capture_figures();

// The 720 × 576 packed frame of the full picture is read with this line pitch.
constexpr int CAPTURE_PITCH = 1472;

// Test seams: extra work in µs per picture of capture thread 0 or 1 before its turn (an
// uneven load).
void capture_set_work_delay_for_test(int thread, int us);
// Test seam: called on capture thread 0 or 1 right after it copied a camera picture or a
// snapshot out of its frame buffer, before the check that the buffer was not rewritten
// meanwhile: the time a slowed copy takes, in which the test may move the FPGA on.
void capture_set_after_copy_for_test(void (*hook)(int thread));
// Test seam: armed, the next capture thread to make a snapshot waits with its JPEG made
// and not yet stored until the test sets released; done once it went on.
enum class SnapshotHold { none, armed, waiting, released, done };
void capture_snapshot_hold_for_test(SnapshotHold s);
SnapshotHold capture_snapshot_hold_for_test();
// Stops and joins the capture threads (tests only; the daemon never stops them).
void capture_reset_for_test();
