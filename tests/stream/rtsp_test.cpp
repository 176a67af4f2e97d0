// The RTSP server over loopback sockets: the methods and their replies, framing, the
// client table's limits, and real players (ffprobe, ffmpeg, GStreamer) for the sound.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "stream/rtsp_clients.h"
#include "stream_peers.h"

namespace {

using namespace std::chrono_literals;

// Checks RTSP replies as text and RTP packets byte by byte. One group of tests talks to a server
// inside the test process, so it can also read counters, set the clock and feed samples by hand. A
// second group starts the whole daemon and lets external players connect to it, and two plain
// tests call a pure function with fixed input. A server test typically sends SETUP and then PLAY
// on one connection, waits until the viewer count has changed, and then looks at the packets. That
// wait matters, because PLAY is answered before the client is counted.
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(RtspServerTest, RequestsAndTheirRepliesTable)
{
    const std::string u = url("");
    // The server's UDP source ports follow from this base: the audio SETUP below must answer with
    // base + 2 and base + 3.
    const int base = rtp_base;
    // Channel numbers and ports are tested at their edges. 255-256 is refused because a channel is
    // one byte in the interleaved frame; client_port=65535 leaves no port above it for RTCP;
    // 99999999999 does not fit in 32 bits. A request without a CSeq is answered with CSeq: 0, and
    // method names are case sensitive while header names are not.
    struct Case {
        std::string request;
        // Substrings that the reply must contain and must not contain. An entry that runs to the
        // blank line also pins that no other header comes in between, as with the 455 reply to
        // PLAY.
        std::vector<std::string> present, absent;
    } cases[] = {
        {"OPTIONS * RTSP/1.0\r\n\r\n",
         {"RTSP/1.0 200 OK\r\nCSeq: 0\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n"}, {}},
        {"DESCRIBE " + u + "/audio/ RTSP/1.0\r\nCSeq: 7\r\n\r\n",
         {"CSeq: 7\r\n", "Content-Base: " + u + "/audio/\r\n", "Content-Type: application/sdp\r\n",
          "o=- 1 1 IN IP4 127.0.0.1\r\n", "m=audio 0 RTP/AVP 97\r\na=control:a\r\na=rtpmap:97 L16/32000/2\r\na=ptime:4\r\n"},
         {"m=video"}},
        {"DESCRIBE " + u + "/video RTSP/1.0\r\nCSeq: 2\r\n\r\n", {"m=video 0 RTP/AVP 26\r\n"}, {"m=audio"}},
        {"DESCRIBE " + u + "/mjpeg RTSP/1.0\r\nCSeq: 2\r\n\r\n",
         {"a=rtpmap:26 JPEG/90000\r\n", "m=audio 0 RTP/AVP 97"}, {}},
        {"SETUP " + u + "/x RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP\r\n\r\n", {"RTSP/1.0 404 Not Found\r\n"}, {}},
        {"SETUP " + u + "/v RTSP/1.0\r\nCSeq: 3\r\n\r\n", {"RTSP/1.0 461 Unsupported Transport\r\n"}, {}},
        {"SETUP " + u + "/v RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast\r\n\r\n", {"461"}, {}},
        {"SETUP " + u + "/v RTSP/1.0\r\nCSeq: 3\r\ntransport:  RTP/AVP/TCP;unicast\r\n\r\n",
         {"200 OK", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: "}, {}},
        {"SETUP " + u + "/a RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n", {"interleaved=2-3\r\n"}, {}},
        {"SETUP " + u + "/a RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=6-7\r\n\r\n", {"interleaved=6-7\r\n"}, {}},
        {"SETUP " + u + "/a RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=255-256\r\n\r\n", {"461"}, {}},
        {"SETUP " + u + "/a RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=6000-6001\r\n\r\n",
         {"Transport: RTP/AVP;unicast;client_port=6000-6001;server_port=" + std::to_string(base + 2) + "-" +
          std::to_string(base + 3) + "\r\n"},
         {}},
        {"SETUP " + u + "/v RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=0-1\r\n\r\n", {"461"}, {}},
        {"SETUP " + u + "/v RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=65535\r\n\r\n", {"461"}, {}},
        {"SETUP " + u + "/v RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=99999999999\r\n\r\n", {"461"}, {}},
        {"PLAY " + u + "/ RTSP/1.0\r\nCSeq: 4\r\n\r\n", {"RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 4\r\n\r\n"},
         {"Session", "RTP-Info"}},
        {"GET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 5\r\n\r\n", {"200 OK\r\nCSeq: 5\r\nSession: "}, {}},
        {"PAUSE " + u + " RTSP/1.0\r\nCSeq: 5\r\n\r\n", {"200 OK"}, {}},
        {"options * RTSP/1.0\r\nCSeq: 6\r\n\r\n", {"RTSP/1.0 400 Bad Request\r\nCSeq: 6\r\n"}, {}},
    };
    for (const Case& c : cases) {
        // A new connection for each row, so no row inherits a SETUP from the one before. That is
        // why audio gets channels 2-3 here without video being set up, and why PLAY finds nothing
        // to play.
        RtspConn conn(port);
        ASSERT_TRUE(conn.connected());
        std::string r = conn.request(c.request);
        for (const std::string& p : c.present)
            EXPECT_TRUE(has(r, p)) << c.request << "\n--- reply ---\n" << r << "\n--- wanted ---\n" << p;
        for (const std::string& a : c.absent)
            EXPECT_FALSE(has(r, a)) << c.request << "\n" << r;
    }
}

TEST_F(RtspServerTest, SessionIdIsEightHexDigitsAndPlayAfterSetupCountsAViewer)
{
    RtspConn c(port);
    c.request("SETUP " + url("/a") + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n");
    std::string r = c.request("PLAY " + url("") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    size_t at = r.find("Session: ");
    ASSERT_NE(at, std::string::npos) << r;
    // "Session: " is 9 characters, and the 10 taken after it are 8 digits and the line end. The
    // first character that is not an upper-case hex digit must therefore be the carriage return at
    // index 8.
    std::string id = r.substr(at + 9, 10);
    EXPECT_EQ(id.substr(8), "\r\n") << r;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), 8u) << r;
    // The client set up sound alone and still counts here, so this number covers viewers without a
    // picture too.
    EXPECT_TRUE(wait_until([] { return rtsp_video_sessions() == 1; }, EVENTUALLY));
}

TEST_F(RtspServerTest, PlayNamesBothStreamsInRtpInfo)
{
    RtspConn c(port);
    c.request("SETUP " + url("/v") + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n");
    c.request("SETUP " + url("/a") + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP\r\n\r\n");
    // PLAY names the audio URL with a trailing slash, yet the reply must list both streams: it
    // starts everything this connection has set up, with video first.
    std::string r = c.request("PLAY " + url("/a/") + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    size_t info = r.find("RTP-Info: url=" + url("/v;seq="));
    ASSERT_NE(info, std::string::npos) << r;
    // Cut at the line end, so that the audio URL has to be in the same RTP-Info header and not
    // somewhere later in the reply.
    std::string line = r.substr(info, r.find("\r\n", info) - info);
    size_t audio = line.find(",url=" + url("/a;seq="));
    ASSERT_NE(audio, std::string::npos) << r;
    EXPECT_NE(line.find(";rtptime="), std::string::npos);
    // Searching from the audio URL onwards demands an rtptime that belongs to the audio entry.
    EXPECT_NE(line.find(";rtptime=", audio), std::string::npos);
}

TEST_F(RtspServerTest, SplitPipelinedAndDollarFramesAreFramedByTheirOwnLength)
{
    RtspConn c(port);
    // The cut falls inside the header name CSeq, so the server has to keep the first part and join
    // the second to it before parsing.
    c.send_text("OPTIONS * RTSP/1.0\r\nCS");
    EXPECT_EQ(c.read_some(300), "") << "no reply before the blank line";
    c.send_text("eq: 5\r\n\r\n");
    EXPECT_TRUE(has(c.reply(), "CSeq: 5\r\n"));

    // An RTCP receiver report between requests, a request with a Content-Length that is
    // not honoured, and a second request in the same segment.
    c.send_text(std::string("$\x01\x00\x04" "abcd", 8) + "OPTIONS * RTSP/1.0\r\nCSeq: 6\r\nContent-Length: 5\r\n\r\n" +
                "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    // The frame is 4 header bytes and a length of 4, so 8 bytes must be skipped before OPTIONS
    // begins. Were Content-Length: 5 honoured, "OPTIO" would be taken off the second request. The
    // two replies are read in the order written, since the declarators are evaluated from left to
    // right.
    std::string first = c.reply(), second = c.reply();
    EXPECT_TRUE(has(first, "CSeq: 6\r\n")) << first;
    EXPECT_TRUE(has(second, "CSeq: 7\r\n")) << second;

    // A request that cannot end within the buffer, and a frame that can never fit.
    RtspConn big(port);
    big.send_text("OPTIONS * RTSP/1.0\r\nX: " + std::string(4100, 'a'));
    EXPECT_TRUE(big.closed_by_peer());
    RtspConn frame(port);
    // Just the four header bytes are sent, announcing 0xffff = 65535 bytes of payload. The close
    // must therefore follow from the length field, without waiting for data.
    frame.send_text(std::string("$\x00\xff\xff", 4));
    EXPECT_TRUE(frame.closed_by_peer());
}

TEST_F(RtspServerTest, FifthConnectionIsClosedAndTheFourGoOn)
{
    std::vector<std::unique_ptr<RtspConn>> four;
    // Four different source addresses, because one peer may hold no more than two slots. With a
    // single address the third connection would be refused for that reason and the size of the
    // table would not be tested.
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        four.push_back(std::make_unique<RtspConn>(RtspConn::Adopt{loopback_connect(port, from)}));
        // Waiting for the reply proves that this connection has its slot before the next one is
        // opened.
        EXPECT_TRUE(has(four.back()->request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "200 OK")) << from;
    }
    // Again a new address, so the refusal can come from the full table alone.
    RtspConn fifth(RtspConn::Adopt{loopback_connect(port, "127.0.0.5")});
    ASSERT_TRUE(fifth.connected()) << "the kernel accepts it";
    fifth.send_text("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_TRUE(fifth.closed_by_peer());
    for (auto& c : four)
        EXPECT_TRUE(has(c->request("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"), "CSeq: 2"));
}

TEST_F(RtspServerTest, SwitchedOffClosesEveryClientAndRefusesUntilSwitchedOn)
{
    RtspConn c(port);
    c.request("SETUP " + url("/v") + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n");
    c.request("PLAY " + url("") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // The count must have reached one first; otherwise the zero expected after switching off could
    // be the zero from before PLAY.
    ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 1; }, EVENTUALLY));
    rtsp_set_enabled(false);
    EXPECT_TRUE(c.closed_by_peer(30000));
    EXPECT_TRUE(wait_until([] { return rtsp_video_sessions() == 0; }, EVENTUALLY));
    // While switched off, the server still lets the connection be made and then closes it, so the
    // test expects a close and not a failed connect.
    RtspConn refused(port);
    EXPECT_TRUE(refused.closed_by_peer());
    rtsp_set_enabled(true);
    RtspConn again(port);
    EXPECT_TRUE(has(again.request("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"), "CSeq: 9"));
}

TEST_F(RtspServerTest, JpegClientForcesJpegWhileConnected)
{
    // A fixed picture format, because the raw SDP line below spells out width and height.
    rtsp_set_format_for_test(true, 720, 576);
    // The same path gives raw video or JPEG depending on the User-Agent, while /mjpeg gives JPEG
    // without one.
    struct Case {
        std::string path, agent, media;
        bool forced;
    } cases[] = {
        {"", "", "a=rtpmap:96 raw/90000\r\na=fmtp:96 sampling=YCbCr-4:2:2; width=720; height=576; depth=8; "
                 "colorimetry=BT601-5; exactframerate=25\r\n",
         false},
        {"", "User-Agent: LibVLC/3.0\r\n", "a=rtpmap:26 JPEG/90000", true},
        {"/mjpeg", "", "a=rtpmap:26 JPEG/90000", true},
    };
    for (const Case& k : cases) {
        auto c = std::make_unique<RtspConn>(port);
        std::string r = describe(*c, k.path, k.agent);
        EXPECT_TRUE(has(r, k.media)) << r;
        // Read directly after DESCRIBE, with no SETUP or PLAY: asking for the description is
        // enough to force JPEG.
        EXPECT_EQ(rtsp_jpeg_forced(), k.forced) << k.path << k.agent;
        // Closing the connection must lift the forcing. Waiting for that also gives the next row a
        // clean start, since the flag is shared by the whole server.
        c.reset();
        EXPECT_TRUE(wait_until([] { return !rtsp_jpeg_forced(); }, EVENTUALLY));
    }
}

TEST_F(RtspServerTest, FiftyPicturesASecondAreDescribedAsFifty)
{
    rtsp_set_format_for_test(true, 720, 576);
    // The rate in the SDP follows this setting; the raw description in the test above has
    // exactframerate=25.
    cfg_set_num("prev_fps", 50);
    RtspConn c(port);
    EXPECT_TRUE(has(describe(c, ""), "exactframerate=50\r\n"));
}

TEST_F(RtspServerTest, L16PacketsAndSenderReportsReachTheClientPorts)
{
    // Starts the source of the sound; the tests that do without it feed the samples themselves.
    ASSERT_EQ(vban_start(), 0);
    // Sender reports go to the port after the RTP port, so the second sink needs exactly that
    // number. Another program may hold it, hence the check that it was bound.
    UdpSink rtp, rtcp("127.0.0.1", rtp.port() + 1);
    ASSERT_TRUE(rtcp.bound());
    RtspConn c(port);
    describe(c, "/audio");
    play_udp(c, "/audio", {{'a', rtp.port()}});
    auto pkts = rtp.recv_many(20);
    ASSERT_EQ(pkts.size(), 20u);
    for (size_t i = 0; i < pkts.size(); i++) {
        // 12 bytes of RTP header and 128 stereo samples of 4 bytes: 12 + 512 = 524.
        ASSERT_EQ(pkts[i].size(), 524u);
        // 0x80 is RTP version 2 without extras; 0x61 is payload type 97 with the marker bit clear,
        // the number announced in the SDP.
        EXPECT_EQ(pkts[i].substr(0, 2), "\x80\x61");
        EXPECT_EQ(pkts[i].substr(8, 4), "ORB2");
        if (i > 0) {
            // The cast keeps the difference in 16 bits, so a step from 65535 to 0 also counts as
            // 1.
            EXPECT_EQ(uint16_t(be16_at(pkts[i], 2) - be16_at(pkts[i - 1], 2)), 1);
            // The timestamp counts samples: 128 at 32 kHz is 4 ms, which matches a=ptime:4.
            EXPECT_EQ(be32_at(pkts[i], 4) - be32_at(pkts[i - 1], 4), 128u);
        }
    }
    // A compound packet: the report with the payload octets, then the CNAME.
    auto sr = rtcp.recv_one(4000);
    ASSERT_TRUE(sr);
    const std::string cname = "ruzo@127.0.0.1";
    // 8 bytes of header and source, 2 for the item's type and length, the name, and at least one
    // zero as terminator, rounded up to a multiple of 4. With the 14 characters here that is 25,
    // so 28 bytes.
    const size_t sdes_len = (8 + 2 + cname.size() + 1 + 3) / 4 * 4;
    ASSERT_EQ(sr->size(), 28 + sdes_len);
    // Packet type 0xc8 is a sender report. Its length field counts 32-bit words minus one, so 6
    // stands for the 28 bytes before the CNAME part.
    EXPECT_EQ(sr->substr(0, 8), std::string("\x80\xc8\x00\x06ORB2", 8));
    // Bytes 20 to 23 hold the packet count and 24 to 27 the octet count. The 12 header bytes of a
    // packet are not counted as octets.
    EXPECT_EQ(be32_at(*sr, 24), be32_at(*sr, 20) * 512u) << "octets: 512 payload bytes per packet";
    EXPECT_EQ(sr->substr(28, 2), "\x81\xca");
    EXPECT_EQ(be16_at(*sr, 30), sdes_len / 4 - 1);
    EXPECT_EQ(sr->substr(32, 4), "ORB2");
    EXPECT_EQ(sr->substr(36, 2 + cname.size()), std::string("\x01") + char(cname.size()) + cname);
    // What follows the name must be zeros up to the end: 28 - 10 - 14 = 4 bytes here, the
    // terminator and the padding.
    EXPECT_EQ(sr->substr(38 + cname.size()), std::string(sdes_len - 10 - cname.size(), '\0'));
}

// The video source port is taken by another program when the server starts.
class RtspWithoutVideoPortTest : public FakeBoardTest {
protected:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        port = reserve_test_port();
        // Holds the first of four reserved ports on all addresses before the server starts. The
        // audio port, two higher, stays free.
        taken = std::make_unique<UdpSink>("0.0.0.0", reserve_test_ports(4));
        ASSERT_TRUE(taken->bound());
        // The start must succeed although the video port is taken; just the streams that need that
        // port are refused later.
        ASSERT_EQ(rtsp_start(port, taken->port()), 0);
    }
    std::string setup(RtspConn& c, char stream, const char* transport)
    {
        return c.request("SETUP rtsp://127.0.0.1:" + std::to_string(port) + "/" + stream +
                         " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n");
    }
    // A member, so it exists before SetUp runs and catches what rtsp_start logs there.
    LogCapture log;
    std::unique_ptr<UdpSink> taken;
    int port = 0;
};

TEST_F(RtspWithoutVideoPortTest, UdpVideoIsRefusedAndLoggedWhileTcpAndUdpAudioWork)
{
    EXPECT_TRUE(log.contains("rtsp: UDP-bronpoort " + std::to_string(taken->port()) +
                             " niet te gebruiken (Address already in use), UDP voor beeld geweigerd"));
    RtspConn c(port);
    // Both SETUPs go over one connection: the 500 for video must leave it usable for audio.
    EXPECT_TRUE(has(setup(c, 'v', "RTP/AVP;unicast;client_port=6000-6001"), "RTSP/1.0 500 Internal Server Error"));
    EXPECT_TRUE(has(setup(c, 'a', "RTP/AVP;unicast;client_port=6002-6003"), "RTSP/1.0 200 OK"));
    RtspConn tcp(port);
    EXPECT_TRUE(has(setup(tcp, 'v', "RTP/AVP/TCP;unicast;interleaved=0-1"), "RTSP/1.0 200 OK"));
}

TEST(RtspReportTimestamp, IsTheStreamsOwnTimeAtTheReport)
{
    // 5,000,000,000 does not fit in 32 bits; its low part is 705,032,704. The L16 clock word keeps
    // just that part beside the timestamp, so the time elapsed since the packet has to be worked
    // out in 32 bits.
    const int64_t sent_us = 5'000'000'000LL; // the low 32 bits of the time wrap in between
    RtpCounters rc;
    rc.video_ts = 1000, rc.video_ts_us = sent_us;
    // For both sound formats the stored timestamp is that of the next packet, while the stored
    // time is when the last one went out. For video the timestamp and the time belong to the same
    // picture.
    rc.mpa_ts = 50000, rc.mpa_us = sent_us;
    rc.l16_ts = 7000, rc.l16_clock = uint64_t(7000) << 32 | uint32_t(sent_us);
    // Video runs at 90 ticks per ms: 40 ms is 3600. The last MPA packet had 50000 - 2160 = 47840,
    // and 10 ms later it is 48740. L16 runs at 32 per ms, so 2 ms is 64. After half a second
    // without packets L16 stays at 7000, because its timestamp stands still in a gap, while MPA
    // takes the clock: 5,000,500,000 * 9 / 100 = 450,045,000.
    struct Case {
        const char* what;
        bool audio, mpa;
        int64_t at_us;
        uint32_t ts;
    } cases[] = {
        {"video, 40 ms after its picture", false, false, sent_us + 40000, 1000 + 3600},
        {"MPA, 10 ms after the packet before the next", true, true, sent_us + 10000, 50000 - 2160 + 900},
        {"L16, 2 ms into the next packet", true, false, sent_us + 2000, 7000 + 64},
        {"L16, 0.5 s without packets", true, false, sent_us + 500000, 7000},
        {"MPA, 0.5 s without packets: the clock", true, true, sent_us + 500000,
         uint32_t((sent_us + 500000) * 9 / 100)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rtsp_report_timestamp(rc, c.audio, c.mpa, c.at_us), c.ts) << c.what;
    // With empty counters video falls back to the clock, 1,000,000 us * 9 / 100 = 90000, and L16
    // has nothing to report but 0.
    RtpCounters none;
    EXPECT_EQ(rtsp_report_timestamp(none, false, false, 1'000'000), 90000u) << "video before any picture";
    EXPECT_EQ(rtsp_report_timestamp(none, true, false, 1'000'000), 0u) << "L16 before any packet";
}

// The samples fed straight in, as the audio thread would (it does not run here).
void feed(uint32_t first, int count)
{
    // The samples are consecutive numbers, so the payload of a packet shows exactly which samples
    // ended up in it.
    for (int i = 0; i < count; i++)
        rtsp_audio_sample(first + uint32_t(i));
}

TEST_F(RtspServerTest, L16StandsStillWithoutViewersAndDropsItsHalfPacket)
{
    UdpSink rtp;
    auto c = std::make_unique<RtspConn>(port);
    describe(*c, "/audio");
    play_udp(*c, "/audio", {{'a', rtp.port()}});
    // Feeding has to wait until the viewer counts: samples that arrive without a viewer are
    // dropped and would leave fewer than three packets.
    ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 1; }, EVENTUALLY));
    // 434 samples: three full packets and 50 samples that wait for a fourth.
    feed(0, 3 * 128 + 50);
    auto before = rtp.recv_many(3);
    ASSERT_EQ(before.size(), 3u);
    // Taken after the third packet has arrived, so these are the counters that must survive the
    // pause unchanged.
    const RtpCounters held = rtp_counters();

    c->send_text("TEARDOWN " + url("") + " RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    ASSERT_TRUE(c->closed_by_peer());
    ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 0; }, EVENTUALLY));
    // Enough for ten packets. With nobody listening they must move neither the timestamp nor the
    // sequence number.
    feed(100000, 10 * 128);
    EXPECT_EQ(rtp_counters().l16_ts, held.l16_ts) << "no viewer: the timestamp stands still";
    EXPECT_EQ(rtp_counters().l16_seq, held.l16_seq);

    c = std::make_unique<RtspConn>(port);
    describe(*c, "/audio");
    play_udp(*c, "/audio", {{'a', rtp.port()}});
    ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 1; }, EVENTUALLY));
    // Exactly one packet's worth. Had the 50 old samples been kept, this packet would begin with
    // sample 384 instead of 0x50000.
    feed(0x50000, 128);
    auto after = rtp.recv_one();
    ASSERT_TRUE(after);
    // The client sees a stream without a hole: the timestamp goes on 128 further, however long the
    // pause lasted.
    EXPECT_EQ(be32_at(*after, 4) - be32_at(before[2], 4), 128u) << "the next packet's timestamp";
    EXPECT_EQ(uint16_t(be16_at(*after, 2) - be16_at(before[2], 2)), 1);
    EXPECT_EQ(be32_at(*after, 12), 0x50000u) << "the 50 samples before the pause are not sent";
    // The last of the 128 samples, at byte 12 + 508 = 520, is 0x50000 + 127 = 0x5007F.
    EXPECT_EQ(be32_at(*after, 12 + 127 * 4), 0x5007Fu);
}

