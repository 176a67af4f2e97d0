// The RTSP server; until it is built it never listens and has no clients.
#include "stream/rtsp.h"

namespace {

// The one place that says whether the RTSP server runs.
constexpr bool RUNNING = false;

} // namespace

int rtsp_start(int /*port*/) { return RUNNING ? 0 : -1; }
bool rtsp_running() { return RUNNING; }
void rtsp_set_enabled(bool /*on*/) {}
void rtsp_set_mpa(bool /*on*/) {}
int rtsp_video_sessions() { return 0; }
bool rtsp_jpeg_forced() { return false; }
RtspStats rtsp_stats() { return {}; }
RtspIfaceCounts rtsp_viewers_by_interface() { return {}; }
void rtsp_set_iface_addr(int /*iface*/, uint32_t /*ipv4*/) {}
int rtsp_send(int /*client*/, int /*stream*/, bool /*rtcp*/, const uint8_t* /*data*/, size_t /*len*/) { return -1; }
void rtsp_reset_for_test() {}
