// The RTSP server: its thread, the four client slots, request framing and replies, the
// one send path for RTP and RTCP, sender reports and the figures of the status message.
#include "stream/rtsp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/thread.h"
#include "hw/board.h"
#include "picture/capture.h"
#include "picture/picture_keys.h"
#include "stream/rtp.h"
#include "stream/rtsp_clients.h"

namespace {

constexpr int SNDBUF_BYTES = 4 << 20;
constexpr int64_t SR_PERIOD_US = 2000000;
// A client that never becomes a viewer holds a slot of four; after a minute it gives it back.
constexpr int64_t PRE_PLAY_TIMEOUT_MS = 60000;
constexpr size_t REPLY_MAX = 1799;

// Where both locks are needed, table_lock is taken first and the slot's send lock second, as
// close_client and sender_reports do; the reverse order could deadlock.
PiMutex table_lock;
PiMutex send_locks[RTSP_CLIENTS];
// One entry per connection; fd < 0 marks a free slot. The server thread fills and closes slots
// while it runs, which is why it reads fd without the lock; its changes are made under table_lock
// for the sake of other threads.
RtspClient table[RTSP_CLIENTS];
// Set by any thread that finds a connection unusable; the server thread does the closing on its
// next pass.
std::atomic<bool> close_req[RTSP_CLIENTS];
// Goes up by one on each close and is not put back by the test reset, so a thread that remembered
// the value can tell that its slot has since lost that client.
std::atomic<uint32_t> generation[RTSP_CLIENTS];

std::atomic<int> udp_fd[4] = {-1, -1, -1, -1};
int listen_fd = -1;
int rtp_base = 5004;
std::atomic<bool> enabled{true}, mpa_flag{false};
std::atomic<int> viewers{0}, mpa_listeners{0}, jpeg_clients{0};
std::atomic<uint32_t> stream_bytes{0};    // since the last bit rate, taken by rtsp_stats
std::atomic<uint64_t> sent_bytes_total{0}; // since start, for monitoring
int64_t last_rate_ms = 0; // main thread only
double last_kbps = 0;
int64_t last_sr_us = 0;   // server thread only
std::atomic<bool> running{false}, stop_flag{false};
pthread_t server_thread;
// Host order, like the result of socket_ipv4 they are compared with; 0 means no address.
std::atomic<uint32_t> iface_addr[2];
std::optional<StreamFormat> format_override; // under table_lock

void force_sndbuf(int fd)
{
    int v = SNDBUF_BYTES;
    // SO_SNDBUFFORCE may exceed the system-wide maximum but needs a privilege; the plain option is
    // the fallback, and the kernel caps that one silently.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
}

// Under table_lock.
void recount()
{
    int v = 0, m = 0, j = 0;
    for (const RtspClient& c : table) {
        if (c.fd < 0)
            continue;
        v += c.playing;
        m += c.playing && c.audio_setup && c.mpa;
        j += c.jpeg_client;
    }
    viewers.store(v);
    mpa_listeners.store(m);
    jpeg_clients.store(j);
    // The capture threads and the MPA encoder rest while nobody watches or listens.
    if (v > 0)
        capture_wake();
    if (m > 0)
        rtp_mpa_wake();
}

// The send lock as well as the table lock: a raw-video writer that released the table
// lock must never write into the descriptor after it is closed (and perhaps reused).
void close_client(int c)
{
    std::lock_guard<PiMutex> t(table_lock);
    RtspClient& cl = table[c];
    // A second close of the same slot ends here, so one connection raises the generation only
    // once.
    if (cl.fd < 0)
        return;
    std::lock_guard<PiMutex> s(send_locks[c]);
    // Set under the send lock, so a writer that was waiting for it finds the request in rtsp_send
    // and stops.
    close_req[c].store(true);
    close(cl.fd);
    cl.fd = -1;
    cl.playing = false;
    generation[c].fetch_add(1);
    recount();
}

// Reply: "RTSP/1.0 <code> <reason>\r\nCSeq: <cseq>\r\n<headers>\r\n<body>", at most
// 1799 bytes, one non-blocking send under the send lock; errors are ignored.
void reply(int c, int code, const char* cseq, const char* headers, const char* body)
{
    const char* reason = code == 200   ? "OK"
                         : code == 404 ? "Not Found"
                         : code == 455 ? "Method Not Valid in This State"
                         : code == 461 ? "Unsupported Transport"
                         : code == 500 ? "Internal Server Error"
                                       : "Bad Request";
    char out[REPLY_MAX + 2];
    int n = snprintf(out, sizeof out, "RTSP/1.0 %d %s\r\nCSeq: %s\r\n%s%s\r\n%s", code, reason, cseq,
                     headers ? headers : "", "", body ? body : "");
    if (n < 0 || size_t(n) > REPLY_MAX)
        return;
    std::lock_guard<PiMutex> s(send_locks[c]);
    if (table[c].fd >= 0)
        (void)!send(table[c].fd, out, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A header's value: the name at the start of a line after the request line, a colon
// right after it, spaces skipped, up to the end of the line; cut to max characters.
bool header_value(std::string_view req, const char* name, char* out, size_t max)
{
    // The search starts after the first newline, so the request line itself can never match. out
    // must have room for max + 1 bytes, because the terminator comes after the cut value.
    size_t nlen = strlen(name);
    size_t pos = req.find('\n');
    while (pos != std::string_view::npos) {
        size_t line = pos + 1;
        // The strict > guarantees that the character after the name exists before it is compared
        // with the colon. The name matches in any letter case.
        if (req.size() - line > nlen && strncasecmp(req.data() + line, name, nlen) == 0 &&
            req[line + nlen] == ':') {
            size_t v = line + nlen + 1;
            while (v < req.size() && req[v] == ' ')
                v++;
            size_t e = v;
            while (e < req.size() && req[e] != '\r' && req[e] != '\n')
                e++;
            size_t len = std::min(e - v, max);
            memcpy(out, req.data() + v, len);
            out[len] = 0;
            return true;
        }
        pos = req.find('\n', line);
    }
    return false;
}

bool ends_with(const std::string& s, const char* tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

void strip_slashes(std::string& s)
{
    while (!s.empty() && s.back() == '/')
        s.pop_back();
}

// A decimal number after key in text, within lo … hi; nothing when absent or outside.
std::optional<int> number_after(const char* text, const char* key, int lo, int hi)
{
    // The digits must follow the key directly. For "client_port=5000-5001" the result is 5000, as
    // reading stops at the dash.
    const char* p = strstr(text, key);
    if (!p)
        return std::nullopt;
    p += strlen(key);
    if (*p < '0' || *p > '9')
        return std::nullopt;
    long v = 0;
    // Stopping once v exceeds hi keeps a long row of digits from overflowing. With hi = 65534,
    // "70000" reaches 70000 and is refused below; a longer number stops at the same point.
    while (*p >= '0' && *p <= '9' && v <= hi)
        v = v * 10 + (*p++ - '0');
    if (v < lo || v > hi)
        return std::nullopt;
    return int(v);
}

std::string ipv4_text(const sockaddr_storage& a)
{
    char buf[INET6_ADDRSTRLEN] = "0.0.0.0";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    } else if (a.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
        // A mapped address carries the IPv4 address in its last four bytes, hence the offset of
        // 12.
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr))
            inet_ntop(AF_INET, a6.sin6_addr.s6_addr + 12, buf, sizeof buf);
    }
    return buf;
}

// The IPv4 address (host order) of a socket's own or peer end; 0 when it has none.
uint32_t socket_ipv4(int fd, bool peer)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
              : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) != 0)
        return 0;
    if (a.ss_family == AF_INET)
        return ntohl(reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr);
    const auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    if (a.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
        uint32_t v;
        // Copied rather than cast, because the byte array need not be aligned for a 32-bit read.
        memcpy(&v, a6.sin6_addr.s6_addr + 12, 4);
        return ntohl(v);
    }
    return 0;
}

