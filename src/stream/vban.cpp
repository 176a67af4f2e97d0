// The audio thread and VBAN sender: drains the FPGA audio FIFO (or makes the test tone
// on the simulated board), feeds VBAN, the RTP audio and the web audio ring.
#include "stream/vban.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/fd.h"
#include "core/ipv4.h"
#include "core/log.h"
#include "core/notice.h"
#include "core/thread.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "stream/rtp.h"
#include "stream/stream_keys.h"

namespace {

// One worker thread takes stereo samples from the hardware FIFO, or from a generated tone, and
// passes each to the web ring, the RTP code and the VBAN packet being filled. Settings reach it
// through vban_configure, which rewrites the destinations under vban_lock and raises config_gen;
// the thread copies them when it sees a new number. web_audio_pump empties the ring from the other
// side, and the status functions read atomics and the locked table. The sink has to be registered
// and the settings applied before sound reaches the web or the network.
constexpr int DESTS = 6;
// A power of two also divides 2^32, so p % RING runs on without a jump when the 32-bit counters
// wrap. 8192 samples last 256 ms.
constexpr uint32_t RING = 8192;           // web audio ring entries, a power of two
constexpr uint32_t WEB_BLOCK = 640;       // samples per web audio message (20 ms)
constexpr int SAMPLES_PER_MS = 32;        // 32000 stereo samples a second
constexpr int64_t FAKE_MAX_MS = 100;      // a late pass of the simulated FIFO makes at most 100 ms
constexpr int VBAN_SAMPLES = 32;
constexpr size_t VBAN_BYTES = 28 + VBAN_SAMPLES * 4;

// "on" is what the settings ask for; "active" also requires an address that parsed and a present
// bank. Sending goes by "active", the status shows the difference.
struct Dest {
    bool on = false, active = false;
    sockaddr_in addr{};
    char name[16]{};
};

std::mutex vban_lock;
Dest dests[DESTS];  // under vban_lock
uint32_t config_gen = 0; // under vban_lock

std::atomic<bool> send_error[DESTS];
// 64 bits: counters for monitoring, which must never wrap back.
std::atomic<uint64_t> packets{0}, drops{0};
std::atomic<bool> running{false}, stop_flag{false};
pthread_t audio_thread;
std::atomic<uint32_t> iface_addr[2];
std::atomic<bool> test_tone{false};

// The web audio ring: the audio thread produces, the main thread consumes.
std::array<uint32_t, RING> web_ring;
// Both counters run freely and are reduced modulo RING only when indexing, so prod - cons is the
// number of waiting samples and a full ring differs from an empty one.
std::atomic<uint32_t> web_prod{0}, web_cons{0};
std::atomic<bool> web_on{false};

VbanWebSink web_sink;

// VBAN packet, 156 bytes, little-endian fields:
// | off | size | field                                   | value            |
// |   0 |    4 | magic                                   | "VBAN"           |
// |   4 |    1 | sub-protocol (3 bits) and rate index    | 0x09: 32000 Hz   |
// |   5 |    1 | samples per frame - 1                   | 31               |
// |   6 |    1 | channels - 1                            | 1                |
// |   7 |    1 | codec (4 bits) and data format (3 bits) | 0x01: int16 PCM  |
// |   8 |   16 | stream name, NUL-padded, no NUL at 16   | destination name |
// |  24 |    4 | frame counter, one for all destinations | 0, 1, 2 …        |
// |  28 |  128 | 32 frames of left, right int16          | samples          |
void vban_header_write(uint8_t* p, uint32_t frame)
{
    // Bytes 8 to 23 are left alone: the name differs per destination and is copied in by the send
    // loop.
    memcpy(p, "VBAN", 4);
    p[4] = 0x09;
    p[5] = VBAN_SAMPLES - 1;
    p[6] = 1;
    p[7] = 0x01;
    for (int i = 0; i < 4; i++)
        p[24 + i] = uint8_t(frame >> (8 * i));
}

void put_le16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// 1 kHz left, 2 kHz right at 32 kHz: the simulated board's sound. One period is 32
// frames, worked out once: the board's FIFO costs no sines either.
struct TestTone {
    uint32_t period[32];
    int step = 0;
    TestTone()
    {
        for (int k = 0; k < 32; k++) {
            double phase = 2 * std::numbers::pi * (k + 1) / 32;
            auto left = int16_t(8000 * std::sin(phase));
            auto right = int16_t(8000 * std::sin(2 * phase));
            period[k] = uint32_t(uint16_t(left)) << 16 | uint16_t(right);
        }
    }
    uint32_t next()
    {
        uint32_t s = period[step];
        step = (step + 1) % 32;
        return s;
    }
};

void web_ring_put(uint32_t sample)
{
    if (!web_on.load(std::memory_order_relaxed))
        return;
    uint32_t p = web_prod.load(std::memory_order_relaxed);
    // The unsigned difference stays right across a wrap. The acquire pairs with the release in
    // web_audio_pump, so a slot is not overwritten before its sample has been read.
    if (p - web_cons.load(std::memory_order_acquire) >= RING)
        return; // full: this consumer loses the sample
    web_ring[p % RING] = sample;
    // The release makes the sample visible before the new count; storing the count first would let
    // the consumer read an old entry.
    web_prod.store(p + 1, std::memory_order_release);
}

void* audio_main(void*)
{
    bool fake = test_tone.load();
    // On a developer machine the simulated board runs at normal priority.
    if (!fake) {
        sched_param sp{};
        sp.sched_priority = 40;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0)
            log_warn("vban: geen realtime-voorrang");
    }
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock) {
        int one = 1;
        setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }

    Dest local[DESTS];
    bool any_active = false;
    uint32_t seen_gen = ~0u;
    uint8_t pkt[VBAN_BYTES];
    int fill = 0;
    uint32_t frame = 0;
    TestTone tone;
    int64_t prev_ms = now_ms();
    uint32_t prev_overflows = fake ? 0 : reg_read(reg::AUDIO_FIFO_LEVEL) >> 16;

    while (!stop_flag.load(std::memory_order_relaxed)) {
        {
            std::lock_guard<std::mutex> g(vban_lock);
            if (config_gen != seen_gen) {
                any_active = false;
                for (int i = 0; i < DESTS; i++) {
                    local[i] = dests[i];
                    any_active |= local[i].active;
                }
                seen_gen = config_gen;
                fill = 0;
            }
        }
        int n;
        if (fake) {
            int64_t now = now_ms();
            n = int(std::min(now - prev_ms, FAKE_MAX_MS)) * SAMPLES_PER_MS;
            prev_ms = now;
        } else {
            uint32_t st = reg_read(reg::AUDIO_FIFO_LEVEL);
            n = int(st & 0xFFF);
            uint32_t ovf = st >> 16;
            drops.fetch_add((ovf - prev_overflows) & 0xFFFF, std::memory_order_relaxed);
            prev_overflows = ovf;
        }
        for (int i = 0; i < n; i++) {
            uint32_t s = fake ? tone.next() : reg_read(reg::AUDIO_FIFO);
            web_ring_put(s);
            rtsp_audio_sample(s);
            if (!any_active || !sock)
                continue;
            put_le16(pkt + 28 + fill * 4, uint16_t(s >> 16));
            put_le16(pkt + 28 + fill * 4 + 2, uint16_t(s));
            if (++fill < VBAN_SAMPLES)
                continue;
            vban_header_write(pkt, frame++);
            for (int d = 0; d < DESTS; d++) {
                if (!local[d].active)
                    continue;
                memcpy(pkt + 8, local[d].name, 16);
                ssize_t r = sendto(sock.get(), pkt, VBAN_BYTES, MSG_DONTWAIT | MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&local[d].addr), sizeof local[d].addr);
                send_error[d].store(r < 0, std::memory_order_relaxed);
            }
            packets.fetch_add(1, std::memory_order_relaxed);
            fill = 0;
        }
        sleep_ms(1);
    }
    return nullptr;
}

