// The video packetisers on captured packets: JPEG fragments and their headers, raw lines
// over UDP with and without segmentation offload, interleaved raw pictures against a
// TEARDOWN, and the smoothing of the video timestamps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stream_peers.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A baseline JPEG file image with synthetic tables and scan bytes; only its markers matter.
std::string make_jpeg(int width, int height, uint8_t sampling, int tables, bool bits16, size_t scan_len)
{
    // The segments are appended in the order SOI, tables, frame header, scan header, scan bytes,
    // EOI. JpegPicturesTable reads tables and scan back at positions derived from this layout, so
    // an inserted segment would shift the positions it counts from the front.
    std::string j = "\xFF\xD8";
    // The segment length counts its own two bytes plus an id byte and 64 entries per table: two
    // tables give 2 + 65 * 2 = 132, stored as 00 84.
    int dqt = 2 + 65 * tables;
    j += std::string("\xFF\xDB", 2) + char(dqt >> 8) + char(dqt & 255);
    for (int t = 0; t < tables; t++) {
        // The high nibble of this byte announces the precision and the low nibble the table
        // number. With bits16 the nibble is 1, but 64 single bytes still follow, so the segment
        // length above stays right.
        j += char((bits16 ? 0x10 : 0) | t);
        // Table 0 holds 1 to 64 and table 1 holds 65 to 128, so swapped or repeated tables show up
        // in a comparison.
        for (int i = 0; i < 64; i++)
            j += char(t * 64 + i + 1);
    }
    // The frame header is 17 bytes long (00 11) with 8-bit samples. Just the first component takes
    // the sampling argument; the two chroma components are fixed at 0x11 and refer to table 1.
    j += std::string("\xFF\xC0\x00\x11\x08", 5) + char(height >> 8) + char(height & 255) + char(width >> 8) +
         char(width & 255) + '\x03' + '\x01' + char(sampling) + '\x00' + "\x02\x11\x01\x03\x11\x01";
    // The explicit length of 14 is needed because the scan header contains zero bytes, at which a
    // plain literal would end.
    j += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
    // The remainder is at most 250, so the scan never holds an FF that could pass for a marker.
    // The pattern repeats after 251 bytes, which is no divisor of the fragment sizes, so a
    // fragment from the wrong offset differs.
    for (size_t i = 0; i < scan_len; i++)
        j += char((i * 7) % 251);
    return j + "\xFF\xD9";
}

class RtpVideoTest : public RtspServerTest {
protected:
    // A player of the video over UDP, its RTP going to sink.
    std::unique_ptr<RtspConn> udp_player(UdpSink& sink)
    {
        auto c = std::make_unique<RtspConn>(port);
        describe(*c, "/video");
        play_udp(*c, "/video", {{'v', sink.port()}});
        EXPECT_TRUE(wait_until([] { return rtsp_video_sessions() > 0; }, EVENTUALLY));
        return c;
    }
};