TEST_F(RtspServerTest, MpaTakesTheClockAgainAfterAGap)
{
    // Has to come before DESCRIBE, since the format decides the payload type that the client is
    // told.
    rtsp_set_mpa(true);
    UdpSink rtp;
    RtspConn c(port);
    describe(c, "/audio");
    play_udp(c, "/audio", {{'a', rtp.port()}});
    ASSERT_TRUE(wait_until([] { return rtsp_mpa_listeners() == 1; }, EVENTUALLY));
    // 768 samples at 32 kHz are one 24 ms block; ten blocks, 400 ms of silence, ten more.
    auto blocks = [](int n) {
        auto next = std::chrono::steady_clock::now();
        for (int b = 0; b < n; b++) {
            feed(0, 768);
            // The deadline advances by a fixed 24 ms, so a late wake-up is made up for in the next
            // round and the lateness does not add up.
            next += 24ms;
            std::this_thread::sleep_until(next);
        }
    };
    blocks(10);
    auto first = rtp.recv_many(10);
    std::this_thread::sleep_for(400ms);
    blocks(10);
    auto second = rtp.recv_many(10);
    ASSERT_EQ(first.size(), 10u);
    ASSERT_EQ(second.size(), 10u);
    // Ten packets have nine steps between them. 24 ms at 90 kHz is 2160, and the callers ask for 8
    // such steps, which leaves room for one disturbed by a busy machine.
    auto steady = [](const std::vector<std::string>& p) {
        int n = 0;
        for (size_t i = 1; i < p.size(); i++)
            n += be32_at(p[i], 4) - be32_at(p[i - 1], 4) == 2160u;
        return n;
    };
    EXPECT_GE(steady(first), 8) << "steady sound: 2160 apart";
    EXPECT_GE(steady(second), 8);
    // The pause of 400 ms alone is 36000 ticks. The lower bound of 11160 is well below that but
    // far above the 2160 of a stream that ignored the gap. The subtraction is unsigned, so a step
    // backwards would become a huge number and fail the upper bound of ten seconds.
    uint32_t jump = be32_at(second[0], 4) - be32_at(first[9], 4);
    EXPECT_GT(jump, 2160u + 9000u) << "after 400 ms the clock, not the expected timestamp";
    EXPECT_LT(jump, 90000u * 10) << "forward, within the test's seconds";
    EXPECT_EQ(uint16_t(be16_at(second[0], 2) - be16_at(first[9], 2)), 1) << "the sequence runs on";
}

