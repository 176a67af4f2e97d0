// Cost of the stream packetisers against their yardsticks: a raw D1 picture beside a
// bare sendmmsg of the same 576 packets, an MPA block beside bare twolame encoding; and the
// whole work of one RTSP viewer over TCP per picture (raw and JPEG), in-process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <twolame.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg.h"
#include "hw/board.h"
#include "hw/board_sim.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "picture/capture.h"
#include "picture/convert.h"
#include "picture/wss.h"
#include "stream/rtp.h"
#include "stream/rtsp.h"
#include "support/test_support.h"

namespace {

// Measures what RTP sending of raw video and MPA encoding cost inside this process. One shared
// raw_player() starts the RTSP server, acts as its client through DESCRIBE, SETUP and PLAY, and
// names a loopback sink as the RTP destination. The raw benchmarks and the sendmmsg yardstick send
// to that sink, and each takes the difference of its counter around the timed loop. The audio pair
// needs no network: the same tone goes through the project's encoder call and through bare
// twolame.
constexpr int WIDTH = 720, LINES = 576;
// Two bytes per pixel make 1440, so 1460 with headers, and 840960 for a picture of 576 lines.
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
    // Collects until the reply is complete. After 3 s of silence, an error or a close it returns
    // what came in, possibly nothing, so callers have to check the text.
    std::string in;
    char buf[4096];
    for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Only a Content-Length ahead of the blank line counts. With the blank line at 100 and
            // a length of 50, the reply is complete at 154 bytes.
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

// Each fixture starts every module afresh, so only one lives at a time.
struct Fixture {
    virtual ~Fixture() = default;
};

template <class T, class... Args>
T& only_fixture(Args... args)
{
    static std::unique_ptr<Fixture> current;
    auto* f = dynamic_cast<T*>(current.get());
    if (!f || !f->same(args...)) {
        current.reset();
        current = std::make_unique<T>(args...);
        f = static_cast<T*>(current.get());
    }
    return *f;
}

// The RTSP server of this process on the simulated board with one raw-video player over
// UDP, whose RTP goes to the drained sink.
struct RawPlayer : Fixture {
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
    ~RawPlayer() override
    {
        if (rtsp_fd >= 0)
            close(rtsp_fd);
        reset_all_modules_for_test();
    }
    bool same() const { return true; }
};

RawPlayer& raw_player() { return only_fixture<RawPlayer>(); }

std::vector<uint8_t> plane(size_t n, int mul)
{
    // A repeatable pattern that wraps at 256: with mul 3, index 700 gives 300, stored as 44.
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
    // Chroma has half the width and full height: 414720 + 2 * 207360 bytes, or 1440 per line.
    auto y = plane(WIDTH * LINES, 3), cb = plane(WIDTH / 2 * LINES, 5), cr = plane(WIDTH / 2 * LINES, 11);
    uint32_t frame = 1;
    uint64_t before = p.sink.received();
    for (auto _ : state)
        rtp_send_raw(y.data(), cb.data(), cr.data(), WIDTH, LINES, frame++, 3600);
    state.SetBytesProcessed(int64_t(state.iterations()) * LINES * int64_t(PACKET));
    // The sink reads on its own thread, so datagrams still queued at this moment are not counted;
    // 576 means a whole picture arrived.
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
    // The headers point into packets, iov and to, so none of these may move or be resized while
    // the loop reuses them.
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
        // sendmmsg may take fewer than asked: after 400, the next call starts at message 400 with
        // 176 left. A full send buffer ends the picture early, which lowers received_per_picture.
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
    // Not switched back here, so this has to stay registered after BM_RtpSendRawD1 for that one to
    // run with offload.
    rtp_gso_fault_for_test(true);
    BM_RtpSendRawD1(state);
}
BENCHMARK(BM_RtpSendRawD1WithoutOffload)->Unit(benchmark::kMicrosecond);

// The test tone: 1 kHz left, 2 kHz right, 8000 peak, at the given rate.
uint32_t tone(int n, double rate)
{
    // At 32 kHz, n = 8 is a quarter period of the left tone: left 8000, right 0, packed as
    // 0x1F400000.
    double ph = 2 * std::numbers::pi * 1000 * n / rate;
    auto l = int16_t(8000 * std::sin(ph)), r = int16_t(8000 * std::sin(2 * ph));
    // The uint16_t casts keep a negative right sample from sign-extending over the left one.
    return uint32_t(uint16_t(l)) << 16 | uint16_t(r);
}

void BM_MpaBlock(benchmark::State& state)
{
    // 768 samples at 32 kHz last 24 ms, the same as the 1152 at 48 kHz in the yardstick.
    std::vector<uint32_t> in(768);
    for (int i = 0; i < 768; i++)
        in[size_t(i)] = tone(i, 32000);
    // This first call checks for an encoder and keeps the cost of a first use out of the timing.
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
    // Fixes the settings above, so it follows every setter and precedes the first encode.
    if (twolame_init_params(tl) != 0) {
        state.SkipWithError("no encoder");
        twolame_close(&tl);
        return;
    }
    std::vector<int16_t> pcm(2 * 1152);
    for (int i = 0; i < 1152; i++) {
        // Unpacks tone() into the left, right order the interleaved call reads.
        uint32_t v = tone(i, 48000);
        pcm[size_t(2 * i)] = int16_t(v >> 16);
        pcm[size_t(2 * i + 1)] = int16_t(v);
    }
    // Ample room: 24 ms at 192 kbit/s is 576 bytes.
    static uint8_t out[16384];
    for (auto _ : state)
        benchmark::DoNotOptimize(twolame_encode_buffer_interleaved(tl, pcm.data(), 1152, out, int(sizeof out)));
    twolame_close(&tl);
}
BENCHMARK(BM_TwolameAnchor)->Unit(benchmark::kMicrosecond);

// ---- one viewer's whole work ---------------------------------------------------------

// The RTSP server on the simulated board, tuned to a station so that its frame memory holds
// the colour bars the daemon's pictures show, with one player over TCP (interleaved) of the
// raw or the JPEG variant. A thread reads the connection as a player does, taking the
// interleaved frames apart and counting the pictures whose last packet came.
struct TcpViewer : Fixture {
    TempDir dir;
    bool jpeg = false;
    int fd = -1;
    bool playing = false;
    const uint8_t* frame = nullptr; // the simulated FPGA's newest picture
    std::mutex lock;
    std::condition_variable arrived;
    uint32_t pictures = 0; // under lock
    std::atomic<bool> stop{false};
    std::thread reader;