TEST_F(RtpVideoTest, JpegPicturesTable)
{
    // One player lives through the whole table, so the rejected pictures come last and must leave
    // nothing in the sink.
    UdpSink sink;
    auto player = udp_player(sink);
    struct Case {
        const char* what;
        uint8_t sampling;
        int tables;
        bool bits16;
        // The JPEG payload header's type also encodes the sampling: 0 for 4:2:2 and 1 for 4:2:0.
        int type; // -1: no packets
    } cases[] = {
        {"4:2:2", 0x21, 2, false, 0},
        {"4:2:0", 0x22, 2, false, 1},
        {"one table", 0x21, 1, false, -1},
        {"16-bit tables", 0x21, 2, true, -1},
    };
    const size_t scan = 5000;
    for (const Case& k : cases) {
        std::string j = make_jpeg(720, 576, k.sampling, k.tables, k.bits16, scan);
        rtp_send_jpeg(reinterpret_cast<const uint8_t*>(j.data()), j.size(), 720, 576, 1, 3600);
        auto pkts = sink.recv_many(4, 500);
        if (k.type < 0) {
            EXPECT_TRUE(pkts.empty()) << k.what;
            continue;
        }
        ASSERT_EQ(pkts.size(), 4u) << k.what;
        // The first packet is 12 bytes RTP header, 8 JPEG header, 4 table header and 128 table
        // bytes, leaving 1268 of 1420 for the scan. Two packets of 1400 scan bytes follow, and the
        // last holds 5000 - 1268 - 2800 = 932, so it is 952 bytes long.
        const size_t sizes[] = {20 + 132 + 1268, 1420, 1420, 20 + scan - 1268 - 2 * 1400};
        size_t offset = 0;
        for (size_t i = 0; i < 4; i++) {
            const std::string& p = pkts[i];
            ASSERT_EQ(p.size(), sizes[i]) << k.what << " packet " << i;
            // Payload type 26 is 0x1A; the marker bit 0x80 makes it 0x9A.
            EXPECT_EQ(uint8_t(p[1]), i == 3 ? 0x9A : 0x1A) << "marker on the last fragment only";
            EXPECT_EQ(p.substr(8, 4), "ORB1");
            EXPECT_EQ(be32_at(p, 4), be32_at(pkts[0], 4)) << "one timestamp per picture";
            if (i > 0) {
                // The cast to 16 bits keeps the difference 1 when the sequence number wraps from
                // 65535 to 0.
                EXPECT_EQ(uint16_t(be16_at(p, 2) - be16_at(pkts[i - 1], 2)), 1);
            }
            // The mask drops the type-specific byte and leaves the 24-bit fragment offset: 0,
            // 1268, 2668 and 4068 here.
            EXPECT_EQ(be32_at(p, 12) & 0xFFFFFF, offset);
            EXPECT_EQ(uint8_t(p[16]), k.type) << k.what;
            // A Q of 255 says that the tables travel in the stream itself, so the first fragment
            // must carry them.
            EXPECT_EQ(uint8_t(p[17]), 255);
            // Width and height are sent in units of 8 pixels: 720 / 8 = 90 and 576 / 8 = 72.
            EXPECT_EQ(uint8_t(p[18]), 90);
            EXPECT_EQ(uint8_t(p[19]), 72);
            size_t data = 20;
            if (i == 0) {
                // The table header has a zero byte, precision 0 for 8-bit entries and the length
                // 0x0080 = 128.
                EXPECT_EQ(p.substr(20, 4), std::string("\0\0\0\x80", 4));
                // Table 0 starts at 7, after the start marker (2), the table marker (2), the
                // length (2) and its id (1). Table 1 starts at 7 + 64 + 1 = 72, past its own id;
                // the ids are not sent.
                EXPECT_EQ(p.substr(24, 128), j.substr(7, 64) + j.substr(72, 64)) << "both tables as stored";
                data = 152;
            }
            // The scan starts scan + 2 bytes before the end of the file image, the 2 being the end
            // marker.
            EXPECT_EQ(p.substr(data), j.substr(j.size() - 2 - scan + offset, p.size() - data));
            offset += p.size() - data;
        }
        EXPECT_EQ(offset, scan) << "the scan without FF D9";
    }
}

std::vector<uint8_t> plane(size_t n, int mul)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * size_t(mul) / 7);
    return v;
}

class RtpRawTest : public RtpVideoTest {
protected:
    void SetUp() override
    {
        RtpVideoTest::SetUp();
        // The raw format is set before a test connects its player, because the description the
        // player gets depends on it.
        rtsp_set_format_for_test(true, 720, 576);
    }
    void send_picture(int w = 720, int h = 576, uint32_t frame = 1)
    {
        // The picture must not be larger than 720x576, since the planes are allocated for that
        // size. The chroma planes have half the width and the full height (4:2:2). 3600 ticks of
        // 90 kHz are one picture at 25 a second.
        rtp_send_raw(y.data(), cb.data(), cr.data(), w, h, frame, 3600);
    }
    std::vector<uint8_t> y = plane(720 * 576, 3), cb = plane(360 * 576, 5), cr = plane(360 * 576, 11);
};

