// The RTSP server: its thread, the client table, the one send path for RTP and
// RTCP, the viewer counts and the stream bit rate of the status message.
#pragma once
#include <cstddef>
#include <cstdint>

// Makes the sockets and starts the server and MPA encoder threads, with the bank; 0, or
// -1 when it does not run. The UDP sources are rtp_port_base … rtp_port_base + 3. address:
// the one address to listen and send on (an IPv4 literal, or "::1", "::" or an IPv4-mapped
// IPv6 address); nullptr or "" for every address.
int rtsp_start(int port, int rtp_port_base = 5004, const char* address = nullptr);
bool rtsp_running();

// "rtsp" and "rtsp_audio" = "mp2", handed over by `stream_settings_apply`.
void rtsp_set_enabled(bool on);
void rtsp_set_mpa(bool on);

int rtsp_video_sessions(); // clients playing what they set up
bool rtsp_jpeg_forced();   // a connected client demands JPEG

// "stream" "n" and "kbps" of the status message.
struct RtspStats {
    int viewers = 0;
    double kbps = 0;
};
RtspStats rtsp_stats();
// RTP bytes sent since start (the bit rate's count, never reset); no side effect, unlike
// rtsp_stats, whose call ends a bit rate window.
uint64_t rtsp_sent_bytes();
// Playing clients reached through interface 0 ("usb") and 1 ("eth").
struct RtspIfaceCounts {
    int video[2] = {0, 0};
    int audio[2] = {0, 0};
};
RtspIfaceCounts rtsp_viewers_by_interface();
// The interface addresses the status step found (host order, 0 = none).
void rtsp_set_iface_addr(int iface, uint32_t ipv4);

struct RtpCounters;
// The RTP timestamp a sender report names for a stream (video, or audio in L16 or MPA) at
// monotonic time t_us: the last timestamp sent moved on by the time since at the stream's
// rate; the 90 kHz clock before any video or MPA was sent, the next L16 packet's while no
// L16 flows.
uint32_t rtsp_report_timestamp(const RtpCounters& rc, bool audio, bool mpa, int64_t t_us);

// One RTP (rtcp false) or RTCP packet of stream 0 (video) or 1 (audio) to one client;
// 0, or -1 when not sent.
int rtsp_send(int client, int stream, bool rtcp, const uint8_t* data, size_t len);

// What DESCRIBE takes as the stream format instead of `stream_format` (raw, width,
// height), until reset; for tests of the raw path before pictures flow.
void rtsp_set_format_for_test(bool raw, int width, int height);
// The server's read step without its thread (fuzzing and tests on a socketpair): takes fd
// into a free slot as an accepted client (no socket options); the slot, or -1 when all
// four are taken. Each read call is one pass of the server over that slot's socket.
int rtsp_adopt_for_test(int fd);
void rtsp_read_for_test(int c);
void rtsp_reset_for_test();