// The stream's RTP timestamp at monotonic time t: the last one sent moved on by the time
// since, at the stream's rate; the bare 90 kHz clock before anything was sent. A sender
// report must name the stream's own time at its NTP time, or players see A/V skew.
uint32_t video_ts_at(const RtpCounters& rc, int64_t t)
{
    return rc.video_ts_us ? rc.video_ts + uint32_t((t - rc.video_ts_us) * 9 / 100) : uint32_t(t * 9 / 100);
}

} // namespace

uint32_t rtsp_report_timestamp(const RtpCounters& rc, bool audio, bool mpa, int64_t t)
{
    if (!audio)
        return video_ts_at(rc, t);
    constexpr int64_t RECENT_US = 100000;
    if (mpa) {
        // mpa_ts is the next packet's; the last one's went out at mpa_us.
        return rc.mpa_us && t - rc.mpa_us < RECENT_US ? rc.mpa_ts - 2160 + uint32_t((t - rc.mpa_us) * 9 / 100)
                                                       : uint32_t(t * 9 / 100);
    }
    const uint32_t elapsed_us = uint32_t(t) - uint32_t(rc.l16_clock);
    if (!rc.l16_clock || elapsed_us >= RECENT_US)
        return rc.l16_ts; // no audio flowing: the stream stands where its next packet starts
    return uint32_t(rc.l16_clock >> 32) + uint32_t(uint64_t(elapsed_us) * 32000 / 1000000);
}

