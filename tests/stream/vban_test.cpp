// The audio thread and VBAN sender against UDP sinks on loopback, the FIFO of a mapped
// register bank, and the web audio ring through the pump and a real WebSocket listener.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <thread>

#include "core/cfg.h"
#include "core/json.h"
#include "hw/regmap.h"
#include "stream/vban.h"
#include "stream_peers.h"

namespace {

using namespace std::chrono_literals;

// Checks what the audio path sends, down to the single sample. The tests of sent packets write the
// settings first, then call vban_configure() and vban_start(), and read the datagrams back from a
// UdpSink. The little-endian readers turn packet bytes into stereo frames, and
// frames_follow_tone() compares these with the simulated board's tone, so that swapped or shifted
// samples show up as a broken phase. The FIFO test feeds the thread from registers it writes
// itself. The web tests look for the same tone in 20 ms messages, once through a sink in this
// process and once through a running daemon.
int16_t le16_at(const std::string& s, size_t off) { return int16_t(uint8_t(s[off]) | uint8_t(s[off + 1]) << 8); }
uint32_t le32_at(const std::string& s, size_t off)
{
    // Each byte goes through uint8_t first, since a plain char of 0x80 or more could sign-extend
    // and set all higher bits of the result.
    return uint32_t(uint8_t(s[off])) | uint32_t(uint8_t(s[off + 1])) << 8 | uint32_t(uint8_t(s[off + 2])) << 16 |
           uint32_t(uint8_t(s[off + 3])) << 24;
}

void set_destinations(const std::string& json, int port)
{
    // A list that does not parse fails the test and leaves both settings untouched. ASSERT returns
    // from this helper alone, so the calling test still runs on.
    JsonPtr v(cJSON_Parse(json.c_str()));
    ASSERT_TRUE(v);
    cfg_set_json("vban_dst", v.get());
    cfg_set_num("vban_port", port);
}

// A stereo frame of the test tone at step k of 32: 1 kHz left, 2 kHz right.
bool is_tone(int16_t left, int16_t right, int k)
{
    // One period of the left tone is 32 steps, which at 1 kHz means 32000 frames a second. Step 8
    // is a quarter period: left 8000, right 0.
    double ph = 2 * std::numbers::pi * k / 32;
    // int() cuts towards zero, so the margin of 1 accepts a sender that rounds instead.
    return std::abs(left - int(8000 * std::sin(ph))) <= 1 && std::abs(right - int(8000 * std::sin(2 * ph))) <= 1;
}

// The tone's step of the first frame, then every frame one step further.
bool frames_follow_tone(const std::vector<std::pair<int16_t, int16_t>>& frames)
{
    // The phase of the first frame is unknown, so each of the 32 possible starts is tried. An
    // empty list matches at once, which is why callers assert the number of packets or messages
    // first.
    for (int k0 = 0; k0 < 32; k0++) {
        bool all = true;
        for (size_t i = 0; i < frames.size() && all; i++)
            all = is_tone(frames[i].first, frames[i].second, int((k0 + i) % 32));
        if (all)
            return true;
    }
    return false;
}

class VbanTest : public FakeBoardTest {};

TEST_F(VbanTest, DefaultSettingsSendNothingAndShowSixDashes)
{
    UdpSink sink;
    // The sink's port is configured although no destination is, so that a packet sent to loopback
    // by mistake would arrive here.
    cfg_set_num("vban_port", sink.port());
    vban_configure();
    ASSERT_EQ(vban_start(), 0);
    std::this_thread::sleep_for(200ms);
    VbanStatus s = vban_status();
    EXPECT_EQ(s.state, "------");
    EXPECT_EQ(s.packets, 0u);
    EXPECT_FALSE(sink.recv_one(300));
}

TEST_F(VbanTest, LoopbackAndItsBroadcastGetTheSamePacketsOfTheTone)
{
    UdpSink uni("127.0.0.1");
    // Both sinks need the same port number because vban_port holds for all destinations; the
    // different addresses let the two binds coexist.
    UdpSink bcast("127.255.255.255", uni.port());
    ASSERT_TRUE(bcast.bound());
    LogCapture log;
    // Covers the three kinds of entry: on with a usable address, on without one, and off. They
    // appear in the state below as o, x and a dash. The first name has 20 letters, to show that 16
    // reach the packet.
    set_destinations(R"([{"naam": "ABCDEFGHIJKLMNOPQRST", "ip": "127.0.0.1", "on": true},
                         {"naam": "ORB2", "ip": "127.255.255.255", "on": true},
                         {"naam": "ORB3", "ip": "", "on": true},
                         {"naam": "ORB4", "ip": "127.0.0.1", "on": false}, {"naam": "ORB5", "ip": "", "on": false},
                         {"naam": "ORB6", "ip": "", "on": false}])",
                     uni.port());
    vban_configure();
    EXPECT_TRUE(log.contains("VBAN 3: \"\" is not an IPv4 address, nothing is sent there"));
    ASSERT_EQ(vban_start(), 0);

    // The two sinks are read one after the other. Packets for the second wait in its socket buffer
    // meanwhile, so both lists cover nearly the same stretch of the stream.
    auto a = uni.recv_many(40), b = bcast.recv_many(40);
    ASSERT_EQ(a.size(), 40u);
    ASSERT_EQ(b.size(), 40u);
    struct Want {
        const std::vector<std::string>* got;
        // The explicit length keeps the zero padding, as the name field is compared over its full
        // 16 bytes.
        std::string name;
    } wants[] = {{&a, "ABCDEFGHIJKLMNOP"}, {&b, std::string("ORB2\0\0\0\0\0\0\0\0\0\0\0\0", 16)}};
    std::set<uint32_t> counters[2];
    for (int w = 0; w < 2; w++) {
        std::vector<std::pair<int16_t, int16_t>> frames;
        for (const std::string& p : *wants[w].got) {
            // 28 header bytes and 32 frames of two 16-bit samples: 28 + 32 * 4 = 156. The name
            // lies at 8, the frame counter at 24.
            ASSERT_EQ(p.size(), 156u);
            EXPECT_EQ(p.substr(0, 8), std::string("VBAN\x09\x1f\x01\x01", 8));
            EXPECT_EQ(p.substr(8, 16), wants[w].name);
            counters[w].insert(le32_at(p, 24));
            for (int i = 0; i < 32; i++)
                frames.push_back({le16_at(p, 28 + 4 * i), le16_at(p, 30 + 4 * i)});
        }
        EXPECT_TRUE(frames_follow_tone(frames)) << "destination " << w;
    }
    std::vector<uint32_t> both;
    // std::set iterates in ascending order, which set_intersection requires.
    std::set_intersection(counters[0].begin(), counters[0].end(), counters[1].begin(), counters[1].end(),
                          std::back_inserter(both));
    EXPECT_GE(both.size(), 30u) << "one frame counter for all destinations";
    // 40 packets numbered without a gap span 39. The tone cannot show a missing packet, since 32
    // frames are exactly one period and the phase would go on unchanged.
    EXPECT_EQ(*counters[0].rbegin() - *counters[0].begin(), 39u) << "one step per packet";
    EXPECT_TRUE(wait_until([] { return vban_status().state == "oox---"; }, 2s)) << vban_status().state;
    // The thread counts a packet after sending it to every destination.
    EXPECT_TRUE(wait_until([] { return vban_status().packets >= 40u; }, 2s)) << vban_status().packets;
}