TEST_F(RtspServerTest, PlayingClientsCountForTheInterfaceOfTheirConnection)
{
    // Loopback answers on every 127/8 address, so two of them stand for two interfaces.
    RtspConn both(port, "127.0.0.1"), audio(port, "127.0.0.2"), idle(RtspConn::Adopt{loopback_connect(port, "127.0.0.3")});
    ASSERT_TRUE(audio.connected());
    for (const char* s : {"/v", "/a"})
        both.request("SETUP " + url(s) + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n");
    both.request("PLAY " + url("") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    audio.request("SETUP " + url("/a") + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n");
    audio.request("PLAY " + url("") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // Set up but never played, so this connection must not appear in any of the counts; the wait
    // below expects two.
    idle.request("SETUP " + url("/v") + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n");
    ASSERT_TRUE(wait_until([] { return rtsp_video_sessions() == 2; }, EVENTUALLY));
    struct Case {
        const char *usb, *eth;
        int video[2], audio[2];
    } cases[] = {
        {"127.0.0.2", "127.0.0.1", {0, 1}, {1, 1}},
        {"127.0.0.1", "0.0.0.0", {1, 0}, {1, 0}},
        {"0.0.0.0", "0.0.0.0", {0, 0}, {0, 0}},
        {"10.1.2.3", "127.0.0.2", {0, 0}, {0, 1}},
    };
    for (const Case& k : cases) {
        in_addr u{}, e{};
        inet_pton(AF_INET, k.usb, &u);
        inet_pton(AF_INET, k.eth, &e);
        // The address is handed over in host byte order, hence ntohl on what inet_pton wrote.
        rtsp_set_iface_addr(0, ntohl(u.s_addr));
        rtsp_set_iface_addr(1, ntohl(e.s_addr));
        RtspIfaceCounts n = rtsp_viewers_by_interface();
        for (int f = 0; f < 2; f++) {
            EXPECT_EQ(n.video[f], k.video[f]) << k.usb << " " << k.eth << " interface " << f;
            EXPECT_EQ(n.audio[f], k.audio[f]) << k.usb << " " << k.eth << " interface " << f;
        }
    }
}

// The server thread runs on now_ms, so the test clock moves it past the minute.
TEST_F(RtspServerTest, OnlyAPlayAfterASetupKeepsTheSlotPastTheMinute)
{
    // A destructor, because a failing ASSERT leaves the function early and the fixed clock would
    // then carry over into later tests.
    struct ClockBack {
        ~ClockBack() { clock_clear_for_test(); }
    } clock_back;
    const int64_t t0 = 1000000;
    clock_set_for_test(t0);
    const std::string setup = "SETUP " + url("/a") + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n";
    const std::string play = "PLAY " + url("") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    // The four rows fill the whole table, two from each address, and together cover the ways to be
    // connected without playing.
    struct Case {
        const char* name;
        const char* from; // two slots per peer
        std::vector<std::string> requests;
        bool stays;
    } cases[] = {
        {"silent", "127.0.0.1", {}, false},
        {"PLAY alone", "127.0.0.1", {play}, false},
        {"SETUP alone", "127.0.0.2", {setup}, false},
        {"SETUP and PLAY", "127.0.0.2", {setup, play}, true},
    };
    std::vector<std::unique_ptr<RtspConn>> conns;
    for (const Case& k : cases) {
        conns.push_back(std::make_unique<RtspConn>(RtspConn::Adopt{loopback_connect(port, k.from)}));
        // Any status will do here: the bare PLAY is answered with an error, and the point is that
        // the server has handled the request.
        for (const std::string& r : k.requests)
            EXPECT_TRUE(has(conns.back()->request(r), "RTSP/1.0 ")) << k.name;
    }
    // PLAY is answered before the client counts as playing.
    EXPECT_TRUE(wait_until([] { return rtsp_video_sessions() == 1; }, EVENTUALLY));
    // A connection is timed from its accept: the silent one must be in the table before
    // the clock moves, however late a loaded machine lets the server thread take it.
    ASSERT_TRUE(wait_until(
        [] {
            // The server thread changes this table, so it is read under its lock. A slot is in use
            // when its fd is not negative.
            std::lock_guard<PiMutex> g(rtsp_table_lock());
            int taken = 0;
            for (int c = 0; c < RTSP_CLIENTS; c++)
                taken += rtsp_clients()[c].fd >= 0;
            return taken == RTSP_CLIENTS;
        },
        EVENTUALLY));

    // An answer comes from a pass that looked at the clock after it was set.
    clock_set_for_test(t0 + 59999);
    // One millisecond before the minute everyone is still served. These requests must not buy more
    // time either: the three idle clients are closed at 60000 although they asked something at
    // 59999.
    for (size_t i = 0; i < conns.size(); i++)
        EXPECT_TRUE(has(conns[i]->request("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"), "CSeq: 3")) << cases[i].name;
    clock_set_for_test(t0 + 60000);
    for (size_t i = 0; i < conns.size(); i++) {
        if (!cases[i].stays) {
            EXPECT_TRUE(conns[i]->closed_by_peer(30000)) << cases[i].name;
        }
    }
    // Checked after the others have been closed, so the pass that removed them has already gone
    // over the table.
    for (size_t i = 0; i < conns.size(); i++) {
        if (cases[i].stays) {
            EXPECT_TRUE(has(conns[i]->request("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n"), "CSeq: 4")) << cases[i].name;
        }
    }
    EXPECT_EQ(rtsp_video_sessions(), 1);
}

TEST(RtspPeerTest, OneHostIsAnIpv4AddressOrAnIpv6Slash64)
{
    auto peer = [](const char* text) {
        // Starts zeroed. The text is tried as IPv4 first and then as IPv6, and the family is set
        // for the one that parsed.
        sockaddr_storage a{};
        if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1)
            a.ss_family = AF_INET;
        else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1)
            a.ss_family = AF_INET6;
        return rtsp_peer_of(a);
    };
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"192.168.1.10", "192.168.1.10", true},
        {"192.168.1.10", "192.168.1.11", false},
        {"::ffff:192.168.1.10", "192.168.1.10", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "127.0.0.1", false},
        {"::", "0.0.0.0", false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(peer(k.a) == peer(k.b), k.same) << k.a << " " << k.b;
}

// Real players against the daemon: the sound over TCP and UDP, and a recording of the tone.
class RtspDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daemon is a separate process and gets its ports through the environment, reserved
        // anew for each test.
        rtsp_port = reserve_test_port();
        d = std::make_unique<Daemon>(std::vector<std::string>{},
                                     std::vector<std::string>{"RUZO_RTSP_POORT=" + std::to_string(rtsp_port),
                                                              "RUZO_RTP_POORT=" + std::to_string(reserve_test_ports(4))});
        ASSERT_TRUE(start_daemon(*d));
    }
    std::string url(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + path; }
    int rtsp_port = 0;
    std::unique_ptr<Daemon> d;
};

TEST_F(RtspDaemonTest, FfprobeSeesL16OverTcpAndUdp)
{
    // Covers sound inside the RTSP connection and sound over separate UDP ports. "timeout" ends a
    // player that hangs after 30 seconds and returns a non-zero code, so a silent stream fails the
    // test instead of blocking it.
    for (const char* transport : {"tcp", "udp"}) {
        std::string out, err;
        int rc = run_process({"timeout", "30", "ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                              "stream=codec_name,sample_rate,channels", "-of", "compact", url("/audio")},
                             &out, &err);
        EXPECT_EQ(rc, 0) << err;
        EXPECT_TRUE(has(out, "codec_name=pcm_s16be|sample_rate=32000|channels=2")) << transport << out << err;
    }
}

// Strength of a sine of hz in samples of a given rate.
double strength(const std::vector<int16_t>& s, size_t ch, double hz, double rate)
{
    // Sums the channel against a cosine and a sine, so the phase at which the recording starts
    // does not matter. A sine of amplitude A gives a combined sum of A * n / 2, and the factor 2 /
    // n turns that back into A. Empty input would divide by zero; callers check the length first.
    double c = 0, q = 0;
    size_t n = 0;
    for (size_t i = ch; i < s.size(); i += 2, n++) {
        c += s[i] * std::cos(2 * M_PI * hz * double(n) / rate);
        q += s[i] * std::sin(2 * M_PI * hz * double(n) / rate);
    }
    return 2 * std::hypot(c, q) / double(n);
}

// Lets ffmpeg write one second of interleaved stereo to a temporary file and returns its samples.
// On failure the result is empty, so the caller's length check fails and shows err.
std::vector<int16_t> decode_to_pcm(const std::vector<std::string>& ffmpeg_input_args, int rate, std::string* err)
{
    TempDir dir;
    std::vector<std::string> argv = {"timeout", "30", "ffmpeg", "-v", "error"};
    argv.insert(argv.end(), ffmpeg_input_args.begin(), ffmpeg_input_args.end());
    std::vector<std::string> tail = {"-t", "1", "-f", "s16le", "-ac", "2", "-ar", std::to_string(rate), dir.file("pcm")};
    argv.insert(argv.end(), tail.begin(), tail.end());
    std::string out;
    if (run_process(argv, &out, err) != 0)
        return {};
    std::string bytes = read_file(dir.file("pcm"));
    std::vector<int16_t> pcm(bytes.size() / 2);
    // The file is little-endian and is copied as it is, which is right on a little-endian machine.
    // The division above drops an odd last byte.
    memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

TEST_F(RtspDaemonTest, FfmpegRecordsTheOneAndTwoKilohertzTone)
{
    std::string err;
    auto pcm = decode_to_pcm({"-rtsp_transport", "tcp", "-i", url("/audio")}, 32000, &err);
    // A full second is 32000 sample pairs; a small shortfall at the start or end is accepted.
    ASSERT_GE(pcm.size(), 2u * 30000) << err;
    // The left channel carries 1 kHz and the right 2 kHz. Looking for the other tone in each
    // channel as well shows whether they are swapped or mixed.
    EXPECT_NEAR(strength(pcm, 0, 1000, 32000), 8000, 300);
    EXPECT_LT(strength(pcm, 0, 2000, 32000), 300);
    EXPECT_NEAR(strength(pcm, 1, 2000, 32000), 8000, 300);
    EXPECT_LT(strength(pcm, 1, 1000, 32000), 300);
}

TEST_F(RtspDaemonTest, GstreamerPlaysTheL16Stream)
{
    for (const char* protocols : {"tcp", "udp"}) {
        std::string out, err;
        // eos-after=50 ends the pipeline by itself after 50 buffers, so exit code 0 means that
        // sound really arrived. Without sound the timeout makes the code non-zero.
        int rc = run_process({"timeout", "30", "gst-launch-1.0", "-q", "rtspsrc",
                              "location=" + url("/audio"), std::string("protocols=") + protocols, "!", "rtpL16depay",
                              "!", "identity", "eos-after=50", "!", "fakesink"},
                             &out, &err);
        EXPECT_EQ(rc, 0) << protocols << out << err;
    }
}

// A PLAY with nothing set up is refused and makes no viewer; of four such connections
// from one host two get a slot, so a real player still finds one.
TEST_F(RtspDaemonTest, FourPlayOnlyConnectionsLeaveAPlayerItsSlotAndNoViewer)
{
    std::vector<std::unique_ptr<RtspConn>> bare;
    for (int i = 0; i < 4; i++) {
        bare.push_back(std::make_unique<RtspConn>(RtspConn::Adopt{loopback_connect(rtsp_port, "127.0.0.2")}));
        ASSERT_TRUE(bare.back()->connected());
        bare.back()->send_text("PLAY " + url("") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        // Read directly and not through a request, because the third and fourth connections are
        // expected to get no reply at all.
        std::string r = bare.back()->read_some(5000);
        if (i < 2) {
            EXPECT_EQ(r, "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 1\r\n\r\n") << i;
        } else {
            EXPECT_TRUE(r.empty() && bare.back()->closed_by_peer()) << i << ": " << r;
        }
    }

    // Runs while the two bare connections still hold their slots, and comes from another address
    // than theirs.
    std::string out, err;
    int rc = run_process({"timeout", "30", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                          "stream=codec_name", "-of", "compact", url("/audio")},
                         &out, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_TRUE(has(out, "codec_name=pcm_s16be")) << out << err;

    // One viewer that set its stream up: the status counts it and not the bare PLAYs.
    RtspConn viewer(rtsp_port);
    viewer.request("SETUP " + url("/a") + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n");
    viewer.send_text("PLAY " + url("") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    std::string status;
    // Polled, because the count follows the reply to PLAY. The comma after the 1 makes the match
    // exact, so 10 would not pass.
    EXPECT_TRUE(wait_until(
        [&] {
            run_process({"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(d->port) + "/api/v1/status"},
                        &status, nullptr);
            return has(status, "\"stream\":{\"viewers\":1,");
        },
        EVENTUALLY))
        << status;
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(has(bare[size_t(i)]->request("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"), "CSeq: 2"))
            << "still connected, within the pre-play minute";
}

TEST_F(RtspDaemonTest, ThirdConnectionOfAPeerIsRefusedWhileAnotherPeerIsServed)
{
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // All from the same address, which makes these two the full share of that peer.
    RtspConn first(RtspConn::Adopt{loopback_connect(rtsp_port)}), second(RtspConn::Adopt{loopback_connect(rtsp_port)});
    EXPECT_TRUE(has(first.request(options), "200 OK"));
    EXPECT_TRUE(has(second.request(options), "200 OK"));

    RtspConn third(RtspConn::Adopt{loopback_connect(rtsp_port)});
    ASSERT_TRUE(third.connected()) << "the kernel accepts it";
    third.send_text(options);
    std::string r = third.read_some(5000);
    EXPECT_TRUE(r.empty() && third.closed_by_peer()) << r;

    // The table still has room, so what stopped the third connection was its address and this one
    // must be served.
    RtspConn other(RtspConn::Adopt{loopback_connect(rtsp_port, "127.0.0.2")});
    EXPECT_TRUE(has(other.request(options), "200 OK"));
    EXPECT_TRUE(has(other.request("SETUP " + url("/a") + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP\r\n\r\n"),
                    "RTSP/1.0 200 OK"));
    // The reply comes before the sound, which then flows without a pause.
    std::string played = other.request("PLAY " + url("") + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    // Just the beginning is compared, since sound packets may already follow the reply in the same
    // read.
    EXPECT_EQ(played.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << played;

    // The limit counts the slots held now: one given back makes room again.
    first.send_text("TEARDOWN " + url("") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // The close has to be seen before connecting again; until then the peer may still hold both
    // slots.
    EXPECT_TRUE(first.closed_by_peer(30000));
    RtspConn again(RtspConn::Adopt{loopback_connect(rtsp_port)});
    EXPECT_TRUE(has(again.request(options), "200 OK"));
    EXPECT_TRUE(has(second.request(options), "200 OK"));
}

// MP2 sound through the in-process server (the "rtsp_audio" step belongs to the picture side).
TEST_F(RtspServerTest, Mp2AudioReachesFfprobeFfmpegAndGstreamer)
{
    ASSERT_EQ(vban_start(), 0);
    // Set before the first player connects, because the players learn the format from DESCRIBE.
    rtsp_set_mpa(true);
    std::string out, err;
    int rc = run_process({"timeout", "30", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                          "stream=codec_name,sample_rate,channels", "-of", "compact", url("/audio")},
                         &out, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_TRUE(has(out, "codec_name=mp2|sample_rate=48000|channels=2")) << out << err;

    // Decoded at 48000, the rate ffprobe reported, so ffmpeg does not have to resample.
    auto pcm = decode_to_pcm({"-rtsp_transport", "udp", "-i", url("/audio")}, 48000, &err);
    ASSERT_GE(pcm.size(), 2u * 40000) << err;
    // The margins are wider than for L16, because MP2 is a lossy format and does not return the
    // samples exactly.
    EXPECT_NEAR(strength(pcm, 0, 1000, 48000), 8000, 800);
    EXPECT_LT(strength(pcm, 0, 2000, 48000), 400);
    EXPECT_NEAR(strength(pcm, 1, 2000, 48000), 8000, 800);
    EXPECT_LT(strength(pcm, 1, 1000, 48000), 400);

    rc = run_process({"timeout", "30", "gst-launch-1.0", "-q", "rtspsrc", "location=" + url("/audio"),
                      "protocols=tcp", "!", "rtpmpadepay", "!", "identity", "eos-after=30", "!", "fakesink"},
                     &out, &err);
    EXPECT_EQ(rc, 0) << out << err;
}

TEST_F(RtspServerTest, MpaPacketsCarryTimestamps2160Apart)
{
    ASSERT_EQ(vban_start(), 0);
    rtsp_set_mpa(true);
    UdpSink rtp, rtcp("127.0.0.1", rtp.port() + 1);
    RtspConn c(port);
    // 14 is the fixed RTP payload type for MPEG audio, whose clock is 90 kHz whatever the sample
    // rate.
    EXPECT_TRUE(has(describe(c, "/audio"), "m=audio 0 RTP/AVP 14\r\na=control:a\r\na=rtpmap:14 MPA/90000\r\n"));
    play_udp(c, "/audio", {{'a', rtp.port()}});
    auto pkts = rtp.recv_many(12, 4000);
    ASSERT_EQ(pkts.size(), 12u);
    int steady = 0;
    for (size_t i = 0; i < pkts.size(); i++) {
        // 12 bytes of RTP header, 4 of MPEG audio header and a frame of 576 bytes, which at one
        // per 24 ms is 192 kbit/s.
        ASSERT_EQ(pkts[i].size(), 592u);
        EXPECT_EQ(pkts[i].substr(0, 2), "\x80\x0e");
        // The fragment offset in this header is zero: the packet starts at the beginning of a
        // frame, as the sync byte after it confirms.
        EXPECT_EQ(pkts[i].substr(12, 4), std::string(4, '\0'));
        EXPECT_EQ(uint8_t(pkts[i][16]), 0xFF) << "a layer II frame begins with its sync word";
        if (i > 0)
            steady += be32_at(pkts[i], 4) - be32_at(pkts[i - 1], 4) == 2160u;
    }
    // Twelve packets have eleven steps between them; two may differ, for instance where the
    // timestamp takes the clock again after a gap.
    EXPECT_GE(steady, 9) << "timestamps follow the samples, not the wall clock";
}

} // namespace