namespace {

void handle_describe(int c, const char* cseq, std::string url, std::string_view req)
{
    RtspClient& cl = table[c];
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(cl.fd, reinterpret_cast<sockaddr*>(&local), &len);
    std::string host = ipv4_text(local);
    strip_slashes(url);
    bool audio_only = url.size() >= 6 && ends_with(url, "/audio");
    bool video_only = url.size() >= 6 && ends_with(url, "/video");

    char agent[120] = "";
    header_value(req, "User-Agent", agent, sizeof agent - 1);
    bool jpeg_client = url.find("/mjpeg") != std::string::npos || strstr(agent, "VLC");
    StreamFormat f = stream_format();
    {
        std::lock_guard<PiMutex> t(table_lock);
        if (format_override)
            f = *format_override;
        cl.raw = jpeg_client ? false : f.raw;
        cl.width = f.width;
        cl.height = f.height;
        cl.mpa = mpa_flag.load();
        cl.jpeg_client = jpeg_client;
        recount();
    }
    char video[400] = "", audio[200] = "";
    if (!audio_only) {
        if (cl.raw) {
            // The pictures come at 50 a second when "prev_fps" asks for 40 or more.
            int fps = cfg_num(KEY_PREV_FPS) >= 40 ? 50 : 25;
            snprintf(video, sizeof video,
                     "m=video 0 RTP/AVP 96\r\na=control:v\r\na=rtpmap:96 raw/90000\r\n"
                     "a=fmtp:96 sampling=YCbCr-4:2:2; width=%d; height=%d; depth=8; colorimetry=BT601-5; "
                     "exactframerate=%d\r\n",
                     cl.width, cl.height, fps);
        } else {
            snprintf(video, sizeof video, "m=video 0 RTP/AVP 26\r\na=control:v\r\na=rtpmap:26 JPEG/90000\r\n");
        }
    }
    if (!video_only)
        snprintf(audio, sizeof audio, "%s",
                 cl.mpa ? "m=audio 0 RTP/AVP 14\r\na=control:a\r\na=rtpmap:14 MPA/90000\r\n"
                        : "m=audio 0 RTP/AVP 97\r\na=control:a\r\na=rtpmap:97 L16/32000/2\r\na=ptime:4\r\n");
    char sdp[900];
    snprintf(sdp, sizeof sdp, "v=0\r\no=- 1 1 IN IP4 %s\r\ns=ORB\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n%s%s",
             host.c_str(), video, audio);
    char headers[600];
    snprintf(headers, sizeof headers, "Content-Base: %.400s/\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n",
             url.c_str(), int(strlen(sdp)));
    reply(c, 200, cseq, headers, sdp);
}

void handle_setup(int c, const char* cseq, const std::string& url, std::string_view req)
{
    RtspClient& cl = table[c];
    bool video = url.size() > 1 && ends_with(url, "/v");
    bool audio = url.size() > 1 && ends_with(url, "/a");
    if (!video && !audio)
        return reply(c, 404, cseq, nullptr, nullptr);
    char transport[200];
    if (!header_value(req, "Transport", transport, sizeof transport - 1))
        return reply(c, 461, cseq, nullptr, nullptr);
    char headers[400];
    if (strstr(transport, "TCP")) {
        int ch = video ? 0 : 2;
        if (strstr(transport, "interleaved=")) {
            auto n = number_after(transport, "interleaved=", 0, 254);
            if (!n)
                return reply(c, 461, cseq, nullptr, nullptr);
            ch = *n;
        }
        std::lock_guard<PiMutex> t(table_lock);
        cl.interleaved = true;
        (video ? cl.video_channel : cl.audio_channel) = ch;
        (video ? cl.video_setup : cl.audio_setup) = true;
        recount();
        snprintf(headers, sizeof headers, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\nSession: %s\r\n", ch,
                 ch + 1, cl.session);
    } else {
        auto port = number_after(transport, "client_port=", 1, 65534);
        if (!port)
            return reply(c, 461, cseq, nullptr, nullptr);
        if (udp_fd[video ? RTSP_VIDEO_RTP : RTSP_AUDIO_RTP].load() < 0)
            return reply(c, 500, cseq, nullptr, nullptr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(socket_ipv4(cl.fd, true));
        int path = video ? RTSP_VIDEO_RTP : RTSP_AUDIO_RTP;
        std::lock_guard<PiMutex> t(table_lock);
        cl.dest[path] = to;
        cl.dest[path].sin_port = htons(uint16_t(*port));
        cl.dest[path + 1] = to;
        cl.dest[path + 1].sin_port = htons(uint16_t(*port + 1));
        (video ? cl.video_setup : cl.audio_setup) = true;
        recount();
        int sp = rtp_base + path;
        snprintf(headers, sizeof headers,
                 "Transport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d\r\nSession: %s\r\n", *port,
                 *port + 1, sp, sp + 1, cl.session);
    }
    reply(c, 200, cseq, headers, nullptr);
}

void handle_play(int c, const char* cseq, std::string url)
{
    RtspClient& cl = table[c];
    // Only a client with a stream set up is a viewer: a bare PLAY would start the
    // encoders for nobody and keep its slot past the pre-play time-out.
    if (!cl.video_setup && !cl.audio_setup)
        return reply(c, 455, cseq, nullptr, nullptr);
    if (url.size() > 259)
        url.resize(259);
    strip_slashes(url);
    if (ends_with(url, "/a") || ends_with(url, "/v"))
        url.resize(url.size() - 2);
    int64_t t = rtsp_now_us();
    RtpCounters rc = rtp_counters();
    std::string info;
    char entry[400];
    if (cl.video_setup) {
        uint32_t ts = video_ts_at(rc, t);
        snprintf(entry, sizeof entry, "url=%s/v;seq=%u;rtptime=%u", url.c_str(), rc.video_seq & 0xFFFF, ts);
        info += entry;
    }
    if (cl.audio_setup) {
        unsigned seq;
        uint32_t ts;
        if (cl.mpa) {
            seq = rc.mpa_seq;
            ts = rc.mpa_us && t - rc.mpa_us < 100000 ? rc.mpa_ts : uint32_t(t * 9 / 100);
        } else {
            seq = rc.l16_seq;
            ts = rc.l16_ts;
        }
        snprintf(entry, sizeof entry, "%surl=%s/a;seq=%u;rtptime=%u", info.empty() ? "" : ",", url.c_str(), seq,
                 ts);
        info += entry;
    }
    if (info.size() > 399)
        info.resize(399);
    char headers[700];
    snprintf(headers, sizeof headers, "Session: %s\r\nRange: npt=0.000-\r\n%s%s%s", cl.session,
             info.empty() ? "" : "RTP-Info: ", info.c_str(), info.empty() ? "" : "\r\n");
    reply(c, 200, cseq, headers, nullptr);
    {
        std::lock_guard<PiMutex> g(table_lock);
        cl.playing = true;
        recount();
    }
    log_info("rtsp: kijker %s", cl.interleaved ? "TCP" : "UDP");
}

// Splits the request line and passes the request to its handler. req ends with the line end of the
// last header, without the blank line, and a missing CSeq is answered with 0.
void handle_request(int c, std::string_view req)
{
    char method[16] = "", url_buf[200] = "";
    size_t i = 0;
    auto word = [&](char* out, size_t max) {
        size_t n = 0;
        while (i < req.size() && req[i] == ' ')
            i++;
        while (i < req.size() && req[i] != ' ' && req[i] != '\r' && req[i] != '\n') {
            // Characters beyond max are dropped but still consumed, so an overlong method does not
            // spill over into the URL.
            if (n < max)
                out[n++] = req[i];
            i++;
        }
        out[n] = 0;
    };
    word(method, 15);
    word(url_buf, 199);
    char cseq[16] = "0";
    header_value(req, "CSeq", cseq, 15);
    std::string url = url_buf;
    std::string_view m = method;
    char session[64];
    snprintf(session, sizeof session, "Session: %s\r\n", table[c].session);
    if (m == "OPTIONS")
        reply(c, 200, cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n", nullptr);
    else if (m == "DESCRIBE")
        handle_describe(c, cseq, url, req);
    else if (m == "SETUP")
        handle_setup(c, cseq, url, req);
    else if (m == "PLAY")
        handle_play(c, cseq, url);
    else if (m == "TEARDOWN") {
        // The reply must come first: close_client sets fd to -1, after which reply sends nothing.
        reply(c, 200, cseq, session, nullptr);
        close_client(c);
    } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER" || m == "PAUSE")
        reply(c, 200, cseq, session, nullptr);
    else
        reply(c, 400, cseq, nullptr, nullptr);
}

void accept_client()
{
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    RtspPeer peer = rtsp_peer_of(from);
    int c = 0;
    while (c < RTSP_CLIENTS && table[c].fd >= 0)
        c++;
    int held = 0;
    for (const RtspClient& other : table)
        held += other.fd >= 0 && other.peer == peer;
    // Refused like a fifth connection: closed before any request, so nothing is owed an
    // answer and the refused peer holds nothing.
    if (!enabled.load() || c == RTSP_CLIENTS || held >= RTSP_SLOTS_PER_PEER) {
        close(fd);
        return;
    }
    int one = 1, idle = 10, intvl = 3, cnt = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    force_sndbuf(fd);
    std::lock_guard<PiMutex> t(table_lock);
    RtspClient& cl = table[c];
    cl = RtspClient{};
    cl.fd = fd;
    cl.accepted_ms = now_ms();
    cl.peer = peer;
    close_req[c].store(false);
    snprintf(cl.session, sizeof cl.session, "%08X", uint32_t(rtsp_now_us()) ^ (uint32_t(fd) << 24));
}

// Consumes the complete units at the start of the receive buffer: "$" frames (discarded)
// and requests up to their blank line (no body, whatever Content-Length says).
void read_client(int c)
{
    RtspClient& cl = table[c];
    int fd = cl.fd;
    // rlen is below 4095 here, since the loop below consumes a full buffer or closes the client.
    // The size is therefore never 0, and a result of 0 does mean that the peer has closed.
    ssize_t r = recv(fd, cl.rbuf + cl.rlen, size_t(4095 - cl.rlen), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
        return close_client(c);
    if (r < 0)
        return;
    cl.rlen += int(r);
    cl.rbuf[cl.rlen] = 0;
    // Several units may arrive in one read, so the loop runs until the buffer is empty or holds
    // only part of one; the rest waits for the next read.
    while (cl.rlen > 0 && cl.fd == fd) {
        int unit;
        if (cl.rbuf[0] == '$') {
            if (cl.rlen < 4)
                return;
            // Header plus 16-bit big-endian length: length bytes 0 and 28 make a unit of 32 bytes.
            unit = 4 + (uint8_t(cl.rbuf[2]) << 8 | uint8_t(cl.rbuf[3]));
            // A frame larger than the buffer could never become complete.
            if (unit > 4095)
                return close_client(c);
            if (cl.rlen < unit)
                return;
        } else {
            const void* end = memmem(cl.rbuf, size_t(cl.rlen), "\r\n\r\n", 4);
            if (!end) {
                // The buffer is full and still has no blank line, so the request can never be
                // finished.
                if (cl.rlen >= 4095)
                    close_client(c);
                return;
            }
            int at = int(static_cast<const char*>(end) - cl.rbuf);
            unit = at + 4;
            std::string req(cl.rbuf, size_t(at + 2));
            handle_request(c, req);
            // TEARDOWN closes the slot inside handle_request; the buffer must then be left alone.
            if (cl.fd != fd)
                return;
        }
        memmove(cl.rbuf, cl.rbuf + unit, size_t(cl.rlen - unit));
        cl.rlen -= unit;
        cl.rbuf[cl.rlen] = 0;
    }
}

// RTCP compound packet: a sender report, 28 bytes, then an SDES with the CNAME, big-endian:
// | off | size | field                                                   |
// |   0 |    1 | 0x80: version 2, no padding, report count 0             |
// |   1 |    1 | 200: SR                                                 |
// |   2 |    2 | 6: length in words minus one                            |
// |   4 |    4 | SSRC "ORB1" video, "ORB2" audio                         |
// |   8 |    4 | NTP seconds (since 1900)                                |
// |  12 |    4 | NTP fraction                                            |
// |  16 |    4 | RTP timestamp of the stream at that NTP time            |
// |  20 |    4 | packets sent on the stream                              |
// |  24 |    4 | payload octets sent on the stream                       |
// |  28 |    1 | 0x81: version 2, one chunk                              |
// |  29 |    1 | 202: SDES                                               |
// |  30 |    2 | length in words minus one                               |
// |  32 |    4 | SSRC again                                              |
// |  36 |    2 | 1: CNAME, its length                                    |
// |  38 |    … | "ruzo@" and the board's address on this connection      |
// |   … |  1-4 | 0: end of the items, padding to a whole word            |
constexpr size_t SR_MAX = 28 + 10 + 5 + INET_ADDRSTRLEN + 4;

size_t sender_report_write(uint8_t* p, bool audio, uint32_t rtp_ts, const timespec& wall, uint32_t packets,
                           uint32_t octets, const char* cname)
{
    auto be32 = [](uint8_t* q, uint32_t v) {
        q[0] = uint8_t(v >> 24);
        q[1] = uint8_t(v >> 16);
        q[2] = uint8_t(v >> 8);
        q[3] = uint8_t(v);
    };
    const char* ssrc = audio ? "ORB2" : "ORB1";
    p[0] = 0x80;
    p[1] = 200;
    p[2] = 0;
    p[3] = 6;
    memcpy(p + 4, ssrc, 4);
    be32(p + 8, uint32_t(wall.tv_sec + 2208988800LL));
    be32(p + 12, uint32_t((uint64_t(wall.tv_nsec) << 32) / 1000000000ULL));
    be32(p + 16, rtp_ts);
    be32(p + 20, packets);
    be32(p + 24, octets);
    uint8_t* s = p + 28;
    const size_t name_len = strnlen(cname, SR_MAX - 28 - 12);
    size_t len = 8 + 2 + name_len + 1;
    len = (len + 3) & ~size_t(3);
    memset(s, 0, len);
    s[0] = 0x81;
    s[1] = 202;
    s[2] = uint8_t((len / 4 - 1) >> 8);
    s[3] = uint8_t(len / 4 - 1);
    memcpy(s + 4, ssrc, 4);
    s[8] = 1;
    s[9] = uint8_t(name_len);
    memcpy(s + 10, cname, name_len);
    return 28 + len;
}

void sender_reports()
{
    // One instant for the NTP time and the streams' time, so that the pair agrees.
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t t = rtsp_now_us();
    const RtpCounters rc = rtp_counters();
    std::lock_guard<PiMutex> g(table_lock);
    for (int c = 0; c < RTSP_CLIENTS; c++) {
        RtspClient& cl = table[c];
        if (cl.fd < 0 || !cl.playing)
            continue;
        char cname[5 + INET_ADDRSTRLEN] = "ruzo";
        if (uint32_t own = socket_ipv4(cl.fd, false)) {
            in_addr a{htonl(own)};
            cname[4] = '@';
            inet_ntop(AF_INET, &a, cname + 5, INET_ADDRSTRLEN);
        }
        uint8_t sr[SR_MAX];
        if (cl.video_setup) {
            size_t n = sender_report_write(sr, false, rtsp_report_timestamp(rc, false, false, t), wall, cl.video_packets, cl.video_octets,
                                           cname);
            rtsp_send(c, 0, true, sr, n);
        }
        if (cl.audio_setup) {
            size_t n = sender_report_write(sr, true, rtsp_report_timestamp(rc, true, cl.mpa, t), wall, cl.audio_packets,
                                           cl.audio_octets, cname);
            rtsp_send(c, 1, true, sr, n);
        }
    }
}

void* server_main(void*)
{
    while (!stop_flag.load()) {
        pollfd fds[1 + RTSP_CLIENTS];
        int slot_of[1 + RTSP_CLIENTS];
        int n = 0;
        fds[n++] = {listen_fd, POLLIN, 0};
        for (int c = 0; c < RTSP_CLIENTS; c++)
            if (table[c].fd >= 0) {
                slot_of[n] = c;
                fds[n++] = {table[c].fd, POLLIN, 0};
            }
        int ready = poll(fds, nfds_t(n), 250);

        int64_t now = now_ms();
        for (int c = 0; c < RTSP_CLIENTS; c++) {
            const RtspClient& cl = table[c];
            if (cl.fd >= 0 && (close_req[c].load() || !enabled.load() ||
                               (!cl.playing && now - cl.accepted_ms >= PRE_PLAY_TIMEOUT_MS)))
                close_client(c);
        }
        int64_t t = rtsp_now_us();
        if (t - last_sr_us >= SR_PERIOD_US) {
            sender_reports();
            last_sr_us = t;
        }
        if (ready <= 0)
            continue;
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents)
                continue;
            if (i == 0)
                accept_client();
            else if (table[slot_of[i]].fd == fds[i].fd)
                read_client(slot_of[i]);
        }
    }
    return nullptr;
}

} // namespace

// Priority inheritance: a low-priority thread holding the lock is raised while a more urgent one
// waits for it, so threads of middling priority cannot prolong that wait.
PiMutex::PiMutex()
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
}

