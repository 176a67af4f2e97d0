// RTP packetisation: JPEG (RFC 2435) and raw 4:2:2 (RFC 4175) pictures, L16 audio and
// the MPA encoder thread (3:2 resampler and twolame, RFC 2250).
#include "stream/rtp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <twolame.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/thread.h"
#include "hw/board.h"
#include "stream/rtsp.h"
#include "stream/rtsp_clients.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

constexpr uint8_t SSRC_VIDEO[4] = {'O', 'R', 'B', '1'};
constexpr uint8_t SSRC_AUDIO[4] = {'O', 'R', 'B', '2'};
constexpr uint32_t MPA_RING = 8192;
constexpr int MPA_IN = 768;    // 32 kHz samples per block
constexpr int MPA_OUT = 1152;  // 48 kHz samples per block: one layer II frame
constexpr int MPA_FRAME = 576; // bytes of one frame at 192 kbit/s, 48 kHz
constexpr int MPA_HIST = 16;
constexpr int L16_FRAMES = 128; // 4 ms
constexpr size_t L16_BYTES = 12 + L16_FRAMES * 4;

// Shared with the RTSP server (RTP-Info, sender reports).
std::atomic<uint32_t> video_seq{0};
std::atomic<uint32_t> video_ts{0};
std::atomic<int64_t> video_ts_us{0};
std::atomic<uint32_t> mpa_seq{0}, mpa_next_ts{0};
std::atomic<int64_t> mpa_us{0};
std::atomic<uint32_t> l16_seq{0}, l16_ts{0};
// The next L16 timestamp and the low 32 bits of the monotonic microseconds at which its
// packet went out, in one word so that a reader never pairs one packet's time with another's.
std::atomic<uint64_t> l16_clock{0};

// Picture thread only.
struct VideoClock {
    bool have_prev = false;
    uint16_t frame = 0;
    uint32_t ts = 0;
} vclock;
std::mutex vclock_lock; // the two capture threads hand pictures in turn, never together
uint8_t qtables[2][64];
uint8_t* raw_buf = nullptr;
size_t raw_cap = 0;
std::vector<iovec> raw_iov; // a line each
// The JPEG picture in hand as packets: each one's headers, with 4 bytes in front for the
// interleave header, beside its piece of the scan, which is sent from where it lies.
constexpr size_t JPEG_HEAD = 4 + 152;
std::vector<uint8_t> jpeg_heads; // JPEG_HEAD bytes a packet
std::vector<iovec> jpeg_iov, jpeg_send_iov; // two a packet: interleave and RTP headers, scan
std::vector<mmsghdr> jpeg_msgs;
std::atomic<bool> gso_off{false};
std::atomic<bool> gso_fault{false};

// Audio thread only.
uint8_t l16_pkt[L16_BYTES];
int l16_fill = 0;

// The MPA ring: the audio thread produces, the MPA encoder thread consumes.
std::array<uint32_t, MPA_RING> mpa_ring;
std::atomic<uint32_t> mpa_prod{0}, mpa_cons{0};
std::atomic<bool> mpa_running{false}, mpa_stop{false};
pthread_t mpa_thread;
// The encoder thread waits here while nobody listens, until rtp_mpa_wake.
std::mutex mpa_rest_lock;
std::condition_variable mpa_rest;
uint64_t mpa_wakes = 0; // under mpa_rest_lock

void be16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// RTP header, 12 bytes: 0x80 (version 2), marker and payload type, sequence number,
// timestamp, SSRC; all big-endian.
void rtp_header(uint8_t* p, uint8_t mpt, uint16_t seq, uint32_t ts, const uint8_t* ssrc)
{
    p[0] = 0x80;
    p[1] = mpt;
    be16(p + 2, seq);
    be32(p + 4, ts);
    memcpy(p + 8, ssrc, 4);
}

struct JpegScan {
    const uint8_t* data = nullptr;
    size_t len = 0;
    int type = 0;
};