TEST_F(RtpRawTest, PictureIsOneLinePerPacketWithAndWithoutOffload)
{
    UdpSink sink, rtcp("127.0.0.1", sink.port() + 1);
    auto player = udp_player(sink);
    for (bool refused : {false, true}) {
        LogCapture log;
        rtp_gso_fault_for_test(refused);
        for (uint32_t picture = 0; picture < 2; picture++) {
            send_picture(720, 576, picture + 1);
            auto pkts = sink.recv_many(576, 1000);
            ASSERT_EQ(pkts.size(), 576u) << "offload refused " << refused;
            for (size_t k = 0; k < 576; k++) {
                const std::string& p = pkts[k];
                ASSERT_EQ(p.size(), 1460u);
                EXPECT_EQ(uint8_t(p[1]), k == 575 ? 0xE0 : 0x60);
                EXPECT_EQ(be16_at(p, 14), 1440);
                EXPECT_EQ(be16_at(p, 16), k) << "field 0, line number";
                EXPECT_EQ(be16_at(p, 18), 0);
                if (k > 0) {
                    EXPECT_EQ(uint16_t(be16_at(p, 2) - be16_at(pkts[k - 1], 2)), 1);
                }
            }
            const std::string& line = pkts[100];
            for (size_t i : {size_t(0), size_t(5), size_t(17), size_t(359)}) {
                std::string want = {char(cb[100 * 360 + i]), char(y[100 * 720 + 2 * i]), char(cr[100 * 360 + i]),
                                    char(y[100 * 720 + 2 * i + 1])};
                EXPECT_EQ(line.substr(20 + 4 * i, 4), want) << "pair " << i;
            }
        }
        int warnings = 0;
        for (const std::string& l : log.lines())
            warnings += has(l, "rtsp: geen UDP-GSO (") && has(l, "), losse pakketten");
        EXPECT_EQ(warnings, refused ? 1 : 0);
    }
    // The sender reports count the lines sent to this client.
    bool counted = wait_until(
        [&] {
            auto sr = rtcp.recv_one(100);
            return sr && sr->size() > 28 && be32_at(*sr, 20) == 4 * 576 && be32_at(*sr, 24) == 4 * 576 * (2 * 720 + 8);
        },
        5s);
    EXPECT_TRUE(counted);
}

// A player at its default receive buffer (about 200 kB) must not get a whole 841 kB picture
// at once: the bursts, at most 64 KiB, span at least a quarter of the picture period, for
// every UDP player alike.
TEST_F(RtpRawTest, UdpPicturesArePacedInBurstsOfAtMost64KiB)
{
    UdpSink a, b;
    a.stamp_arrivals();
    b.stamp_arrivals();
    auto player_a = udp_player(a);
    auto player_b = udp_player(b);
    ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 2; }, EVENTUALLY));
    for (int ticks : {3600, 1800}) {
        SCOPED_TRACE(std::to_string(ticks) + " ticks a picture");
        rtp_send_raw(y.data(), cb.data(), cr.data(), 720, 576, 1, ticks);
        for (UdpSink* sink : {&a, &b}) {
            auto pkts = sink->recv_stamped(576, 1000);
            ASSERT_EQ(pkts.size(), 576u);
            ASSERT_GE(pkts.front().second, 0) << "no arrival time";
            const int64_t period_ns = int64_t(ticks) * 100000 / 9;
            EXPECT_GE(pkts.back().second - pkts.front().second, period_ns / 4);
            // Packets closer than 0.2 ms belong to one burst.
            size_t burst = 0, largest = 0;
            for (size_t k = 0; k < pkts.size(); k++) {
                if (k > 0 && pkts[k].second - pkts[k - 1].second >= 200000)
                    burst = 0;
                burst += pkts[k].first.size();
                largest = std::max(largest, burst);
            }
            EXPECT_LE(largest, 65536u);
        }
    }
}