RtspClient* rtsp_clients() { return table; }

RtspPeer rtsp_peer_of(const sockaddr_storage& a)
{
    RtspPeer p;
    if (a.ss_family == AF_INET) {
        p.family = AF_INET;
        p.bits = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    } else if (a.ss_family == AF_INET6) {
        const in6_addr& a6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        uint64_t high = 0, low = 0;
        for (int i = 0; i < 8; i++) {
            high = high << 8 | a6.s6_addr[i];
            low = low << 8 | a6.s6_addr[8 + i];
        }
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            p.family = AF_INET;
            p.bits = low & 0xFFFFFFFF;
        } else {
            p.family = AF_INET6;
            p.bits = high;
        }
    }
    return p;
}
PiMutex& rtsp_table_lock() { return table_lock; }
PiMutex& rtsp_send_lock(int c) { return send_locks[c]; }
void rtsp_request_close(int c) { close_req[c].store(true); }
bool rtsp_close_requested(int c) { return close_req[c].load(); }
uint32_t rtsp_slot_generation(int c) { return generation[c].load(); }
int rtsp_viewers() { return viewers.load(); }
int rtsp_mpa_listeners() { return mpa_listeners.load(); }
void rtsp_count_bytes(uint32_t n)
{
    stream_bytes.fetch_add(n, std::memory_order_relaxed);
    sent_bytes_total.fetch_add(n, std::memory_order_relaxed);
}