// Baseline JPEG: both 8-bit quantisation tables into the slots, the scan after SOS
// without the closing FF D9, and the type from the first component's sampling of SOF0.
std::optional<JpegScan> jpeg_parse(const uint8_t* p, size_t len)
{
    bool seen[2] = {false, false};
    JpegScan scan;
    size_t i = 2;
    for (;;) {
        if (i + 4 > len || p[i] != 0xFF)
            return std::nullopt;
        uint8_t marker = p[i + 1];
        size_t seg = size_t(p[i + 2]) << 8 | p[i + 3];
        if (seg < 2 || i + 2 + seg > len)
            return std::nullopt;
        if (marker == 0xDB && seg >= 67) {
            for (size_t t = i + 4; t + 65 <= i + 2 + seg; t += 65) {
                if ((p[t] >> 4) != 0 || (p[t] & 15) > 1)
                    return std::nullopt;
                memcpy(qtables[p[t] & 15], p + t + 1, 64);
                seen[p[t] & 15] = true;
            }
        } else if (marker == 0xDA) {
            scan.data = p + i + 2 + seg;
            scan.len = len - (i + 2 + seg);
            if (scan.len >= 2 && p[len - 2] == 0xFF && p[len - 1] == 0xD9)
                scan.len -= 2;
            break;
        }
        i += 2 + seg;
    }
    if (!seen[0] || !seen[1])
        return std::nullopt;
    for (size_t j = 2; j + 4 <= len && p[j] == 0xFF;) {
        if (p[j + 1] == 0xDA)
            break;
        if (p[j + 1] == 0xC0) {
            if (j + 11 < len)
                scan.type = p[j + 11] == 0x22 ? 1 : 0; // first component's sampling factors
            break;
        }
        j += 2 + (size_t(p[j + 2]) << 8 | p[j + 3]);
    }
    return scan;
}

// 16 pixel pairs at a time: Cb Y0 Cr Y1 for each pair.
void interleave_422(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int pairs)
{
    int i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= pairs; i += 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + i));
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i));
        __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
        __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i + 16));
        __m128i lo = _mm_unpacklo_epi8(b, r), hi = _mm_unpackhi_epi8(b, r);
        auto* o = reinterpret_cast<__m128i*>(out + 4 * i);
        _mm_storeu_si128(o, _mm_unpacklo_epi8(lo, y0));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(lo, y0));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi8(hi, y1));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi8(hi, y1));
    }
#elif defined(__ARM_NEON)
    for (; i + 16 <= pairs; i += 16) {
        uint8x16x2_t yy = vld2q_u8(y + 2 * i);
        uint8x16x4_t o = {{vld1q_u8(cb + i), yy.val[0], vld1q_u8(cr + i), yy.val[1]}};
        vst4q_u8(out + 4 * i, o);
    }
#endif
    for (; i < pairs; i++) {
        out[4 * i] = cb[i];
        out[4 * i + 1] = y[2 * i];
        out[4 * i + 2] = cr[i];
        out[4 * i + 3] = y[2 * i + 1];
    }
}

// Waits up to 2 ms for room on a TCP socket.
void wait_writable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 2);
}

// Bytes of one interleaved send call at most (or one packet): a call holds the connection's
// send lock, and audio and sender reports go in between calls. A raw D1 picture goes in four.
constexpr size_t TCP_CALL_BYTES = 262144;
constexpr size_t TCP_CALL_PIECES = 1024; // IOV_MAX

// One recipient's interleaved packets, the pieces iov[0 .. count), packet_pieces of them a
// packet, in calls of whole packets under its send lock. A call that stops inside a packet
// is finished after waits for room, since a partial packet would corrupt the byte stream;
// a connection that takes nothing for 100 ms is given up. The pieces are used up.
void send_tcp_packets(int c, int fd, uint32_t gen, iovec* iov, size_t count, size_t packet_pieces)
{
    for (size_t first = 0; first < count;) {
        size_t end = first, bytes = 0;
        while (end < count && end - first + packet_pieces <= TCP_CALL_PIECES) {
            size_t packet = 0;
            for (size_t k = end; k < end + packet_pieces; k++)
                packet += iov[k].iov_len;
            if (end > first && bytes + packet > TCP_CALL_BYTES)
                break;
            bytes += packet;
            end += packet_pieces;
        }
        std::lock_guard<PiMutex> s(rtsp_send_lock(c));
        if (rtsp_close_requested(c) || rtsp_slot_generation(c) != gen)
            return;
        int waits = 0;
        for (size_t at = first; at < end;) {
            msghdr mh{};
            mh.msg_iov = iov + at;
            mh.msg_iovlen = end - at;
            ssize_t r = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                auto done = size_t(r);
                while (at < end && done >= iov[at].iov_len)
                    done -= iov[at++].iov_len;
                if (at < end) {
                    iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + done;
                    iov[at].iov_len -= done;
                }
                continue;
            }
            if (r < 0 && errno != EINTR && errno != EAGAIN) {
                rtsp_request_close(c);
                return;
            }
            if (++waits > 50) {
                rtsp_request_close(c);
                return;
            }
            wait_writable(fd);
        }
        first = end;
    }
}