TEST_F(RtpRawTest, RawClientIsClosedWhenThePictureSizeChanges)
{
    UdpSink sink;
    auto player = udp_player(sink);
    std::vector<uint8_t> small(352 * 288 * 2);
    rtp_send_raw(small.data(), small.data(), small.data(), 352, 288, 1, 3600);
    EXPECT_TRUE(player->closed_by_peer(30000));
    EXPECT_FALSE(sink.recv_one(200)) << "no line of the other size was sent";
}

// A JPEG picture closes a raw client; a raw picture leaves a client that asked for JPEG out
// (it turns the stream to JPEG at the next settings tick).
TEST_F(RtpRawTest, PictureOfTheOtherVariantReachesOnlyItsOwnClients)
{
    std::string jpeg = make_jpeg(720, 576, 0x21, 2, false, 5000);
    struct Case {
        bool raw_picture;
        size_t packets; // what the client of the picture's own variant receives
    } cases[] = {{false, 4}, {true, 576}};
    for (const Case& k : cases) {
        ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 0; }, EVENTUALLY)) << "the previous case's players left";
        UdpSink raw_sink, jpeg_sink;
        RtspConn raw(port), mjpeg(port);
        describe(raw, "");
        play_udp(raw, "", {{'v', raw_sink.port()}});
        describe(mjpeg, "/mjpeg");
        play_udp(mjpeg, "/mjpeg", {{'v', jpeg_sink.port()}});
        ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 2; }, EVENTUALLY));
        if (k.raw_picture)
            send_picture();
        else
            rtp_send_jpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), 720, 576, 1, 3600);
        UdpSink& own = k.raw_picture ? raw_sink : jpeg_sink;
        UdpSink& other = k.raw_picture ? jpeg_sink : raw_sink;
        EXPECT_EQ(own.recv_many(k.packets, 1000).size(), k.packets) << "raw picture " << k.raw_picture;
        EXPECT_EQ((k.raw_picture ? mjpeg : raw).closed_by_peer(k.raw_picture ? 500 : 2000), !k.raw_picture)
            << "raw picture " << k.raw_picture;
        EXPECT_FALSE(other.recv_one(200)) << "raw picture " << k.raw_picture;
        EXPECT_TRUE(has((k.raw_picture ? raw : mjpeg).request("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"), "CSeq: 9"))
            << "the client of the picture's variant stays";
    }
}

// A JPEG client turns the stream to JPEG only at the next settings tick: a raw picture
// already on its way must not throw the new client out.
TEST_F(RtpRawTest, JpegClientIsLeftOutOfARawPictureNotClosed)
{
    // Both ways of asking for JPEG are tried: an empty agent with /mjpeg in the path, and a VLC
    // agent on the plain path.
    for (const char* agent : {"", "User-Agent: VLC/3.0.18 LibVLC/3.0.18\r\n"}) {
        UdpSink sink;
        RtspConn c(port);
        EXPECT_TRUE(has(describe(c, std::string(*agent ? "" : "/mjpeg") + "/video", agent), "JPEG/90000"));
        // The path here has no /mjpeg, so in the first round the choice for JPEG has to come from
        // the DESCRIBE.
        play_udp(c, "/video", {{'v', sink.port()}});
        send_picture();
        EXPECT_FALSE(c.closed_by_peer(1000)) << agent;
        EXPECT_FALSE(sink.recv_one(200)) << "no raw line to a JPEG client";
        std::string j = make_jpeg(720, 576, 0x21, 2, false, 3000);
        rtp_send_jpeg(reinterpret_cast<const uint8_t*>(j.data()), j.size(), 720, 576, 2, 3600);
        auto first = sink.recv_one();
        ASSERT_TRUE(first) << agent;
        // The mask removes the marker bit, so this holds whether or not the fragment is the last.
        EXPECT_EQ(uint8_t((*first)[1]) & 0x7F, 26) << "JPEG payload";
    }
}