uint64_t rtsp_sent_bytes() { return sent_bytes_total.load(std::memory_order_relaxed); }
int rtsp_udp_socket(int path) { return path >= 0 && path < 4 ? udp_fd[path].load() : -1; }

int rtsp_tcp_queued(int fd)
{
    // Linux counts the bytes the peer has not yet acknowledged. A failed query gives 0, so
    // rtsp_send then goes ahead and lets sendmsg decide.
    int q = 0;
    return ioctl(fd, TIOCOUTQ, &q) == 0 ? q : 0;
}

int64_t rtsp_now_us()
{
    // The monotonic clock does not jump when the wall time is set, so timestamps and intervals
    // derived from it keep running evenly.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

// The IPv4 address (network order) that address names for rtsp_start; nothing for an
// address the IPv4 server cannot use.
std::optional<in_addr_t> listen_v4(const char* address)
{
    if (!address || !*address)
        return htonl(INADDR_ANY);
    in_addr a4;
    // Only literals are parsed; a host name fails both conversions and gives nothing.
    if (inet_pton(AF_INET, address, &a4) == 1)
        return a4.s_addr;
    in6_addr a6;
    if (inet_pton(AF_INET6, address, &a6) != 1)
        return std::nullopt;
    if (IN6_IS_ADDR_UNSPECIFIED(&a6))
        return htonl(INADDR_ANY);
    if (IN6_IS_ADDR_LOOPBACK(&a6))
        return htonl(INADDR_LOOPBACK);
    if (!IN6_IS_ADDR_V4MAPPED(&a6))
        return std::nullopt;
    // These bytes are already in network order, so unlike the constants above they need no htonl.
    memcpy(&a4, a6.s6_addr + 12, 4);
    return a4.s_addr;
}

} // namespace

