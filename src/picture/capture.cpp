// Frame capture and encoder threads; until they are built no thread runs, no
// picture is made and no snapshot is ever ready.
#include "picture/capture.h"

namespace {

// The one place that says whether the capture threads run.
constexpr bool RUNNING = false;

CaptureStreamSink stream_sink;
CaptureControllerSink controller_sink;
CaptureWebSink web_sink;

} // namespace

void capture_set_stream_sink(const CaptureStreamSink& sink) { stream_sink = sink; }
void capture_set_controller_sink(const CaptureControllerSink& sink) { controller_sink = sink; }
void capture_set_web_sink(const CaptureWebSink& sink) { web_sink = sink; }
const CaptureStreamSink& capture_stream_sink() { return stream_sink; }
const CaptureControllerSink& capture_controller_sink() { return controller_sink; }
const CaptureWebSink& capture_web_sink() { return web_sink; }

int capture_start() { return RUNNING ? 0 : -1; }
bool capture_running() { return RUNNING; }

void capture_set_params(const CaptureParams& /*p*/) {}
void capture_set_skip_rate(int /*thread*/, int /*per_mille*/) {}
int capture_skip_rate(int /*thread*/) { return 0; }
void capture_set_preview_wanted(bool /*on*/) {}
bool capture_preview_send(uint32_t* /*last_counter*/, void (*/*send*/)(const uint8_t*, size_t)) { return false; }

StreamFormat stream_format() { return {}; }

void snapshot_request() {}

const uint8_t* snapshot_take(size_t* len)
{
    if (len)
        *len = 0;
    return nullptr;
}

bool spectrum_streaming() { return false; }
CaptureFigures capture_figures() { return {}; }

void capture_reset_for_test()
{
    stream_sink = {};
    controller_sink = {};
    web_sink = {};
}