TEST_F(RtpRawTest, TeardownDuringInterleavedPictureLeaksNothingToTheNextConnection)
{
    std::atomic<bool> stop{false};
    // Pictures keep coming from this thread so that a TEARDOWN can fall in the middle of one.
    // While it runs the test uses EXPECT and not ASSERT: an early return would destroy a joinable
    // thread and end the process.
    std::thread pictures([&] {
        for (uint32_t f = 1; !stop.load(); f++)
            send_picture(720, 576, f);
    });
    for (int round = 0; round < 5; round++) {
        auto a = std::make_unique<RtspConn>(port);
        describe(*a, "");
        a->request("SETUP " + url("/v") + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
        // PLAY and TEARDOWN are sent without waiting for a reply, because picture data may already
        // be mixed into the stream.
        a->send_text("PLAY " + url("") + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
        std::this_thread::sleep_for(100ms);
        a->send_text("TEARDOWN " + url("") + " RTSP/1.0\r\nCSeq: 4\r\n\r\n");
        a.reset();
        // The new connection follows at once, while the server may still be busy with the old one.
        // Bytes of the unfinished picture must not end up here.
        RtspConn b(port);
        b.send_text("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n");
        std::string got = b.read_some(500);
        // rfind with position 0 tests whether the text starts with the reply, so stray bytes in
        // front of it fail too.
        EXPECT_EQ(got.rfind("RTSP/1.0 200 OK\r\nCSeq: 9\r\n", 0), 0u) << "round " << round;
        // A dollar sign opens an interleaved frame and does not occur in an OPTIONS reply.
        EXPECT_EQ(got.find('$'), std::string::npos) << "round " << round << ": " << got.size() << " bytes";
    }
    stop.store(true);
    pictures.join();
}

// The interleaved frames of one channel on a connection, "$", channel, 16-bit length and
// the packet, until count came or nothing more does; frames of other channels are passed over.
std::vector<std::string> interleaved_frames(RtspConn& c, int channel, size_t count)
{
    std::vector<std::string> out;
    std::string in;
    size_t at = 0;
    while (out.size() < count) {
        std::string more = c.read_some(1000);
        if (more.empty())
            break;
        in += more;
        while (in.size() - at >= 4) {
            EXPECT_EQ(in[at], '$') << "frame " << out.size();
            if (in[at] != '$')
                return out;
            size_t len = be16_at(in, at + 2);
            if (in.size() - at < 4 + len)
                break;
            if (uint8_t(in[at + 1]) == channel)
                out.push_back(in.substr(at + 4, len));
            at += 4 + len;
        }
    }
    return out;
}

// Over TCP each packet goes whole in a frame of the channel the player chose, the same
// bytes a player over UDP gets of the same picture: raw lines, and JPEG fragments of a
// picture larger than one send.
TEST_F(RtpRawTest, InterleavedFramesCarryTheDatagramsOfTheSamePicture)
{
    const std::string jpeg = make_jpeg(720, 576, 0x21, 2, false, 100000);
    struct Case {
        const char* path;
        bool raw;
        size_t packets;
    } cases[] = {{"", true, 576}, {"/mjpeg", false, 1 + (100000 - 1268 + 1399) / 1400}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.raw ? "raw" : "JPEG");
        ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 0; }, EVENTUALLY)) << "the previous case's players left";
        UdpSink sink;
        RtspConn udp(port), tcp(port);
        describe(udp, k.path);
        play_udp(udp, k.path, {{'v', sink.port()}});
        describe(tcp, k.path);
        EXPECT_TRUE(has(tcp.request("SETUP " + url(k.path) +
                                    "/v RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=4-5\r\n\r\n"),
                        "200 OK"));
        EXPECT_TRUE(has(tcp.request("PLAY " + url(k.path) + " RTSP/1.0\r\nCSeq: 3\r\n\r\n"), "200 OK"));
        ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 2; }, EVENTUALLY));
        if (k.raw)
            send_picture();
        else
            rtp_send_jpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), 720, 576, 1, 3600);
        const std::vector<std::string> datagrams = sink.recv_many(k.packets, 1000);
        ASSERT_EQ(datagrams.size(), k.packets);
        const std::vector<std::string> frames = interleaved_frames(tcp, 4, k.packets);
        ASSERT_EQ(frames.size(), k.packets);
        for (size_t i = 0; i < k.packets; i++)
            ASSERT_EQ(frames[i], datagrams[i]) << "packet " << i;
    }
}