int rtsp_start(int port, int rtp_port_base, const char* address)
{
    if (running.load() || !bank_present())
        return running.load() ? 0 : -1;
    std::optional<in_addr_t> local = listen_v4(address);
    if (!local) {
        log_warn("rtsp: luisteradres \"%.64s\" is geen IPv4-adres, geen RTSP", address);
        return -1;
    }
    rtp_base = rtp_port_base;
    {
        std::lock_guard<PiMutex> g(table_lock);
        for (auto& cl : table)
            cl.fd = -1;
    }
    for (int i = 0; i < 4; i++) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            force_sndbuf(s);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = *local;
            a.sin_port = htons(uint16_t(rtp_base + i));
            if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                int e = errno;
                close(s);
                s = -1;
                errno = e;
            }
        }
        if (s < 0) {
            // Without it that stream goes nowhere over UDP: its SETUP is refused, not played silent.
            log_warn("rtsp: UDP-bronpoort %d niet te gebruiken (%s), UDP voor %s geweigerd", rtp_base + i,
                        strerror(errno), i < 2 ? "beeld" : "geluid");
            continue;
        }
        udp_fd[i].store(s);
    }
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0)
        return -1;
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = *local;
    a.sin_port = htons(uint16_t(port));
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd, 4) != 0) {
        log_warn("rtsp: poort %d niet beschikbaar", port);
        close(listen_fd);
        listen_fd = -1;
        return -1;
    }
    stop_flag.store(false);
    if (thread_start_worker(&server_thread, server_main) != 0) {
        log_warn("rtsp: geen thread");
    } else {
        running.store(true);
    }
    if (rtp_mpa_start() != 0)
        log_warn("rtsp: geen MP2-thread");
    return 0;
}

