// The RTSP client table as the packetisers see it: four slots, the client table lock
// and the per-client send locks (priority inheritance, always taken in that order).
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

constexpr int RTSP_CLIENTS = 4;
// Slots one peer may hold, so that one host cannot take the whole table.
constexpr int RTSP_SLOTS_PER_PEER = 2;

// A peer as the slot limit counts it: an IPv4 address (IPv4-mapped ones included), or
// the /64 of an IPv6 address, which one host can fill with addresses of its own.
struct RtspPeer {
    int family = 0; // AF_INET, AF_INET6, 0: unknown
    uint64_t bits = 0;
    bool operator==(const RtspPeer&) const = default;
};
RtspPeer rtsp_peer_of(const sockaddr_storage& a);

// Index of the four UDP paths: stream × 2 + rtcp.
enum RtspPath { RTSP_VIDEO_RTP = 0, RTSP_VIDEO_RTCP = 1, RTSP_AUDIO_RTP = 2, RTSP_AUDIO_RTCP = 3 };

// A pthread mutex with priority inheritance: the realtime audio thread takes these.
class PiMutex {
public:
    PiMutex();
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

struct RtspClient {
    int fd = -1; // -1: the slot is free
    bool interleaved = false, video_setup = false, audio_setup = false, playing = false;
    int video_channel = 0, audio_channel = 0;
    bool raw = false; // described the raw video variant
    int width = 0, height = 0;
    bool mpa = false, jpeg_client = false;
    sockaddr_in dest[4]{}; // by RtspPath; port 0 = not set
    char rbuf[4096];
    int rlen = 0;
    char session[20]{};
    uint32_t video_packets = 0, audio_packets = 0;
    uint32_t video_octets = 0, audio_octets = 0; // RTP payload bytes, for the sender reports
    int64_t accepted_ms = 0;
    RtspPeer peer;
};

// The table; every field but the server thread's own buffer is read and written under
// rtsp_table_lock().
RtspClient* rtsp_clients();
PiMutex& rtsp_table_lock();
PiMutex& rtsp_send_lock(int c);
// Any sender: this connection can no longer be written consistently.
void rtsp_request_close(int c);
bool rtsp_close_requested(int c);
// Raised each time slot c is closed; a long writer that dropped the table lock compares
// it, under the send lock, with the value it saw while choosing recipients.
uint32_t rtsp_slot_generation(int c);

int rtsp_viewers();
int rtsp_mpa_listeners();
void rtsp_count_bytes(uint32_t n);
// The UDP send socket of a path, or -1.
int rtsp_udp_socket(int path);
// Bytes still queued on a TCP socket (TIOCOUTQ), 0 when unknown.
int rtsp_tcp_queued(int fd);
int64_t rtsp_now_us();
