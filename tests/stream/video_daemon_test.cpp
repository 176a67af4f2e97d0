// The picture of the daemon on the simulated board as real players see it: ffprobe,
// ffmpeg decoding to planes and GStreamer over TCP and UDP, raw and JPEG, and the
// stream settings acting in the running daemon.
#include <gtest/gtest.h>

#include <cstdlib>

#include "stream_peers.h"

namespace {

using namespace std::chrono_literals;

// Runs the daemon as a separate process and judges its RTSP streams by what outside players make
// of them. Each test gets a fresh daemon on its own ports, changes settings through set(), which
// acts as a web page would, and then starts a player against url(). ffprobe() reports the formats
// a client is offered, while decode() returns whole pictures with their times, whose pixels are
// compared with the bars or the vectorscope's circle. GStreamer and a plain RtspConn cover playing
// to an end and the switching off and on of the server.
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// (Y, Cb, Cr) of the simulated bars, eight of equal width across the line.
constexpr int BARS[8][3] = {{253, 128, 128}, {167, 32, 143}, {132, 160, 32}, {110, 65, 48},
                            {78, 191, 208},  {56, 96, 223},  {21, 223, 113}, {0, 128, 128}};

// A web page's "set" messages; the reads after them give the main loop its ticks.
constexpr const char* SET_SCRIPT = R"(
import asyncio, json, sys, time
import websockets
async def main(port, sets):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws") as ws:
        for k, v in sets:
            await ws.send(json.dumps({"t": "set", "k": k, "v": v}))
        end = time.monotonic() + 0.5
        while (left := end - time.monotonic()) > 0:
            try:
                await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                break
asyncio.run(main(int(sys.argv[1]), json.loads(sys.argv[2])))
)";

// The daemon belongs to one test, so a setting changed by set() does not carry over to the next.
class VideoDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rtsp_port = reserve_test_port();
        // The ports go in through the environment, so that this daemon does not meet another
        // test's server.
        d = std::make_unique<Daemon>(std::vector<std::string>{},
                                     std::vector<std::string>{"RUZO_RTSP_POORT=" + std::to_string(rtsp_port),
                                                              "RUZO_RTP_POORT=" + std::to_string(reserve_test_ports(4))});
        ASSERT_TRUE(start_daemon(*d));
    }
    void TearDown() override
    {
        // gtest calls TearDown even after a fatal failure in SetUp, when d may still be null.
        // Otherwise the daemon's exit code is part of every test: it must end with 0.
        if (d) {
            EXPECT_EQ(d->stop(), 0) << d->stderr_text();
        }
    }
    std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + path; }
    // sets: a JSON list of [key, value] pairs.
    void set(const std::string& sets)
    {
        std::string out, err;
        // The script gets the port and the list as its two arguments; [["stream_res", "cif"]]
        // becomes one message with k "stream_res" and v "cif". It goes on reading for half a
        // second after the last message, so the daemon has had that time to act when this returns.
        // timeout ends a script that hangs.
        int rc = run_process({"/usr/bin/timeout", "30", PEER_PYTHON, "-c", SET_SCRIPT, std::to_string(d->port), sets},
                             &out, &err);
        ASSERT_EQ(rc, 0) << err;
    }
    std::string ffprobe(const std::string& transport, const std::string& path, const std::string& agent = "",
                        int* rc = nullptr)
    {
        // A stalled stream ends in timeout's own nonzero exit code instead of blocking the test.
        std::vector<std::string> argv = {"timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", transport};
        if (!agent.empty())
            argv.insert(argv.end(), {"-user_agent", agent});
        // The compact writer prints one line per stream, its fields joined by bars, which is the
        // form the expected strings have.
        argv.insert(argv.end(), {"-show_entries", "stream=codec_name,width,height,pix_fmt,sample_rate", "-of",
                                 "compact", url(path)});
        std::string out, err;
        int r = run_process(argv, &out, &err);
        if (rc)
            *rc = r;
        // Error text is joined to the result so that a failed check shows it. The exit code goes
        // to rc alone; without rc, a failure shows by the expected stream line being absent.
        return out + err;
    }
    int rtsp_port = 0;
    std::unique_ptr<Daemon> d;
};