bool rtsp_running() { return running.load(); }
void rtsp_set_enabled(bool on) { enabled.store(on); }
void rtsp_set_mpa(bool on) { mpa_flag.store(on); }
int rtsp_video_sessions() { return viewers.load(); }
bool rtsp_jpeg_forced() { return jpeg_clients.load() > 0; }

// Recalculates the rate at most once a second and returns the previous figure in between; the
// first call only starts the period.
RtspStats rtsp_stats()
{
    int64_t now = now_ms();
    if (last_rate_ms == 0) {
        last_rate_ms = now;
        last_kbps = 0;
    } else if (now - last_rate_ms >= 1000) {
        // Read and zeroed in one step, so bytes added meanwhile by other threads count towards the
        // next period.
        uint32_t b = stream_bytes.exchange(0);
        // Bits per millisecond equal kilobits per second: 500000 bytes in 1000 ms give 4000.
        last_kbps = double(b) * 8 / double(now - last_rate_ms);
        last_rate_ms = now;
    }
    return {viewers.load(), last_kbps};
}

RtspIfaceCounts rtsp_viewers_by_interface()
{
    RtspIfaceCounts out;
    std::lock_guard<PiMutex> g(table_lock);
    for (const RtspClient& cl : table) {
        if (cl.fd < 0 || !cl.playing)
            continue;
        // The local end of the connection shows which interface address the client used; UDP
        // clients are counted by their RTSP connection too.
        uint32_t local = socket_ipv4(cl.fd, false);
        for (int f = 0; f < 2; f++) {
            uint32_t a = iface_addr[f].load(std::memory_order_relaxed);
            // 0 must be skipped: an interface without an address would otherwise match a
            // connection for which socket_ipv4 found none.
            if (a == 0 || a != local)
                continue;
            out.video[f] += cl.video_setup;
            out.audio[f] += cl.audio_setup;
        }
    }
    return out;
}

