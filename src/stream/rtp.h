// RTP packetisation and audio encoding: JPEG and raw video packets, L16 audio,
// the MPA encoder thread, and the sequence and timestamp counters the RTSP server reports.
#pragma once
#include <cstddef>
#include <cstdint>

// One stream picture from the capture threads; ts_step is 3600 or 1800.
void rtp_send_jpeg(const uint8_t* jpeg, size_t len, int width, int height, uint32_t frame, int ts_step);
void rtp_send_raw(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width, int height, uint32_t frame,
                  int ts_step);
// The 90 kHz timestamp of one picture: the clock, smoothed towards the frame-number
// prediction when it is within 100 ms of it.
uint32_t video_rtp_timestamp(uint32_t frame, int ts_step, int64_t now_us);
// One stereo sample word from the audio thread, 32000 a second.
void rtsp_audio_sample(uint32_t stereo);

// Starts the MPA encoder thread (from `rtsp_start`); 0, or -1 when it does not run.
int rtp_mpa_start();
// The encoder thread rests while nobody listens: called once a client plays MPA audio.
void rtp_mpa_wake();

// Counters for RTP-Info and the RTSP server's sender reports; times in µs, 0 = none yet.
struct RtpCounters {
    uint32_t video_seq = 0, video_ts = 0;
    int64_t video_ts_us = 0;
    uint16_t mpa_seq = 0;
    uint32_t mpa_ts = 0;
    int64_t mpa_us = 0;
    uint16_t l16_seq = 0;
    uint32_t l16_ts = 0;
    uint64_t l16_clock = 0; // the next L16 timestamp << 32 | the low 32 bits of its time in µs (0: none yet)
};
RtpCounters rtp_counters();

// One MPA block as the encoder thread makes it, outside that thread: 768 stereo samples at
// 32 kHz resampled and encoded; the bytes encoded, or -1. For the benchmark.
int rtp_mpa_encode_for_bench(const uint32_t* samples);

// Makes every segmentation-offload send fail, as a kernel without it would; for tests.
void rtp_gso_fault_for_test(bool on);
void rtp_reset_for_test();
