// The RorazAdod thread: 1 ms batches over the measurement FIFO, the regulator core on each
// record, registers 192-204 and 24, and the statistics and score it shares.
#include "rx/regulator.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/thread.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "rx/receiver_sinks.h"
#include "rx/regulator_core.h"
#include "rx/rx_keys.h"

namespace {

constexpr int BATCH_RECORDS = 512;
constexpr int UNDERRUN_WAIT_US = 100;
constexpr int UNDERRUN_GIVE_UP_STEPS = 200; // 20 ms: the rest of a long record is not coming
constexpr int64_t VALID_MS = 100;
constexpr uint32_t HEADER = 1u << 31, LONG = 1u << 30;

std::atomic<bool> running{false};
pthread_t thread{};
bool realtime = true; // set before the thread starts, read by it

std::atomic<bool> search_mode{false};
// The score and its window: bits 32-63 window generation, bits 0-31 the score as a float,
// so that a window restart and the thread's update can never interleave.
std::atomic<uint64_t> score_word{0x7FC00000u}; // NaN, generation 0

// The statistics under a sequence lock: odd while the thread rewrites them.
constexpr size_t STAT_WORDS = (sizeof(MsStats) + 7) / 8;
std::atomic<uint32_t> stat_seq{0};
std::atomic<uint64_t> stat_words[STAT_WORDS];
std::atomic<int64_t> published_ms{0}; // 0 = never

uint32_t float_bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}
float bits_float(uint32_t b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}

void score_offer(double z)
{
    uint64_t cur = score_word.load();
    for (;;) {
        float s = bits_float(uint32_t(cur));
        if (!std::isnan(s) && !(z > s))
            return;
        uint64_t next = (cur & 0xFFFFFFFF00000000ull) | float_bits(float(z));
        if (score_word.compare_exchange_weak(cur, next))
            return;
    }
}

void score_new_window()
{
    uint64_t cur = score_word.load();
    while (!score_word.compare_exchange_weak(cur, ((cur >> 32) + 1) << 32 | float_bits(0.0f))) {
    }
}

void publish(const MsStats& s)
{
    uint64_t buf[STAT_WORDS] = {};
    memcpy(buf, &s, sizeof s);
    // Sequentially consistent throughout: a few words a batch, and every step of the
    // sequence lock is one the thread checker can follow (it cannot follow fences).
    uint32_t q = stat_seq.load();
    stat_seq.store(q + 1);
    for (size_t i = 0; i < STAT_WORDS; i++)
        stat_words[i].store(buf[i]);
    stat_seq.store(q + 2);
    published_ms.store(now_ms());
}

void sleep_us(long us)
{
    timespec ts{0, us * 1000};
    nanosleep(&ts, nullptr);
}

// The thread's own state; nothing else touches it.
struct Loop {
    MsCore core;
    double lq = 0;
    bool engage = false;
    uint32_t skipped = 0;
    uint64_t records = 0;
};

int fifo_level() { return int(reg_read(reg::MS_FIFO_LEVEL) & 0x3FFF); }

void batch(Loop& L)
{
    uint32_t lvl = reg_read(reg::MS_FIFO_LEVEL);
    int n = int(lvl & 0x3FFF);
    int handled = 0;
    bool relocked = false, acquired = false;
    uint32_t w[MS_LONG_WORDS];
    while (n > 16 && handled < BATCH_RECORDS) {
        w[0] = reg_read(reg::MS_FIFO);
        n--;
        if (!(w[0] & HEADER)) {
            L.skipped++;
            continue;
        }
        int more = (w[0] & LONG) ? MS_LONG_WORDS - 1 : MS_SHORT_WORDS - 1;
        for (int i = 0; n < more && i < UNDERRUN_GIVE_UP_STEPS; i++) {
            sleep_us(UNDERRUN_WAIT_US);
            n = fifo_level();
        }
        if (n < more) {
            // The header without its words: drop it; what follows is skipped up to the next header.
            L.skipped++;
            continue;
        }
        for (int i = 1; i <= more; i++)
            w[i] = reg_read(reg::MS_FIFO);
        n -= more;
        MsRecord rec;
        if (ms_record_parse(w, more + 1, &rec) != 0)
            continue;
        MsStepOut o = ms_core_step(L.core, rec, search_mode.load(std::memory_order_relaxed));
        handled++;
        L.records++;
        relocked |= o.relocked;
        acquired |= o.acquired;
        if (o.search_result)
            score_offer(o.search_z);
        L.lq += ((L.core.tracking ? L.core.quality : 0) - L.lq) * (1.0 / 4096);
        bool e = L.lq >= 0.15 ? true : L.lq < 0.08 ? false : L.engage;
        if (e != L.engage || L.core.newest_new) {
            L.engage = e;
            L.core.newest_new = false;
            reg_write(reg::MS_ENGAGE, ms_test_word(L.core.newest, L.engage));
        }
    }
    if (handled == 0)
        return;
    reg_write(reg::MS_PHASE, ms_phase_word(L.core.phase));
    reg_write(reg::MS_RATE_ERR, ms_rate_word(L.core.rate));
    reg_write(reg::MS_STATUS, ms_status_word(L.core, relocked, acquired));
    L.core.attention = false;
    // A single store of the command: the main thread writes its own commands here too.
    reg_write(reg::STROBE, reg::STROBE_MS_UPDATE);

    MsStats s;
    s.line = uint32_t(L.core.last_line);
    s.tracking = L.core.tracking;
    s.phase = L.core.phase;
    s.rate = L.core.rate;
    s.quality = L.core.quality;
    s.long_quality = L.lq;
    s.relocks = L.core.relocks;
    s.acquisitions = L.core.acquisitions;
    s.rejected = L.core.rejected;
    s.skipped_words = L.skipped;
    s.fifo_counter = lvl >> 16;
    s.records = L.records;
    publish(s);
}