void rtsp_set_iface_addr(int iface, uint32_t ipv4)
{
    if (iface == 0 || iface == 1)
        iface_addr[iface].store(ipv4, std::memory_order_relaxed);
}

// Interleaved: "$", channel, 16-bit length, packet, whole or not at all; a partial write
// would corrupt the byte stream, so the connection is given up. UDP: one datagram from
// the path's own socket. Callers hold the client table lock.
int rtsp_send(int client, int stream, bool rtcp, const uint8_t* data, size_t len)
{
    if (client < 0 || client >= RTSP_CLIENTS || stream < 0 || stream > 1 || len > 0xFFFF)
        return -1;
    RtspClient& cl = table[client];
    if (cl.fd < 0)
        return -1;
    // Video RTP 0 and RTCP 1, audio RTP 2 and RTCP 3; the same index picks the socket and the
    // destination.
    int path = stream * 2 + rtcp;
    if (cl.interleaved) {
        uint8_t hdr[4] = {'$', uint8_t((stream ? cl.audio_channel : cl.video_channel) + rtcp), uint8_t(len >> 8),
                          uint8_t(len)};
        std::lock_guard<PiMutex> s(send_locks[client]);
        // Checked under the send lock: after a partial write by another thread, nothing more may
        // follow on this connection.
        if (close_req[client].load())
            return -1;
        // A slow client loses packets rather than building up delay. Audio may queue further than
        // video (1 MiB against 256 KiB, or 3 against 2 MiB for raw), so video is dropped first and
        // sound carries on.
        int limit = stream == 0 ? (cl.raw ? 0x200000 : 0x40000) : (cl.raw ? 0x300000 : 0x100000);
        if (rtsp_tcp_queued(cl.fd) > limit)
            return -1;
        iovec iov[2] = {{hdr, 4}, {const_cast<uint8_t*>(data), len}};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        ssize_t r = sendmsg(cl.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r == ssize_t(len + 4))
            return 0;
        // EAGAIN means that nothing was written: the packet is lost but the byte stream is intact,
        // so the client stays. A partial write or another error gives the connection up, through
        // the flag, because close_client would take the table lock the caller already holds.
        if (r >= 0 || errno != EAGAIN)
            close_req[client].store(true);
        return -1;
    }
    int s = udp_fd[path].load();
    const sockaddr_in& to = cl.dest[path];
    // Port 0 means that SETUP has not given this path a destination.
    if (s < 0 || to.sin_port == 0)
        return -1;
    ssize_t r = sendto(s, data, len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return r == ssize_t(len) ? 0 : -1;
}

void rtsp_reset_for_test()
{
    if (running.load()) {
        stop_flag.store(true);
        pthread_join(server_thread, nullptr);
        running.store(false);
    }
    stop_flag.store(false);
    for (int c = 0; c < RTSP_CLIENTS; c++)
        close_client(c);
    {
        std::lock_guard<PiMutex> g(table_lock);
        for (int c = 0; c < RTSP_CLIENTS; c++) {
            table[c] = RtspClient{};
            close_req[c].store(false);
        }
        for (auto& u : udp_fd) {
            int s = u.exchange(-1);
            if (s >= 0)
                close(s);
        }
        recount();
    }
    if (listen_fd >= 0)
        close(listen_fd);
    listen_fd = -1;
    rtp_base = 5004;
    enabled.store(true);
    mpa_flag.store(false);
    stream_bytes.store(0);
    sent_bytes_total.store(0);
    last_rate_ms = 0;
    last_kbps = 0;
    last_sr_us = 0;
    for (auto& a : iface_addr)
        a.store(0);
    std::lock_guard<PiMutex> g(table_lock);
    format_override.reset();
}

// Takes effect at the next DESCRIBE; clients already described keep their format.
void rtsp_set_format_for_test(bool raw, int width, int height)
{
    std::lock_guard<PiMutex> g(table_lock);
    format_override = StreamFormat{raw, width, height};
}

int rtsp_adopt_for_test(int fd)
{
    std::lock_guard<PiMutex> t(table_lock);
    int c = 0;
    while (c < RTSP_CLIENTS && table[c].fd >= 0)
        c++;
    if (c == RTSP_CLIENTS)
        return -1;
    RtspClient& cl = table[c];
    cl = RtspClient{};
    cl.fd = fd;
    cl.accepted_ms = now_ms();
    close_req[c].store(false);
    snprintf(cl.session, sizeof cl.session, "%08X", uint32_t(fd) << 24);
    return c;
}

void rtsp_read_for_test(int c)
{
    if (c >= 0 && c < RTSP_CLIENTS && table[c].fd >= 0)
        read_client(c);
}