TEST_F(VbanTest, ActiveDestinationsCountForTheInterfaceThatReachesThem)
{
    set_destinations(R"([{"naam": "A", "ip": "127.0.0.1", "on": true},
                         {"naam": "B", "ip": "127.255.255.255", "on": true},
                         {"naam": "C", "ip": "127.0.0.1", "on": false},
                         {"naam": "D", "ip": "", "on": true}])",
                     6980);
    vban_configure();
    // Every loopback destination is reached from 127.0.0.1.
    struct Case {
        const char *usb, *eth;
        int dest[2];
    } cases[] = {
        {"127.0.0.1", "0.0.0.0", {2, 0}},
        {"127.0.0.2", "127.0.0.1", {0, 2}},
        {"10.1.2.3", "0.0.0.0", {0, 0}},
    };
    for (const Case& k : cases) {
        in_addr u{}, e{};
        inet_pton(AF_INET, k.usb, &u);
        inet_pton(AF_INET, k.eth, &e);
        // inet_pton gives network byte order; the interface address is passed in host order.
        vban_set_iface_addr(0, ntohl(u.s_addr));
        vban_set_iface_addr(1, ntohl(e.s_addr));
        VbanIfaceCounts n = vban_dest_by_interface();
        EXPECT_EQ(n.dest[0], k.dest[0]) << k.usb << " " << k.eth;
        EXPECT_EQ(n.dest[1], k.dest[1]) << k.usb << " " << k.eth;
    }
}

