// RTP packetisation and audio encoding; until it is built nothing is sent.
#include "stream/rtp.h"

namespace {

// The one place that says whether the RTP senders run.
constexpr bool RUNNING = false;

} // namespace

void rtp_send_jpeg(const uint8_t* /*jpeg*/, size_t /*len*/, int /*width*/, int /*height*/, uint32_t /*frame*/,
                   int /*ts_step*/)
{
}
void rtp_send_raw(const uint8_t* /*y*/, const uint8_t* /*cb*/, const uint8_t* /*cr*/, int /*width*/, int /*height*/,
                  uint32_t /*frame*/, int /*ts_step*/)
{
}
void rtsp_audio_sample(uint32_t /*stereo*/) {}
int rtp_mpa_start() { return RUNNING ? 0 : -1; }
RtpCounters rtp_counters() { return {}; }
void rtp_reset_for_test() {}
