// Cost of the stream packetisers against their yardsticks: a raw D1 picture beside a
// bare sendmmsg of the same 576 packets, an MPA block beside bare twolame encoding.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <twolame.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg.h"
#include "hw/board.h"
#include "stream/rtp.h"
#include "stream/rtsp.h"
#include "support/test_support.h"

namespace {

constexpr int WIDTH = 720, LINES = 576;
constexpr size_t PACKET = 2 * WIDTH + 20; // one raw line with its headers

// A UDP recipient on 127.0.0.1 whose datagrams a thread reads and throws away, as a
// player would; both benchmarks send to it.
class DrainedSink {
public:
    DrainedSink()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // One of a reserved pair: the server's RTCP goes one port above.
        a.sin_port = htons(uint16_t(reserve_test_ports(2)));
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        addr_ = a;
        reader_ = std::thread([this] {
            static char buf[64][2048];
            mmsghdr m[64];
            iovec v[64];
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                for (int i = 0; i < 64; i++) {
                    v[i] = {buf[i], sizeof buf[i]};
                    m[i] = {};
                    m[i].msg_hdr.msg_iov = &v[i];
                    m[i].msg_hdr.msg_iovlen = 1;
                }
                int n = recvmmsg(fd_, m, 64, MSG_DONTWAIT, nullptr);
                if (n > 0)
                    received_.fetch_add(uint64_t(n), std::memory_order_relaxed);
            }
        });
    }
    ~DrainedSink()
    {
        stop_.store(true);
        reader_.join();
        close(fd_);
    }
    const sockaddr_in& addr() const { return addr_; }
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }

private:
    int fd_ = -1;
    sockaddr_in addr_{};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::thread reader_;
};

// One request on an RTSP connection and its reply (headers and body).
std::string rtsp_request(int fd, const std::string& text)
{
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t cl = in.find("Content-Length: "), body = 0;
            if (cl != std::string::npos && cl < end)
                body = std::stoul(in.substr(cl + 16));
            if (in.size() >= end + 4 + body)
                return in;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            return in;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return in;
        in.append(buf, size_t(n));
    }
}

// The RTSP server of this process on the simulated board with one raw-video player over
// UDP, whose RTP goes to the drained sink.
struct RawPlayer {
    TempDir dir;
    DrainedSink sink;
    int rtsp_fd = -1;
    bool playing = false;
    RawPlayer()
    {
        reset_all_modules_for_test();
        cfg_set_data_dir(dir.path());
        board_open(dir.file("nep").c_str());
        bank_set_present(true);
        int port = reserve_test_port();
        if (rtsp_start(port, reserve_test_ports(4)) != 0)
            return;
        rtsp_set_format_for_test(true, WIDTH, LINES);
        rtsp_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(rtsp_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        std::string u = "rtsp://127.0.0.1:" + std::to_string(port);
        int rx = ntohs(sink.addr().sin_port);
        rtsp_request(rtsp_fd, "DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        rtsp_request(rtsp_fd, "SETUP " + u + "/v RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                                  std::to_string(rx) + "-" + std::to_string(rx + 1) + "\r\n\r\n");
        std::string r = rtsp_request(rtsp_fd, "PLAY " + u + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
        // The server counts the player just after its reply.
        for (int i = 0; i < 100 && rtsp_video_sessions() == 0; i++)
            usleep(10000);
        playing = r.find("200 OK") != std::string::npos && rtsp_video_sessions() == 1;
    }
    ~RawPlayer()
    {
        if (rtsp_fd >= 0)
            close(rtsp_fd);
        reset_all_modules_for_test();
    }
};

RawPlayer& raw_player()
{
    static RawPlayer p;
    return p;
}

std::vector<uint8_t> plane(size_t n, int mul)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * size_t(mul) / 7);
    return v;
}

void BM_RtpSendRawD1(benchmark::State& state)
{
    RawPlayer& p = raw_player();
    if (!p.playing) {
        state.SkipWithError("no raw player");
        return;
    }
    auto y = plane(WIDTH * LINES, 3), cb = plane(WIDTH / 2 * LINES, 5), cr = plane(WIDTH / 2 * LINES, 11);
    uint32_t frame = 1;
    uint64_t before = p.sink.received();
    for (auto _ : state)
        rtp_send_raw(y.data(), cb.data(), cr.data(), WIDTH, LINES, frame++, 3600);
    state.SetBytesProcessed(int64_t(state.iterations()) * LINES * int64_t(PACKET));
    state.counters["received_per_picture"] = double(p.sink.received() - before) / double(state.iterations());
}
BENCHMARK(BM_RtpSendRawD1)->Unit(benchmark::kMicrosecond);