    explicit TcpViewer(bool jpeg_variant) : jpeg(jpeg_variant)
    {
        reset_all_modules_for_test();
        cfg_set_data_dir(dir.path());
        board_open(dir.file("nep").c_str());
        bank_set_present(true);
        reg_write(reg::PICPROC, reg::PICPROC_CAPTURE | reg::PICPROC_FPS25 | reg::PICPROC_LAYOUT_D1);
        lo_write(1252000000);
        for (int64_t now = 0; now < 1000 && !frame; now += 20) {
            board_sim_tick(now);
            uint32_t status = reg_read(reg::PICTURE);
            frame = frame_buffer(int(status >> reg::PICTURE_BUF_SHIFT & 3));
        }
        int port = reserve_test_port();
        if (!frame || rtsp_start(port, reserve_test_ports(4)) != 0)
            return;
        rtsp_set_format_for_test(true, WIDTH, LINES);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        std::string u = "rtsp://127.0.0.1:" + std::to_string(port) + (jpeg ? "/mjpeg" : "");
        rtsp_request(fd, "DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        rtsp_request(fd, "SETUP " + u + "/v RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        std::string r = rtsp_request(fd, "PLAY " + u + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
        for (int i = 0; i < 100 && rtsp_video_sessions() == 0; i++)
            usleep(10000);
        playing = r.find("200 OK") != std::string::npos && rtsp_video_sessions() == 1;
        if (playing)
            reader = std::thread([this] { read_frames(); });
    }
    ~TcpViewer() override
    {
        stop.store(true);
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            close(fd);
        reset_all_modules_for_test();
    }
    bool same(bool jpeg_variant) const { return jpeg == jpeg_variant; }

    void read_frames()
    {
        static uint8_t buf[1 << 18];
        uint8_t head[6];
        size_t have = 0, skip = 0;
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                continue;
            for (size_t i = 0; i < size_t(n);) {
                if (skip > 0) {
                    size_t k = std::min(skip, size_t(n) - i);
                    skip -= k;
                    i += k;
                    continue;
                }
                head[have++] = buf[i++];
                if (have < sizeof head)
                    continue;
                // "$", channel, length, then the RTP header's first two bytes.
                size_t len = size_t(head[2]) << 8 | head[3];
                if (head[1] == 0 && (head[5] & 0x80)) {
                    std::lock_guard<std::mutex> g(lock);
                    pictures++;
                    arrived.notify_one();
                }
                skip = len - 2;
                have = 0;
            }
        }
    }
    uint32_t received()
    {
        std::lock_guard<std::mutex> g(lock);
        return pictures;
    }
    // Until the player has had count pictures whole; false when one does not come.
    bool wait_for(uint32_t count)
    {
        std::unique_lock<std::mutex> g(lock);
        return arrived.wait_for(g, std::chrono::seconds(2), [&] { return pictures >= count; });
    }
};

// What the capture thread does with a D1 picture before the hand-over: the copy out of
// frame memory, line 0 black when it carries WSS, the frame filter.
void d1_picture(EncPicture& p, const uint8_t* frame)
{
    frame_copy(p, frame, CAPTURE_PITCH);
    if (wss_check_line(p.y.data(), p.width)) {
        memset(p.y.data(), 0, size_t(p.width));
        memset(p.cb.data(), 128, size_t(p.width / 2));
        memset(p.cr.data(), 128, size_t(p.width / 2));
    }
    chroma_vfilter(p, true);
}

// One picture as a viewer over TCP costs the daemon: the picture, the JPEG for that
// variant, the packets and their sends; each iteration waits until the player has it, as
// the next picture comes only after the player read the last one. With period_ms the
// pictures come at the stream's pace instead of one after the other: each then starts on
// caches that other work had meanwhile, as in the daemon.
void viewer_d1(benchmark::State& state, bool jpeg, int period_ms = 0)
{
    TcpViewer& v = only_fixture<TcpViewer>(jpeg);
    if (!v.playing) {
        state.SkipWithError("no TCP player");
        return;
    }
    EncPicture p;
    enc_picture_alloc(p, WIDTH, LINES, CAPTURE_PITCH);
    p.width = WIDTH;
    p.height = LINES;
    chroma_vfilter_set_enabled(true);
    uint32_t frame = 1;
    const uint32_t before = v.received();
    for (auto _ : state) {
        d1_picture(p, v.frame);
        if (jpeg) {
            if (jpeg_encode_422(p, 90) != 0)
                state.SkipWithError("encode failed");
            rtp_send_jpeg(p.jpeg.get(), p.jpeg_len, WIDTH, LINES, frame, 3600);
        } else {
            rtp_send_raw(p.y.data(), p.cb.data(), p.cr.data(), WIDTH, LINES, frame, 3600);
        }
        if (!v.wait_for(before + frame)) {
            state.SkipWithError("a picture did not reach the player");
            break;
        }
        frame++;
        if (period_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
    chroma_vfilter_set_enabled(false);
    if (jpeg)
        state.counters["jpeg_bytes"] = double(p.jpeg_len);
}

void BM_ViewerRawD1Tcp(benchmark::State& state) { viewer_d1(state, false); }
BENCHMARK(BM_ViewerRawD1Tcp)->Unit(benchmark::kMicrosecond);

void BM_ViewerJpegD1Tcp(benchmark::State& state) { viewer_d1(state, true); }
BENCHMARK(BM_ViewerJpegD1Tcp)->Unit(benchmark::kMicrosecond);

void BM_ViewerRawD1TcpAt25(benchmark::State& state) { viewer_d1(state, false, 40); }
BENCHMARK(BM_ViewerRawD1TcpAt25)->Unit(benchmark::kMicrosecond)->Iterations(125);

void BM_ViewerJpegD1TcpAt25(benchmark::State& state) { viewer_d1(state, true, 40); }
BENCHMARK(BM_ViewerJpegD1TcpAt25)->Unit(benchmark::kMicrosecond)->Iterations(125);

} // namespace