// The board path: the FIFO registers of a mapped bank, written by the test as the FPGA would.
class VbanFifoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_modules_for_test();
        cfg_set_data_dir(data.path());
        std::string mem = dir.file("mem");
        int fd = open(mem.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // The bank is mapped at its physical address as file offset, so the file must reach past
        // the bank's end; touching a mapped page beyond the end of a file raises SIGBUS.
        ASSERT_EQ(ftruncate(fd, off_t(reg::BANK_PHYS) + reg::BANK_BYTES), 0);
        close(fd);
        board_set_mem_path(mem);
        ASSERT_EQ(board_open(nullptr), 0);
        bank_set_present(true);
    }
    // Runs before the TempDir members are destroyed, so the modules are reset while their
    // directories still exist.
    void TearDown() override { reset_all_modules_for_test(); }
    TempDir dir, data;
};

TEST_F(VbanFifoTest, OverflowCountWrappingFrom65535To2AddsThreeAndSamplesComeFromTheFifo)
{
    UdpSink sink;
    set_destinations(R"([{"naam": "ORB1", "ip": "127.0.0.1", "on": true}])", sink.port());
    vban_configure();
    // One FIFO word is one frame: left in the upper half, right in the lower. Nothing takes the
    // word out of the file, so every read gives the same frame.
    reg_write(reg::AUDIO_FIFO, 0x1234FEDC);
    // The upper 16 bits are the overflow count, the lower 16 the number of frames waiting. With 0
    // waiting, the thread has nothing to send yet.
    reg_write(reg::AUDIO_FIFO_LEVEL, 65535u << 16 | 0);
    ASSERT_EQ(vban_start(), 0);
    // The thread must have read 65535 as its starting count before the register changes, or the
    // wrap would go unseen.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(vban_status().drops, 0u) << "the count the thread finds at start is no overflow";
    // From 65535 to 2 is (2 - 65535) mod 65536 = 3. The 32 frames are just enough for one packet.
    reg_write(reg::AUDIO_FIFO_LEVEL, 2u << 16 | 32);
    auto p = sink.recv_one();
    ASSERT_TRUE(p);
    EXPECT_EQ(le16_at(*p, 28), 0x1234);
    EXPECT_EQ(le16_at(*p, 30), int16_t(0xFEDC));
    EXPECT_EQ(vban_status().drops, 3u);
}

TEST_F(VbanTest, WebAudioPumpSendsTwentyMillisecondMessagesOnlyWhileSomebodyListens)
{
    // Static, because the sink's lambdas capture nothing; cleared below so that a repeated run in
    // the same process starts empty.
    static std::vector<std::string> sent;
    static int listeners = 0;
    sent.clear();
    listeners = 0;
    vban_set_web_sink({[] { return listeners; }, [](const void* b, size_t n) {
                           sent.emplace_back(static_cast<const char*>(b), n);
                       }});
    ASSERT_EQ(vban_start(), 0);
    for (int i = 0; i < 20; i++) {
        web_audio_pump();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(sent.empty());
    listeners = 1;
    // 300 ms hold about 15 messages of 20 ms; asking for 5 leaves room for a slow machine.
    auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
        web_audio_pump();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(sent.size(), 5u);
    std::vector<std::pair<int16_t, int16_t>> frames;
    for (const std::string& m : sent) {
        // 4 header bytes and 640 frames of 4 bytes make 2564; at 32000 frames a second, 640 frames
        // last 20 ms.
        ASSERT_EQ(m.size(), 2564u);
        EXPECT_EQ(m.substr(0, 4), std::string("ORB\x04", 4));
        for (int i = 0; i < 640; i++)
            frames.push_back({le16_at(m, 4 + 4 * i), le16_at(m, 6 + 4 * i)});
    }
    EXPECT_TRUE(frames_follow_tone(frames)) << "no sample lost or doubled between messages";
}

TEST(VbanDaemonTest, WsAudioListenerHearsTheToneInTypeFourMessages)
{
    Daemon d;
    ASSERT_TRUE(start_daemon(d));
    std::string out;
    ASSERT_EQ(run_peer_script("tests/stream/audio_ws.py", {"ws://127.0.0.1:" + std::to_string(d.port) + "/ws/audio", "25"},
                              &out),
              0)
        << out;
    EXPECT_NE(out.find("\"lengths\": [2564]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"headers\": [\"4f524204\"]"), std::string::npos) << out;
    JsonPtr j(cJSON_Parse(out.c_str()));
    ASSERT_TRUE(j) << out;
    auto at = [&](const char* ch, int i) {
        return cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j.get(), ch), i)->valuedouble;
    };
    // The left channel must carry its full amplitude in the first value and the right in the
    // second, with little of either in the other, so exchanged channels fail.
    EXPECT_NEAR(at("left", 0), 8000, 200);
    EXPECT_LT(at("left", 1), 200);
    EXPECT_NEAR(at("right", 1), 8000, 200);
    EXPECT_LT(at("right", 0), 200);
}

} // namespace