void* thread_main(void*)
{
    if (realtime) {
        sched_param sp{};
        sp.sched_priority = 50;
        int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        if (err != 0)
            log_warn("msa: geen realtime-voorrang (%d)", err);
        else
            log_info("msa: realtime-voorrang (SCHED_FIFO 50)");
    }
    static Loop L; // large; one per process
    L = Loop{};
    ms_core_init(L.core);
    L.core.newest_new = false;
    reg_write(reg::MS_ENGAGE, ms_test_word(L.core.newest, false));
    while (running.load()) {
        batch(L);
        sleep_us(1000);
    }
    return nullptr;
}

int start(bool rt)
{
    if (running.exchange(true))
        return 0;
    realtime = rt;
    if (int err = thread_start_worker(&thread, thread_main); err != 0) {
        log_warn("msa: geen thread");
        running.store(false);
        return -1;
    }
    log_info("msa: regeling RorazAdod v0.3a gestart");
    return 0;
}

} // namespace

int ms_start(bool simulated_board)
{
    if (simulated_board)
        return running.load() ? 0 : -1;
    return start(true);
}
bool ms_running() { return running.load(); }

int ms_start_for_test() { return start(false); }

void ms_stop_for_test()
{
    if (running.exchange(false))
        pthread_join(thread, nullptr);
}

//  Register 72: bit 0 "ms", 1 "ms_cont_off", 2 "ms_mask_off", 8 no burst ("ms_noburst" or
//  the colour-off condition), 12 "ms_gainfix", bits 16-22 sync level 10..80,
//  bits 24-31 gain x 64 (1..255).
void ms_config_apply()
{
    if (!bank_present())
        return;
    double sync = cfg_num(KEY_MS_SYNC);
    uint32_t lvl = std::isnan(sync) ? 37 : uint32_t(std::clamp(std::trunc(sync), 10.0, 80.0));
    double g = cfg_num(KEY_MS_GAIN);
    uint32_t gain = std::isnan(g) ? 64 : uint32_t(std::clamp(std::lround(g * 64), 1L, 255L));
    auto bit = [](bool on, uint32_t b) { return on ? b : 0u; };
    reg_write(reg::MS_CONFIG, bit(cfg_bool(KEY_MS), reg::MS_ON) | bit(cfg_bool(KEY_MS_CONT_OFF), reg::MS_CONT_OFF) |
                                  bit(cfg_bool(KEY_MS_MASK_OFF), reg::MS_MASK_OFF) |
                                  bit(cfg_bool(KEY_MS_NOBURST) || colour_off_condition(), reg::MS_NOBURST) |
                                  bit(cfg_bool(KEY_MS_GAINFIX), reg::MS_GAINFIX) | lvl << reg::MS_SYNC_SHIFT |
                                  gain << reg::MS_GAIN_SHIFT);
}

MsStats ms_stats()
{
    uint64_t buf[STAT_WORDS];
    for (;;) {
        uint32_t q1 = stat_seq.load();
        if (q1 & 1)
            continue;
        for (size_t i = 0; i < STAT_WORDS; i++)
            buf[i] = stat_words[i].load();
        if (stat_seq.load() == q1)
            break;
    }
    MsStats s;
    memcpy(&s, buf, sizeof s);
    int64_t at = published_ms.load();
    s.valid = at != 0 && now_ms() - at <= VALID_MS;
    return s;
}

bool ms_stats_hold_lock()
{
    MsStats s = ms_stats();
    return s.valid && s.long_quality >= 0.7;
}

void ms_search_mode_set(bool on)
{
    search_mode.store(on);
    score_new_window();
}
void ms_score_restart() { score_new_window(); }
double ms_score_read() { return bits_float(uint32_t(score_word.load())); }

void ms_reset_for_test()
{
    ms_stop_for_test();
    search_mode.store(false);
    score_word.store(0x7FC00000u);
    publish(MsStats{});
    published_ms.store(0);
}
