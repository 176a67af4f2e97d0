// Cost of building the status message on the simulated board.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/cfg.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "rx/tune.h"
#include "support/test_support.h"
#include "web/http.h"
#include "web/status.h"
#include "web/ws.h"

namespace {

// A fresh simulated board with the bank present and the status module reset.
struct StatusBoard {
    TempDir dir;
    StatusBoard()
    {
        reset_all_modules_for_test();
        cfg_set_data_dir(dir.path());
        board_open(dir.file("nep").c_str());
        bank_set_present(true);
        status_reset_for_test();
    }
    ~StatusBoard() { reset_all_modules_for_test(); }
};

// One web page on a socketpair, so that every status step builds and sends: its output
// is taken from the slot's buffer (nothing reaches the socket).
struct PageClient {
    int slot = -1, peer = -1;
    PageClient()
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        peer = sv[1];
        slot = web_adopt_for_test(sv[0]);
        std::string up = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        web_feed_for_test(slot, up.data(), up.size());
        drain();
    }
    ~PageClient()
    {
        web_close_for_test(slot);
        ::close(peer);
    }
    void drain()
    {
        if (WebConn* c = web_conn(slot))
            c->out.sent = c->out.len;
    }
};

// Register contents that move from block to block, as a receiving FPGA's do.
void publish_block(uint32_t counter)
{
    reg_write(reg::ST_LOCK, 0xD6C00000u);
    reg_write(reg::ST_TIMING, (3u << 29) | (1u << 28) | (2u << 24) | (counter & 0xFF));
    reg_write(reg::ST_VIDEO_SN, (16u << 16) | (900 + counter % 200));
    reg_write(reg::ST_SEARCH, reg::ST_SEARCH_VLOCK);
    reg_write(reg::ST_NICAM, 0x80000000u | (12u << 25) | (200u << 17));
    reg_write(reg::ST_NICAM_NAME1, 0x50493442);
    reg_write(reg::ST_NICAM_NAME2, 0x47502020);
    reg_write(reg::ST_NOISE_L, 600 + counter % 50);
    reg_write(reg::ST_NOISE_R, 700 + counter % 70);
    reg_write(reg::ST_FM_CARRIERS, (4000u + counter % 100) << 16 | 3900u);
    reg_write(reg::ST_METER_NICAM, (counter * 97 % 32768) << 16 | (counter * 89 % 32768));
    reg_write(reg::ST_METER_FM, (counter * 83 % 32768) << 16 | (counter * 79 % 32768));
    reg_write(reg::ST_METER_OUT, (counter * 73 % 32768) << 16 | (counter * 71 % 32768));
    reg_write(reg::ST_NICAM_FRAMES, counter * 20);
    reg_write(reg::ST_NICAM_ERRORS, counter / 3);
    reg_write(reg::STATUS_COUNT, counter);
}

} // namespace

// Every iteration one message with everything in it, the once-a-second reads included
// (the time jumps a second each time).
static void BM_StatusMessage(benchmark::State& state)
{
    StatusBoard board;
    uint32_t counter = 0;
    int64_t now = 0;
    for (auto _ : state) {
        reg_write(reg::STATUS_COUNT, ++counter);
        now += 1000; // past every throttle, so each iteration builds a message
        status_step(now);
        benchmark::DoNotOptimize(status_last());
    }
}
BENCHMARK(BM_StatusMessage);

// A steady stream at "rate" 50 with one web page connected: the main loop calls the step
// every 2 ms, the FPGA publishes a block every 313 lines of 64 us (20.032 ms). One
// iteration is one FPGA period, so one message and about ten passes without work. Unless
// with_slow_reads, the passes on which the once-a-second reads fall (every 1000 ms from
// the first message) are left out of the timing; BM_StatusSlowReads measures them.
static void status_stream_50(benchmark::State& state, bool with_slow_reads)
{
    StatusBoard board;
    cfg_set_num("rate", 50);
    status_rate_apply();
    PageClient page;
    const int64_t period_us = int64_t(reg_read(reg::STATUS_RATE) & 0xFFFF) * 64;
    int64_t now_us = 0, next_block_us = 0, last_slow_ms = -1000000;
    uint32_t counter = 0;
    int64_t messages = 0, slow_passes = 0;
    for (auto _ : state) {
        next_block_us += period_us;
        publish_block(++counter);
        // Passes until the next publication; the first one after it builds the message.
        for (bool first = true; now_us < next_block_us; now_us += 2000, first = false) {
            int64_t now = now_us / 1000;
            bool slow = !with_slow_reads && first && now - last_slow_ms >= 1000;
            if (slow) {
                state.PauseTiming();
                last_slow_ms = now;
                slow_passes++;
            }
            status_step(now);
            if (slow)
                state.ResumeTiming();
        }
        page.drain();
        messages++;
    }
    auto last = status_last();
    if (!last || last->find("\"seq\":" + std::to_string(counter) + ",") == std::string::npos)
        state.SkipWithError("the stream did not build every block");
    state.counters["messages"] = double(messages);
    state.counters["slow_passes_left_out"] = double(slow_passes);
    state.SetItemsProcessed(messages);
}

static void BM_StatusStream50(benchmark::State& state) { status_stream_50(state, false); }
BENCHMARK(BM_StatusStream50);

// The same stream with the once-a-second reads in it, as the daemon sees it.
static void BM_StatusStream50WithSlowReads(benchmark::State& state) { status_stream_50(state, true); }
BENCHMARK(BM_StatusStream50WithSlowReads);

// The once-a-second reads of the status step on their own: temperatures, the CPU
// counters of /proc/stat and /proc/self/stat, the interfaces and /proc/net/dev.
static void BM_StatusSlowReads(benchmark::State& state)
{
    StatusBoard board;
    int64_t now = 0;
    for (auto _ : state)
        status_read_system(now += 1000);
}
BENCHMARK(BM_StatusSlowReads);

// The REST status object from the last snapshot.
static void BM_StatusRestObject(benchmark::State& state)
{
    StatusBoard board;
    publish_block(1);
    status_step(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(status_rest_object());
}
BENCHMARK(BM_StatusRestObject);