// The yardstick: the same 576 ready-made packets in one sendmmsg, from a socket with the
// same 4 MiB send buffer, to the same recipient.
void BM_SendmmsgD1Anchor(benchmark::State& state)
{
    RawPlayer& p = raw_player();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    std::vector<uint8_t> packets(LINES * PACKET);
    for (size_t i = 0; i < packets.size(); i++)
        packets[i] = uint8_t(i * 13);
    std::vector<mmsghdr> msgs(LINES);
    std::vector<iovec> iov(LINES);
    sockaddr_in to = p.sink.addr();
    for (int i = 0; i < LINES; i++) {
        iov[i] = {packets.data() + size_t(i) * PACKET, PACKET};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t before = p.sink.received();
    for (auto _ : state) {
        int sent = 0;
        while (sent < LINES) {
            int n = sendmmsg(fd, msgs.data() + sent, unsigned(LINES - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                break;
            sent += n;
        }
        benchmark::DoNotOptimize(sent);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * LINES * int64_t(PACKET));
    state.counters["received_per_picture"] = double(p.sink.received() - before) / double(state.iterations());
    close(fd);
}
BENCHMARK(BM_SendmmsgD1Anchor)->Unit(benchmark::kMicrosecond);

// The same picture on a kernel that refuses segmentation offload: sendmmsg batches of 44.
void BM_RtpSendRawD1WithoutOffload(benchmark::State& state)
{
    rtp_gso_fault_for_test(true);
    BM_RtpSendRawD1(state);
}
BENCHMARK(BM_RtpSendRawD1WithoutOffload)->Unit(benchmark::kMicrosecond);

// The test tone: 1 kHz left, 2 kHz right, 8000 peak, at the given rate.
uint32_t tone(int n, double rate)
{
    double ph = 2 * std::numbers::pi * 1000 * n / rate;
    auto l = int16_t(8000 * std::sin(ph)), r = int16_t(8000 * std::sin(2 * ph));
    return uint32_t(uint16_t(l)) << 16 | uint16_t(r);
}

void BM_MpaBlock(benchmark::State& state)
{
    std::vector<uint32_t> in(768);
    for (int i = 0; i < 768; i++)
        in[size_t(i)] = tone(i, 32000);
    if (rtp_mpa_encode_for_bench(in.data()) < 0) {
        state.SkipWithError("no encoder");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(rtp_mpa_encode_for_bench(in.data()));
}
BENCHMARK(BM_MpaBlock)->Unit(benchmark::kMicrosecond);

// The yardstick: the same encoder settings on 1152 ready 48 kHz samples.
void BM_TwolameAnchor(benchmark::State& state)
{
    twolame_options* tl = twolame_init();
    twolame_set_in_samplerate(tl, 48000);
    twolame_set_out_samplerate(tl, 48000);
    twolame_set_num_channels(tl, 2);
    twolame_set_mode(tl, TWOLAME_STEREO);
    twolame_set_bitrate(tl, 192);
    twolame_set_psymodel(tl, 0);
    if (twolame_init_params(tl) != 0) {
        state.SkipWithError("no encoder");
        twolame_close(&tl);
        return;
    }
    std::vector<int16_t> pcm(2 * 1152);
    for (int i = 0; i < 1152; i++) {
        uint32_t v = tone(i, 48000);
        pcm[size_t(2 * i)] = int16_t(v >> 16);
        pcm[size_t(2 * i + 1)] = int16_t(v);
    }
    static uint8_t out[16384];
    for (auto _ : state)
        benchmark::DoNotOptimize(twolame_encode_buffer_interleaved(tl, pcm.data(), 1152, out, int(sizeof out)));
    twolame_close(&tl);
}
BENCHMARK(BM_TwolameAnchor)->Unit(benchmark::kMicrosecond);

} // namespace