// Matched as parts of ffprobe's output, so the order of the fields matters.
constexpr const char* RAW_D1 = "stream|codec_name=rawvideo|width=720|height=576|pix_fmt=uyvy422";
constexpr const char* JPEG_D1 = "stream|codec_name=mjpeg|width=720|height=576|pix_fmt=yuvj422p";

TEST_F(VideoDaemonTest, FfprobeSeesRawOrJpegByPathAgentAndSetting)
{
    struct Case {
        const char* transport;
        const char* path;
        const char* agent;
        const char* video;
    };
    // With the stream_fmt setting untouched, "/" gives raw video; the /mjpeg path or a VLC user
    // agent turns that into JPEG.
    const Case by_client[] = {
        {"tcp", "/", "", RAW_D1},
        {"udp", "/", "", RAW_D1},
        {"tcp", "/mjpeg", "", JPEG_D1},
        {"udp", "/mjpeg", "", JPEG_D1},
        {"tcp", "/", "VLC/3.0.18 LibVLC/3.0.18", JPEG_D1},
    };
    for (const Case& k : by_client) {
        int rc = -1;
        std::string out = ffprobe(k.transport, k.path, k.agent, &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_TRUE(has(out, k.video)) << k.transport << " " << k.path << " " << k.agent << ": " << out;
        EXPECT_TRUE(has(out, "stream|codec_name=pcm_s16be")) << out;
    }
    // Now the setting alone must bring JPEG, on the same path and without an agent that asks for
    // it.
    ASSERT_NO_FATAL_FAILURE(set(R"([["stream_fmt", "jpeg"]])"));
    for (const char* transport : {"tcp", "udp"}) {
        std::string out = ffprobe(transport, "/");
        EXPECT_TRUE(has(out, JPEG_D1)) << transport << ": " << out;
    }
}

// One decoded picture in planar 4:2:2 with its presentation time.
struct Picture {
    // In ticks of the stream's time base, as showinfo prints it.
    long pts;
    // All of Y, then Cb, then Cr, the last two at half width and full height. At 720x576, Cb
    // starts at byte 414720 and Cr at 622080.
    std::string planes;
};

std::vector<Picture> decode(const std::vector<std::string>& input, const char* pix_fmt, int frames, int w, int h,
                            std::string* log)
{
    TempDir dir;
    // showinfo writes its lines at level info, so a quieter log would leave no times to read.
    std::vector<std::string> argv = {"timeout", "60", "ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-loglevel", "info"};
    argv.insert(argv.end(), input.begin(), input.end());
    // passthrough keeps ffmpeg from repeating or dropping pictures to even out the rate, so the
    // times are those of the stream. log has to be a real string: it receives ffmpeg's messages
    // and is searched below.
    argv.insert(argv.end(), {"-map", "0:v", "-fps_mode", "passthrough", "-frames:v", std::to_string(frames), "-vf", "showinfo", "-f", "rawvideo",
                             "-pix_fmt", pix_fmt, dir.file("yuv")});
    std::string out;
    if (run_process(argv, &out, log) != 0)
        return {};
    // showinfo's lines: "[Parsed_showinfo_0 @ …] n:   3 pts:  10535 pts_time:…"
    std::vector<long> pts;
    for (size_t at = log->find("] n:"); at != std::string::npos; at = log->find("] n:", at + 1)) {
        size_t p = log->find("pts:", at);
        // The time must stand on the same line as its "n:", or that of a later picture would be
        // taken. strtol skips the padding, so "pts:  10535" gives 10535.
        if (p != std::string::npos && p < log->find('\n', at))
            pts.push_back(std::strtol(log->c_str() + p + 4, nullptr, 10));
    }
    std::string bytes = read_file(dir.file("yuv"));
    // 4:2:2 at 8 bits takes two bytes per pixel: 720 * 576 * 2 = 829440.
    size_t size = size_t(w) * size_t(h) * 2;
    std::vector<Picture> got;
    // The n-th time belongs to the n-th picture. The shorter of the two lists sets the end, so a
    // picture cut off halfway is left out and callers see it in the count.
    for (size_t i = 0; i < pts.size() && (i + 1) * size <= bytes.size(); i++)
        got.push_back({pts[i], bytes.substr(i * size, size)});
    return got;
}

// Checks the eight bars of one picture on a row that the moving white line leaves alone.
std::string bars_problem(const Picture& p, int w, int h, int tolerance)
{
    auto at = [&](size_t i) { return int(uint8_t(p.planes[i])); };
    const int bar = w / 8;
    // Offsets of the chroma planes; w / 2 is the length of a chroma row.
    const size_t cb0 = size_t(w) * size_t(h), cr0 = cb0 + size_t(w / 2) * size_t(h);
    int row = -1;
    // Looks for a usable row between 1/8 and 7/8 of the height, 72 to 503 at 576 lines, which also
    // keeps r - 3 and r + 3 inside the picture.
    for (int r = h / 8; r < h * 7 / 8 && row < 0; r++) {
        bool clear = true;
        // Probes the middle of bar 1, column 135 at width 720. Three rows on either side must have
        // its luma of 167 as well, so that the edge of the line does not colour the samples.
        for (int k = r - 3; k <= r + 3; k++)
            clear = clear && std::abs(at(size_t(k) * size_t(w) + size_t(bar + bar / 2)) - BARS[1][0]) < 12;
        if (clear)
            row = r;
    }
    if (row < 0)
        return "no row of bar 1 clear of the white line";
    for (int b = 0; b < 8; b++) {
        // The middle of the bar, away from the blurred edges. For bar 3 at width 720 this is 3 *
        // 90 + 45 = 315, and 157 in the chroma rows.
        size_t x = size_t(b * bar + bar / 2);
        int got[3] = {at(size_t(row) * size_t(w) + x), at(cb0 + size_t(row) * size_t(w / 2) + x / 2),
                      at(cr0 + size_t(row) * size_t(w / 2) + x / 2)};
        for (int c = 0; c < 3; c++)
            if (std::abs(got[c] - BARS[b][c]) > tolerance)
                return "bar " + std::to_string(b) + " component " + std::to_string(c) + " is " +
                       std::to_string(got[c]) + " at row " + std::to_string(row);
    }
    // Empty means that all 24 values fit; callers compare with "" so that a failure prints the
    // text.
    return "";
}

TEST_F(VideoDaemonTest, DecodedPicturesShowTheBarsAtEverySizeWithRisingPts)
{
    struct Size {
        const char* res;
        int w, h;
    };
    struct Variant {
        const char* transport;
        const char* path;
        const char* pix_fmt; // JPEG decodes to full range: keeps the values as coded
        int tolerance;
    };
    const Size sizes[] = {{"d1", 720, 576}, {"cif", 352, 288}, {"qcif", 176, 144}};
    // Raw video may differ by 2 per component, JPEG by 8, as its compression is lossy.
    const Variant variants[] = {{"tcp", "/video", "yuv422p", 2}, {"udp", "/mjpeg/video", "yuvj422p", 8}};
    for (const Size& s : sizes) {
        // set() can fail fatally, but its ASSERT leaves just set() itself; the wrapper ends this
        // test too. The pieces join to [["stream_res", "d1"]].
        ASSERT_NO_FATAL_FAILURE(set(std::string(R"([["stream_res", ")") + s.res + "\"]]"));
        for (const Variant& v : variants) {
            std::string what = std::string(s.res) + " " + v.path, log;
            auto pics = decode({"-rtsp_transport", v.transport, "-i", url(v.path)}, v.pix_fmt, 4, s.w, s.h, &log);
            ASSERT_EQ(pics.size(), 4u) << what << ": " << log;
            for (size_t i = 0; i < pics.size(); i++) {
                EXPECT_EQ(bars_problem(pics[i], s.w, s.h, v.tolerance), "") << what << " picture " << i;
                // The first picture has no predecessor. Equal times fail as well, since each must
                // be later than the one before.
                if (i > 0) {
                    EXPECT_GT(pics[i].pts, pics[i - 1].pts) << what << " picture " << i;
                }
            }
            // decode() splits the bytes by the size it is told, so the size ffmpeg really saw is
            // checked in showinfo's "s:" field.
            EXPECT_TRUE(has(log, "s:" + std::to_string(s.w) + "x" + std::to_string(s.h))) << what;
        }
    }
}

TEST_F(VideoDaemonTest, RenderedVectorscopePlaysWithItsGraticuleCircle)
{
    ASSERT_NO_FATAL_FAILURE(set(R"([["stream_src", "vectorscope"], ["stream_res", "d1"]])"));
    std::string log;
    auto pics = decode({"-rtsp_transport", "tcp", "-i", url("/video")}, "yuv422p", 3, 720, 576, &log);
    ASSERT_EQ(pics.size(), 3u) << log;
    const Picture& p = pics.back();
    // The brightest luma around a point of radius r, at an angle clear of ticks, axes and labels.
    auto around = [&](double deg, double r) {
        // The circle's centre is (360, 276); the sine is subtracted because rows count downwards.
        // 5° at radius 250 gives x 609, y 254. Taking the brightest of 3 by 3 pixels forgives a
        // line drawn one pixel off.
        int cx = int(std::lround(360 + r * std::cos(deg * M_PI / 180))),
            cy = int(std::lround(276 - r * std::sin(deg * M_PI / 180))), best = 0;
        for (int y = cy - 1; y <= cy + 1; y++)
            for (int x = cx - 1; x <= cx + 1; x++)
                best = std::max(best, int(uint8_t(p.planes[size_t(y) * 720 + size_t(x)])));
        return best;
    };
    for (double deg : {5, 25, 55, 65, 115, 155, 205, 245, 295, 335}) {
        // The line must be bright at radius 250 and the picture dark 18 pixels further in and out,
        // which tells a thin circle from a filled disc.
        EXPECT_GT(around(deg, 250), 150) << deg << "°: on the circle";
        EXPECT_LT(around(deg, 232), 60) << deg << "°: inside it";
        EXPECT_LT(around(deg, 268), 60) << deg << "°: outside it";
    }
}

TEST_F(VideoDaemonTest, GstreamerPlaysEveryVideoVariant)
{
    struct Case {
        const char* path;
        const char* protocols;
        const char* agent;
        const char* depay;
    };
    // The depayloader is half of the check: it links just to a stream of its own format, so a raw
    // stream offered to rtpjpegdepay fails.
    const Case cases[] = {
        {"/video", "tcp", "", "rtpvrawdepay"},
        {"/video", "udp", "", "rtpvrawdepay"},
        {"/mjpeg/video", "tcp", "", "rtpjpegdepay"},
        {"/mjpeg/video", "udp", "", "rtpjpegdepay"},
        {"/video", "tcp", "VLC/3.0.18 LibVLC/3.0.18", "rtpjpegdepay"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> argv = {"timeout", "60", "gst-launch-1.0", "-q", "rtspsrc", "location=" + url(k.path),
                                         std::string("protocols=") + k.protocols};
        if (*k.agent)
            argv.push_back(std::string("user-agent=") + k.agent);
        // fakesink ends the stream after ten buffers and gst-launch then exits with 0; too few
        // buffers run into the timeout.
        argv.insert(argv.end(), {"!", k.depay, "!", "fakesink", "num-buffers=10"});
        std::string out, err;
        EXPECT_EQ(run_process(argv, &out, &err), 0) << k.path << " " << k.protocols << " " << k.agent << out << err;
    }
}

TEST_F(VideoDaemonTest, RtspOffAndOnAndMp2ActInTheRunningDaemon)
{
    RtspConn held(rtsp_port);
    // The answer proves that the server has accepted this connection before RTSP is switched off.
    ASSERT_TRUE(has(held.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "CSeq: 1"));
    ASSERT_NO_FATAL_FAILURE(set(R"([["rtsp", false]])"));
    EXPECT_TRUE(held.closed_by_peer(3000)) << "a connected client is closed";
    RtspConn refused(rtsp_port);
    // closed_by_peer() takes an end of stream and a receive error alike, so it does not matter
    // here at what point the server turns the client away.
    EXPECT_TRUE(refused.closed_by_peer(3000)) << "a new one is refused";
    int rc = -1;
    ffprobe("tcp", "/", "", &rc);
    EXPECT_NE(rc, 0);

    // Sent in this order over one connection. The daemon must serve on the same port again without
    // a restart, now with MP2 at 48000 Hz, where PCM below has 32000.
    ASSERT_NO_FATAL_FAILURE(set(R"([["rtsp", true], ["rtsp_audio", "mp2"]])"));
    std::string out = ffprobe("tcp", "/", "", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, RAW_D1)) << out;
    EXPECT_TRUE(has(out, "stream|codec_name=mp2|sample_rate=48000")) << out;

    ASSERT_NO_FATAL_FAILURE(set(R"([["rtsp_audio", "pcm"]])"));
    out = ffprobe("udp", "/audio");
    EXPECT_TRUE(has(out, "stream|codec_name=pcm_s16be|sample_rate=32000")) << out;
}

} // namespace