TEST(RtpTimestampTest, SmoothingTowardsTheFrameNumberTable)
{
    struct Case {
        int frames;         // frame number step
        int64_t ticks;      // 90 kHz clock step
        int64_t want_delta; // timestamp step
    } cases[] = {
        {1, 3650, 3603},             // 50 ticks late: 1/16 of it
        {1, 3550, 3597},             // 50 early: truncated toward zero
        {2, 7200, 7200},             // on time
        {26, 26 * 3600 + 50, 26 * 3600 + 50}, // too many frames: the clock
        {1, 3600 + 9001, 3600 + 9001},        // too far from the prediction: the clock
        {1, 3600 - 9000, 3600 - 562},       // just within 100 ms: -9000 / 16 = -562
    };
    for (const Case& c : cases) {
        rtp_reset_for_test();
        // A tick lasts 100/9 µs, so this rounds up. Tick 1 becomes 12 µs, which converts back to
        // 1; rounded down, 11 µs would convert back to 0.
        auto us = [](int64_t ticks) { return (ticks * 100 + 8) / 9; }; // the first µs of that tick
        const int64_t t0 = 90000000;
        // After the reset there is no earlier picture to predict from, so this call sets the
        // starting point for the second one.
        uint32_t a = video_rtp_timestamp(10, 3600, us(t0));
        uint32_t b = video_rtp_timestamp(uint32_t(10 + c.frames), 3600, us(t0 + c.ticks));
        // Going through 32 bits with a sign keeps the step right even if the timestamp wraps
        // between the two calls.
        EXPECT_EQ(int64_t(int32_t(b - a)), c.want_delta) << c.frames << " frames, " << c.ticks << " ticks";
        EXPECT_EQ(rtp_counters().video_ts, b);
    }
    // The made-up clock must not serve as the previous picture of a later test.
    rtp_reset_for_test();
}

TEST(RtpTimestampTest, PicturesOfABurstNeverStepBack)
{
    // Six pictures handed over at one instant after a stall: the smoothing runs ahead of the
    // clock until the prediction is more than 100 ms away; then the next one is one tick on,
    // never back at the clock, and later pictures at the clock's pace close the gap.
    rtp_reset_for_test();
    const int64_t t0_us = 1000000000;
    uint32_t last = video_rtp_timestamp(10, 3600, t0_us);
    for (uint32_t f = 11; f <= 16; f++) {
        uint32_t ts = video_rtp_timestamp(f, 3600, t0_us);
        EXPECT_GT(int32_t(ts - last), 0) << "frame " << f;
        last = ts;
    }
    const uint32_t ahead = last - uint32_t(t0_us * 9 / 100);
    uint32_t next = 0;
    for (uint32_t f = 17; f <= 40; f++) {
        next = video_rtp_timestamp(f, 3600, t0_us + int64_t(f - 16) * 40000);
        EXPECT_GT(int32_t(next - last), 0) << "frame " << f;
        last = next;
    }
    EXPECT_LT(next - uint32_t((t0_us + 24 * 40000) * 9 / 100), ahead);
    rtp_reset_for_test();
}

} // namespace