const cJSON* member(const cJSON* o, const char* name)
{
    return cJSON_IsObject(o) ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr;
}

bool same_iface(uint32_t local_host, int iface)
{
    uint32_t a = iface_addr[iface].load(std::memory_order_relaxed);
    return a != 0 && a == local_host;
}

} // namespace

void vban_set_web_sink(const VbanWebSink& sink) { web_sink = sink; }

int vban_start()
{
    if (!bank_present()) {
        // Nothing is sent, but the status still shows each destination's switch.
        vban_configure();
        return -1;
    }
    if (running.load())
        return 0;
    stop_flag.store(false);
    if (thread_start_worker(&audio_thread, audio_main) != 0) {
        log_warn("vban: geen thread");
        return -1;
    }
    running.store(true);
    return 0;
}

bool vban_running() { return running.load(); }
void vban_set_test_tone(bool on) { test_tone.store(on); }

void vban_configure()
{
    double port_num = cfg_num(KEY_VBAN_PORT);
    auto port = uint16_t(std::isfinite(port_num) && port_num > 0 ? unsigned(port_num) : 0u);
    JsonPtr list = cfg_get_json(KEY_VBAN_DST);
    std::lock_guard<std::mutex> g(vban_lock);
    for (int i = 0; i < DESTS; i++) {
        const cJSON* e = cJSON_IsArray(list.get()) ? cJSON_GetArrayItem(list.get(), i) : nullptr;
        const cJSON* ip = member(e, "ip");
        const cJSON* naam = member(e, "naam");
        Dest& d = dests[i];
        d = Dest{};
        d.addr.sin_family = AF_INET;
        d.addr.sin_port = htons(port);
        d.on = cJSON_IsTrue(member(e, "on"));
        const char* ip_text = cJSON_IsString(ip) ? ip->valuestring : nullptr;
        auto addr = ip_text ? ipv4_parse(ip_text) : std::nullopt;
        if (addr) {
            d.addr.sin_addr.s_addr = htonl(*addr);
            d.active = d.on && bank_present();
        }
        if (cJSON_IsString(naam))
            strncpy(d.name, naam->valuestring, sizeof d.name);
        if (d.on && !addr)
            notice(true, "VBAN %d: \"%s\" is not an IPv4 address, nothing is sent there", i + 1,
                   ip_text ? ip_text : "");
        send_error[i].store(false, std::memory_order_relaxed);
    }
    config_gen++;
}