void send_mmsg(int sock, const sockaddr_in& to, const uint8_t* buf, size_t first, size_t count, size_t slot,
               size_t len)
{
    mmsghdr msgs[64];
    iovec iov[64];
    for (size_t i = 0; i < count; i++) {
        iov[i] = {const_cast<uint8_t*>(buf + (first + i) * slot + 4), len};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    (void)!sendmmsg(sock, msgs, unsigned(count), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One burst of a picture to one UDP player: up to 64 packets (65,000 bytes) as one
// segmentation-offload send; when the kernel refuses offload, one warning and sendmmsg for
// the rest of the run.
void send_raw_udp_burst(int sock, const sockaddr_in& to, const uint8_t* buf, size_t first, size_t count, size_t slot,
                        size_t len)
{
    if (!gso_off.load(std::memory_order_relaxed)) {
        iovec iov[64];
        for (size_t i = 0; i < count; i++)
            iov[i] = {const_cast<uint8_t*>(buf + (first + i) * slot + 4), len};
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr mh{};
        mh.msg_name = const_cast<sockaddr_in*>(&to);
        mh.msg_namelen = sizeof to;
        mh.msg_iov = iov;
        mh.msg_iovlen = count;
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // One-byte segments of a whole batch exceed the kernel's segment limit, which
        // refuses them as a kernel without offload would: the test's way to the fallback.
        uint16_t seg = gso_fault.load(std::memory_order_relaxed) ? 1 : uint16_t(len);
        memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        if (sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == ENOBUFS || errno == EAGAIN)
            return;
        log_warn("rtsp: geen UDP-GSO (%s), losse pakketten", strerror(errno));
        gso_off.store(true, std::memory_order_relaxed);
    }
    send_mmsg(sock, to, buf, first, count, slot, len);
}

// A raw picture is 841 kB: sent at once it arrives faster than a player's default receive
// buffer (about 200 kB) drains, and the player loses lines. The bursts go out to every UDP
// player in turn, at most 64 KiB each, spread over at most half the picture period (1 ms
// apart for a D1 picture at 25 or 50 pictures a second).
void send_raw_udp_paced(const sockaddr_in* to, int players, const uint8_t* buf, size_t slots, size_t slot, size_t len,
                        int64_t period_us)
{
    int sock = rtsp_udp_socket(RTSP_VIDEO_RTP);
    if (sock < 0 || players <= 0)
        return;
    const size_t batch = std::clamp<size_t>(65000 / len, 1, 64);
    const size_t bursts = (slots + batch - 1) / batch;
    const int64_t gap_us = bursts > 1 ? std::min<int64_t>(1000, period_us / 2 / int64_t(bursts - 1)) : 0;
    for (size_t b = 0; b < bursts; b++) {
        if (b > 0 && gap_us > 0) {
            timespec gap{0, long(gap_us * 1000)};
            while (nanosleep(&gap, &gap) != 0 && errno == EINTR) {
            }
        }
        const size_t first = b * batch, count = std::min(batch, slots - first);
        for (int r = 0; r < players; r++)
            send_raw_udp_burst(sock, to[r], buf, first, count, slot, len);
    }
}

// Sends one audio packet to every playing client with audio whose variant is mpa.
void send_audio(const uint8_t* pkt, size_t len, bool mpa)
{
    std::lock_guard<PiMutex> g(rtsp_table_lock());
    RtspClient* t = rtsp_clients();
    for (int c = 0; c < RTSP_CLIENTS; c++) {
        if (t[c].fd < 0 || !t[c].playing || !t[c].audio_setup || t[c].mpa != mpa)
            continue;
        rtsp_send(c, 1, false, pkt, len);
        t[c].audio_packets++;
        t[c].audio_octets += uint32_t(len - 12);
    }
}

struct MpaState {
    float h[48];
    // h split by output phase u mod 3 and reversed: the 16 taps of one output meet 16
    // consecutive history samples.
    alignas(16) float phase[3][16];
    float hist[2][MPA_HIST + MPA_IN];
    int16_t out[MPA_OUT * 2];
    uint8_t enc[16384];
    twolame_options* tl = nullptr;
    bool sent = false;
};

void mpa_filter_init(MpaState& s)
{
    for (int n = 0; n < 48; n++) {
        double c = n - 23.5;
        double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * n / 47) + 0.08 * std::cos(4 * std::numbers::pi * n / 47);
        s.h[n] = float(3 * std::sin(1.014472627721704 * c) / (std::numbers::pi * c) * w);
    }
    for (int r = 0; r < 3; r++)
        for (int m = 0; m < 16; m++)
            s.phase[r][m] = s.h[r + 3 * (15 - m)];
}

float dot16(const float* c, const float* x)
{
#if defined(__SSE2__)
    __m128 a = _mm_mul_ps(_mm_load_ps(c), _mm_loadu_ps(x));
    a = _mm_add_ps(a, _mm_mul_ps(_mm_load_ps(c + 4), _mm_loadu_ps(x + 4)));
    a = _mm_add_ps(a, _mm_mul_ps(_mm_load_ps(c + 8), _mm_loadu_ps(x + 8)));
    a = _mm_add_ps(a, _mm_mul_ps(_mm_load_ps(c + 12), _mm_loadu_ps(x + 12)));
    a = _mm_add_ps(a, _mm_movehl_ps(a, a));
    a = _mm_add_ss(a, _mm_shuffle_ps(a, a, 1));
    return _mm_cvtss_f32(a);
#elif defined(__ARM_NEON)
    float32x4_t a = vmulq_f32(vld1q_f32(c), vld1q_f32(x));
    a = vmlaq_f32(a, vld1q_f32(c + 4), vld1q_f32(x + 4));
    a = vmlaq_f32(a, vld1q_f32(c + 8), vld1q_f32(x + 8));
    a = vmlaq_f32(a, vld1q_f32(c + 12), vld1q_f32(x + 12));
    return vgetq_lane_f32(a, 0) + vgetq_lane_f32(a, 1) + vgetq_lane_f32(a, 2) + vgetq_lane_f32(a, 3);
#else
    float a = 0;
    for (int m = 0; m < 16; m++)
        a += c[m] * x[m];
    return a;
#endif
}

// twolame_close of this library version frees but leaves the handle set.
void mpa_encoder_close(twolame_options*& tl)
{
    if (tl)
        twolame_close(&tl);
    tl = nullptr;
}

twolame_options* mpa_encoder_open()
{
    twolame_options* tl = twolame_init();
    if (!tl)
        return nullptr;
    twolame_set_in_samplerate(tl, 48000);
    twolame_set_out_samplerate(tl, 48000);
    twolame_set_num_channels(tl, 2);
    twolame_set_mode(tl, TWOLAME_STEREO);
    twolame_set_bitrate(tl, 192);
    twolame_set_psymodel(tl, 0);
    if (twolame_init_params(tl) != 0) {
        mpa_encoder_close(tl);
        return nullptr;
    }
    return tl;
}

// 32 kHz to 48 kHz: zero-stuffed to 96 kHz, low-passed, every second sample kept. The
// history's 16 samples continue the previous block. Output j sums h[u − 3k] × x[k] over
// k = ⌊u / 3⌋ − 15 … ⌊u / 3⌋ with u = 48 + 2j, rounded half away from zero.
void mpa_resample(MpaState& s)
{
    for (int ch = 0; ch < 2; ch++) {
        const float* x = s.hist[ch];
        for (int j = 0; j < MPA_OUT; j++) {
            int u = 48 + 2 * j, k = u / 3;
            float v = std::clamp(dot16(s.phase[u - 3 * k], x + k - 15), -32768.0f, 32767.0f);
            s.out[2 * j + ch] = int16_t(v < 0 ? v - 0.5f : v + 0.5f);
        }
        memcpy(s.hist[ch], s.hist[ch] + MPA_IN, MPA_HIST * sizeof(float));
    }
}

// One block of history (16 kept and 768 new samples a channel) to layer II frames in enc;
// the bytes encoded.
int mpa_encode_block(MpaState& s)
{
    mpa_resample(s);
    return twolame_encode_buffer_interleaved(s.tl, s.out, MPA_OUT, s.enc, int(sizeof s.enc));
}

// MPA packet, 592 bytes: RTP header (type 14), the RFC 2250 header (MBZ 16 bits,
// fragment offset 16 bits, both 0) and one 576-byte layer II frame.
void mpa_send_frames(MpaState& s, int bytes)
{
    for (int off = 0; off + MPA_FRAME <= bytes; off += MPA_FRAME) {
        uint32_t d = uint32_t(rtsp_now_us() * 9 / 100);
        uint32_t e = mpa_next_ts.load(std::memory_order_relaxed);
        if (s.sent && d - e + 9000 <= 18000)
            d = e;
        uint8_t pkt[12 + 4 + MPA_FRAME];
        uint32_t seq = mpa_seq.load(std::memory_order_relaxed);
        rtp_header(pkt, 0x0E, uint16_t(seq), d, SSRC_AUDIO);
        memset(pkt + 12, 0, 4);
        memcpy(pkt + 16, s.enc + off, MPA_FRAME);
        mpa_seq.store(uint16_t(seq + 1), std::memory_order_relaxed);
        mpa_next_ts.store(d + 2160, std::memory_order_relaxed);
        mpa_us.store(rtsp_now_us(), std::memory_order_relaxed);
        s.sent = true;
        send_audio(pkt, sizeof pkt, true);
    }
}

void* mpa_main(void*)
{
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus > 1) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(1, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    static MpaState s;
    s = MpaState{};
    mpa_filter_init(s);
    while (!mpa_stop.load(std::memory_order_relaxed)) {
        uint64_t wakes;
        {
            std::lock_guard<std::mutex> g(mpa_rest_lock);
            wakes = mpa_wakes;
        }
        if (rtsp_mpa_listeners() == 0) {
            mpa_encoder_close(s.tl);
            mpa_cons.store(mpa_prod.load(std::memory_order_acquire), std::memory_order_release);
            memset(s.hist, 0, sizeof s.hist);
            std::unique_lock<std::mutex> g(mpa_rest_lock);
            mpa_rest.wait(g, [&] { return mpa_wakes != wakes || mpa_stop.load(); });
            continue;
        }
        if (!s.tl) {
            s.tl = mpa_encoder_open();
            if (!s.tl) {
                log_warn("rtsp: twolame start niet");
                sleep_ms(1000);
                continue;
            }
        }
        uint32_t c = mpa_cons.load(std::memory_order_relaxed);
        if (mpa_prod.load(std::memory_order_acquire) - c < uint32_t(MPA_IN)) {
            sleep_ms(4);
            continue;
        }
        for (int i = 0; i < MPA_IN; i++) {
            uint32_t v = mpa_ring[(c + uint32_t(i)) % MPA_RING];
            s.hist[0][MPA_HIST + i] = float(int16_t(v >> 16));
            s.hist[1][MPA_HIST + i] = float(int16_t(v));
        }
        mpa_cons.store(c + MPA_IN, std::memory_order_release);
        int n = mpa_encode_block(s);
        if (n >= MPA_FRAME)
            mpa_send_frames(s, n);
    }
    mpa_encoder_close(s.tl);
    return nullptr;
}

// A client a picture goes to, taken from the table under its lock and sent to after it.
struct VideoRecipient {
    int c, fd, channel;
    bool tcp;
    uint32_t gen;
    sockaddr_in to;
};

} // namespace

uint32_t video_rtp_timestamp(uint32_t frame, int ts_step, int64_t now_us)
{
    auto t = uint32_t(uint64_t(now_us) * 9 / 100);
    if (vclock.have_prev) {
        auto d = uint16_t(uint16_t(frame) - vclock.frame);
        if (d >= 1 && d <= 25) {
            uint32_t p = vclock.ts + uint32_t(ts_step) * d;
            if (t - p + 9000 <= 18000)
                t = p + uint32_t(int32_t(t - p) / 16);
        }
        // Pictures handed over in a burst after a stall run the smoothed timestamps ahead of
        // the clock; falling back to the clock then would step back, which players show as
        // frames out of order. One tick past the last keeps the order while the clock catches up.
        if (int32_t(t - vclock.ts) <= 0)
            t = vclock.ts + 1;
    }
    vclock.have_prev = true;
    vclock.frame = uint16_t(frame);
    vclock.ts = t;
    video_ts.store(t, std::memory_order_relaxed);
    video_ts_us.store(now_us, std::memory_order_relaxed);
    return t;
}

// JPEG packet (RFC 2435), at most 1420 bytes:
// | off | size | field                                                          |
// |   0 |   12 | RTP header: 0x80, 0x1A (0x9A on the last fragment), seq, ts, SSRC |
// |  12 |    1 | type-specific, 0                                               |
// |  13 |    3 | fragment offset in the scan data, big-endian                   |
// |  16 |    1 | type: 0 (4:2:2) or 1 (4:2:0)                                   |
// |  17 |    1 | Q = 255: tables follow in the first packet                     |
// |  18 |    2 | width / 8, height / 8                                          |
// |  20 |    4 | first packet only: MBZ 0, precision 0, length 128              |
// |  24 |  128 | first packet only: quantisation tables 0 and 1                 |
// |  …  |    … | scan data: 1268 bytes in the first packet, 1400 in the others  |
void rtp_send_jpeg(const uint8_t* jpeg, size_t len, int width, int height, uint32_t frame, int ts_step)
{
    if (rtsp_viewers() == 0 || len <= 3 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return;
    std::lock_guard<std::mutex> vg(vclock_lock);
    auto scan = jpeg_parse(jpeg, len);
    if (!scan || scan->len == 0)
        return;
    uint32_t ts = video_rtp_timestamp(frame, ts_step, rtsp_now_us());

    const size_t packets = 1 + (scan->len > 1268 ? (scan->len - 1268 + 1399) / 1400 : 0);
    if (jpeg_msgs.size() < packets) {
        jpeg_heads.resize(packets * JPEG_HEAD);
        jpeg_iov.resize(2 * packets);
        jpeg_send_iov.resize(2 * packets);
        jpeg_msgs.resize(packets);
    }
    const uint32_t seq0 = video_seq.fetch_add(uint32_t(packets), std::memory_order_relaxed);
    uint32_t octets = 0;
    for (size_t k = 0, off = 0; k < packets; k++) {
        const bool first = k == 0;
        const size_t n = std::min<size_t>(first ? 1268 : 1400, scan->len - off);
        uint8_t* pkt = jpeg_heads.data() + k * JPEG_HEAD + 4;
        rtp_header(pkt, k + 1 == packets ? 0x9A : 0x1A, uint16_t(seq0 + k), ts, SSRC_VIDEO);
        pkt[12] = 0;
        pkt[13] = uint8_t(off >> 16);
        pkt[14] = uint8_t(off >> 8);
        pkt[15] = uint8_t(off);
        pkt[16] = uint8_t(scan->type);
        pkt[17] = 255;
        pkt[18] = uint8_t(width / 8);
        pkt[19] = uint8_t(height / 8);
        size_t h = 20;
        if (first) {
            pkt[20] = 0;
            pkt[21] = 0;
            be16(pkt + 22, 128);
            memcpy(pkt + 24, qtables[0], 64);
            memcpy(pkt + 88, qtables[1], 64);
            h = 152;
        }
        pkt[-4] = '$';
        be16(pkt - 2, uint32_t(h + n));
        jpeg_iov[2 * k] = {pkt - 4, 4 + h};
        jpeg_iov[2 * k + 1] = {const_cast<uint8_t*>(scan->data + off), n};
        octets += uint32_t(h + n - 12);
        off += n;
    }

    VideoRecipient rec[RTSP_CLIENTS];
    int nrec = 0;
    {
        std::lock_guard<PiMutex> g(rtsp_table_lock());
        RtspClient* t = rtsp_clients();
        for (int c = 0; c < RTSP_CLIENTS; c++) {
            RtspClient& cl = t[c];
            if (cl.fd < 0 || !cl.playing)
                continue;
            if (cl.video_setup && cl.raw) {
                rtsp_request_close(c);
                continue;
            }
            if (!cl.video_setup || (cl.interleaved && rtsp_tcp_queued(cl.fd) > 0x20000))
                continue;
            cl.video_packets += uint32_t(packets);
            cl.video_octets += octets;
            if (rtsp_close_requested(c) || (!cl.interleaved && cl.dest[RTSP_VIDEO_RTP].sin_port == 0))
                continue;
            rec[nrec++] = {c, cl.fd, cl.video_channel, cl.interleaved, rtsp_slot_generation(c),
                           cl.dest[RTSP_VIDEO_RTP]};
        }
    }
    for (int r = 0; r < nrec; r++) {
        if (rec[r].tcp) {
            for (size_t k = 0; k < packets; k++)
                jpeg_heads[k * JPEG_HEAD + 1] = uint8_t(rec[r].channel);
            std::copy_n(jpeg_iov.begin(), 2 * packets, jpeg_send_iov.begin());
            send_tcp_packets(rec[r].c, rec[r].fd, rec[r].gen, jpeg_send_iov.data(), 2 * packets, 2);
            continue;
        }
        int sock = rtsp_udp_socket(RTSP_VIDEO_RTP);
        if (sock < 0)
            continue;
        for (size_t k = 0; k < packets; k++) {
            jpeg_send_iov[2 * k] = {static_cast<uint8_t*>(jpeg_iov[2 * k].iov_base) + 4, jpeg_iov[2 * k].iov_len - 4};
            jpeg_send_iov[2 * k + 1] = jpeg_iov[2 * k + 1];
            jpeg_msgs[k] = {};
            jpeg_msgs[k].msg_hdr.msg_name = &rec[r].to;
            jpeg_msgs[k].msg_hdr.msg_namelen = sizeof rec[r].to;
            jpeg_msgs[k].msg_hdr.msg_iov = &jpeg_send_iov[2 * k];
            jpeg_msgs[k].msg_hdr.msg_iovlen = 2;
        }
        // A packet the kernel refuses is left out, as a single send of it would be.
        for (size_t k = 0; k < packets;) {
            int n = sendmmsg(sock, &jpeg_msgs[k], unsigned(std::min<size_t>(packets - k, 1024)),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            k += n > 0 ? size_t(n) : 1;
        }
    }
    rtsp_count_bytes(uint32_t(len));
}

// Raw packet (RFC 4175), 2 × width + 20 bytes, one line each, after 4 bytes kept for
// the interleave header "$", channel, length:
// | off | size | field                                                          |
// |   0 |   12 | RTP header: 0x80, 0x60 (0xE0 on the last line), seq, ts, SSRC  |
// |  12 |    2 | extended sequence number: high 16 bits of the counter          |
// |  14 |    2 | line length in bytes, 2 × width                                |
// |  16 |    2 | field bit 0, line number (15 bits)                             |
// |  18 |    2 | continuation bit 0, offset 0                                   |
// |  20 |    … | per pixel pair: Cb, Y0, Cr, Y1                                 |
void rtp_send_raw(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width, int height, uint32_t frame,
                  int ts_step)
{
    if (rtsp_viewers() == 0 || width <= 0 || height <= 0 || width > 32000)
        return;
    std::lock_guard<std::mutex> vg(vclock_lock);
    size_t len = size_t(2 * width + 20), slot = len + 4, lines = size_t(height);
    if (raw_cap < lines * slot) {
        free(raw_buf);
        raw_buf = static_cast<uint8_t*>(malloc(lines * slot));
        raw_cap = raw_buf ? lines * slot : 0;
        if (!raw_buf)
            return;
    }
    if (raw_iov.size() < lines)
        raw_iov.resize(lines);
    uint32_t ts = video_rtp_timestamp(frame, ts_step, rtsp_now_us());
    for (size_t k = 0; k < lines; k++) {
        uint8_t* p = raw_buf + k * slot + 4;
        uint32_t seq = video_seq.fetch_add(1, std::memory_order_relaxed);
        rtp_header(p, k + 1 == lines ? 0xE0 : 0x60, uint16_t(seq), ts, SSRC_VIDEO);
        be16(p + 12, seq >> 16);
        be16(p + 14, uint32_t(2 * width));
        be16(p + 16, uint32_t(k & 0x7FFF));
        be16(p + 18, 0);
        interleave_422(p + 20, y + k * size_t(width), cb + k * size_t(width / 2), cr + k * size_t(width / 2),
                       width / 2);
    }

    VideoRecipient rec[RTSP_CLIENTS];
    int nrec = 0;
    {
        std::lock_guard<PiMutex> g(rtsp_table_lock());
        RtspClient* t = rtsp_clients();
        for (int c = 0; c < RTSP_CLIENTS; c++) {
            RtspClient& cl = t[c];
            // A JPEG client keeps the stream JPEG while connected: a raw picture it meets was
            // begun before the settings tick that follows its DESCRIBE turned the stream over.
            if (cl.fd < 0 || !cl.playing || !cl.video_setup || rtsp_close_requested(c) || cl.jpeg_client)
                continue;
            if (!cl.raw || cl.width != width || cl.height != height) {
                rtsp_request_close(c);
                continue;
            }
            if (cl.interleaved ? rtsp_tcp_queued(cl.fd) > 0x80000 : cl.dest[RTSP_VIDEO_RTP].sin_port == 0)
                continue;
            rec[nrec++] = {c, cl.fd, cl.video_channel, cl.interleaved, rtsp_slot_generation(c),
                           cl.dest[RTSP_VIDEO_RTP]};
            cl.video_packets += uint32_t(lines);
            cl.video_octets += uint32_t(lines * (len - 12));
        }
    }
    sockaddr_in udp[RTSP_CLIENTS];
    int players = 0;
    for (int r = 0; r < nrec; r++) {
        if (rec[r].tcp) {
            for (size_t k = 0; k < lines; k++) {
                uint8_t* h = raw_buf + k * slot;
                h[0] = '$';
                h[1] = uint8_t(rec[r].channel);
                be16(h + 2, uint32_t(len));
            }
            // The lines lie one after the other: a piece of as many whole lines as a call takes.
            const size_t per_piece = std::max<size_t>(1, TCP_CALL_BYTES / slot);
            size_t pieces = 0;
            for (size_t k = 0; k < lines; k += per_piece)
                raw_iov[pieces++] = {raw_buf + k * slot, std::min(per_piece, lines - k) * slot};
            send_tcp_packets(rec[r].c, rec[r].fd, rec[r].gen, raw_iov.data(), pieces, 1);
        } else {
            udp[players++] = rec[r].to;
        }
    }
    send_raw_udp_paced(udp, players, raw_buf, lines, slot, len, int64_t(ts_step) * 100 / 9);
    rtsp_count_bytes(uint32_t(lines * len));
}

// L16 packet, 524 bytes: RTP header (0x80, 0x61: type 97), then 128 frames of left,
// right as big-endian int16; 4 ms at 32 kHz, timestamps 128 apart.
void rtsp_audio_sample(uint32_t stereo)
{
    if (rtsp_viewers() == 0) {
        l16_fill = 0;
        return;
    }
    if (rtsp_mpa_listeners() > 0) {
        uint32_t p = mpa_prod.load(std::memory_order_relaxed);
        if (p - mpa_cons.load(std::memory_order_acquire) < MPA_RING) {
            mpa_ring[p % MPA_RING] = stereo;
            mpa_prod.store(p + 1, std::memory_order_release);
        }
    }
    be32(l16_pkt + 12 + l16_fill * 4, stereo);
    if (++l16_fill < L16_FRAMES)
        return;
    uint32_t seq = l16_seq.load(std::memory_order_relaxed), ts = l16_ts.load(std::memory_order_relaxed);
    rtp_header(l16_pkt, 0x61, uint16_t(seq), ts, SSRC_AUDIO);
    l16_seq.store(uint16_t(seq + 1), std::memory_order_relaxed);
    l16_ts.store(ts + L16_FRAMES, std::memory_order_relaxed);
    l16_clock.store(uint64_t(ts + L16_FRAMES) << 32 | uint32_t(rtsp_now_us()), std::memory_order_relaxed);
    l16_fill = 0;
    send_audio(l16_pkt, L16_BYTES, false);
}

void rtp_mpa_wake()
{
    {
        std::lock_guard<std::mutex> g(mpa_rest_lock);
        mpa_wakes++;
    }
    mpa_rest.notify_all();
}

int rtp_mpa_start()
{
    if (mpa_running.load() || !bank_present())
        return mpa_running.load() ? 0 : -1;
    mpa_stop.store(false);
    if (thread_start_worker(&mpa_thread, mpa_main) != 0)
        return -1;
    mpa_running.store(true);
    return 0;
}

RtpCounters rtp_counters()
{
    RtpCounters c;
    c.video_seq = video_seq.load(std::memory_order_relaxed);
    c.video_ts = video_ts.load(std::memory_order_relaxed);
    c.video_ts_us = video_ts_us.load(std::memory_order_relaxed);
    c.mpa_seq = uint16_t(mpa_seq.load(std::memory_order_relaxed));
    c.mpa_ts = mpa_next_ts.load(std::memory_order_relaxed);
    c.mpa_us = mpa_us.load(std::memory_order_relaxed);
    c.l16_seq = uint16_t(l16_seq.load(std::memory_order_relaxed));
    c.l16_ts = l16_ts.load(std::memory_order_relaxed);
    c.l16_clock = l16_clock.load(std::memory_order_relaxed);
    return c;
}

int rtp_mpa_encode_for_bench(const uint32_t* samples)
{
    static MpaState s;
    if (!s.tl) {
        mpa_filter_init(s);
        s.tl = mpa_encoder_open();
        if (!s.tl)
            return -1;
    }
    for (int i = 0; i < MPA_IN; i++) {
        s.hist[0][MPA_HIST + i] = float(int16_t(samples[i] >> 16));
        s.hist[1][MPA_HIST + i] = float(int16_t(samples[i]));
    }
    return mpa_encode_block(s);
}

void rtp_gso_fault_for_test(bool on) { gso_fault.store(on); }

void rtp_reset_for_test()
{
    if (mpa_running.load()) {
        mpa_stop.store(true);
        rtp_mpa_wake();
        pthread_join(mpa_thread, nullptr);
        mpa_running.store(false);
    }
    mpa_stop.store(false);
    std::lock_guard<std::mutex> vg(vclock_lock);
    vclock = VideoClock{};
    video_seq.store(0);
    video_ts.store(0);
    video_ts_us.store(0);
    mpa_seq.store(0);
    mpa_next_ts.store(0);
    mpa_us.store(0);
    l16_seq.store(0);
    l16_ts.store(0);
    l16_clock.store(0);
    l16_fill = 0;
    mpa_prod.store(0);
    mpa_cons.store(0);
    gso_off.store(false);
    gso_fault.store(false);
}