void web_audio_pump()
{
    int listeners = web_sink.listener_count ? web_sink.listener_count() : 0;
    bool want = listeners > 0;
    if (want != web_on.load(std::memory_order_relaxed)) {
        // At each switch the consumer jumps to the producer's position, so a new listener does not
        // first hear samples left from an earlier session.
        web_cons.store(web_prod.load(std::memory_order_acquire), std::memory_order_release);
        web_on.store(want, std::memory_order_relaxed);
    }
    if (!want || !web_sink.send_audio)
        return;
    // Web audio message, 2564 bytes: "ORB", type 4, then 640 frames of left, right as
    // little-endian int16.
    uint8_t msg[4 + WEB_BLOCK * 4];
    memcpy(msg, "ORB\x04", 4);
    for (;;) {
        uint32_t c = web_cons.load(std::memory_order_relaxed);
        // Only whole blocks go out: with 1300 samples waiting, two messages are sent and 20
        // samples stay for a later pass.
        if (web_prod.load(std::memory_order_acquire) - c < WEB_BLOCK)
            return;
        for (uint32_t i = 0; i < WEB_BLOCK; i++) {
            uint32_t s = web_ring[(c + i) % RING];
            put_le16(msg + 4 + i * 4, uint16_t(s >> 16));
            put_le16(msg + 4 + i * 4 + 2, uint16_t(s));
        }
        web_cons.store(c + WEB_BLOCK, std::memory_order_release);
        web_sink.send_audio(msg, sizeof msg);
    }
}

VbanStatus vban_status()
{
    VbanStatus s;
    {
        std::lock_guard<std::mutex> g(vban_lock);
        for (int i = 0; i < DESTS; i++) {
            const Dest& d = dests[i];
            s.state += !d.on ? '-' : !d.active ? 'x' : send_error[i].load(std::memory_order_relaxed) ? 'e' : 'o';
        }
    }
    s.packets = packets.load(std::memory_order_relaxed);
    s.drops = drops.load(std::memory_order_relaxed);
    return s;
}

VbanIfaceCounts vban_dest_by_interface()
{
    VbanIfaceCounts out;
    in_addr targets[DESTS];
    int n = 0;
    {
        // The addresses are copied first, so the audio thread does not wait for this lock during
        // the socket calls below.
        std::lock_guard<std::mutex> g(vban_lock);
        for (int i = 0; i < DESTS; i++)
            if (dests[i].on && dests[i].active && !send_error[i].load(std::memory_order_relaxed))
                targets[n++] = dests[i].addr.sin_addr;
    }
    for (int i = 0; i < n; i++) {
        // Connecting a UDP socket sends nothing; it only asks the routing table. Without
        // SO_BROADCAST the kernel refuses to connect to a broadcast destination.
        UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s)
            continue;
        int one = 1;
        setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(6980);
        to.sin_addr = targets[i];
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
            continue;
        // The local address the kernel chose tells the interface. It is turned to host order
        // because iface_addr is kept that way.
        for (int f = 0; f < 2; f++)
            out.dest[f] += same_iface(ntohl(local.sin_addr.s_addr), f);
    }
    return out;
}

void vban_set_iface_addr(int iface, uint32_t ipv4)
{
    if (iface == 0 || iface == 1)
        iface_addr[iface].store(ipv4, std::memory_order_relaxed);
}

void vban_reset_for_test()
{
    if (running.load()) {
        stop_flag.store(true);
        pthread_join(audio_thread, nullptr);
        running.store(false);
    }
    stop_flag.store(false);
    std::lock_guard<std::mutex> g(vban_lock);
    for (auto& d : dests)
        d = Dest{};
    config_gen++;
    for (auto& e : send_error)
        e.store(false);
    packets.store(0);
    drops.store(0);
    web_prod.store(0);
    web_cons.store(0);
    web_on.store(false);
    for (auto& a : iface_addr)
        a.store(0);
    web_sink = {};
    test_tone.store(false);
}
