// The FPGA register bank and frame memory: mapped from /dev/mem on the board, in memory
// on the simulated board.
#include "hw/board.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/fd.h"
#include "core/log.h"
#include "hw/board_sim.h"
#include "hw/iio.h"
#include "hw/regmap.h"

// The frame window may lie at or above 2 GiB, beyond a 32-bit mmap offset.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {
// The bank is either the uncached mapping or the in-memory words; both are accessed
// through atomic_ref so that concurrent threads see whole words, as the bus gives them.
uint32_t* bank = nullptr;
const uint8_t* frame_window = nullptr;
bool present = false;
bool fake = false;
std::string mem_path = "/dev/mem";
BoardOpenedHook opened_hook = nullptr;

alignas(64) uint32_t fake_bank[reg::BANK_WORDS];
std::unique_ptr<uint32_t[]> fake_frames; // 3 MB, allocated only on the simulated board
std::atomic<MsFifoFeeder*> ms_feeder{nullptr};
std::atomic<RegScript*> reg_script{nullptr};
std::atomic<uint32_t> reg_script_offset{0};
std::atomic<uint64_t> overwritten{0};
std::atomic<int64_t> overwritten_logged_ms{INT64_MIN / 2};

// The write trace (board_trace_start_for_test); the flag is the only cost while it is off.
std::atomic<bool> trace_on{false};
std::mutex trace_mutex;
std::thread::id trace_thread;
std::string trace_text;
thread_local bool sim_writing = false; // inside board_tick: the FPGA's own writes

void trace_line(const char* line)
{
    std::lock_guard lock(trace_mutex);
    if (trace_on.load(std::memory_order_relaxed) && std::this_thread::get_id() == trace_thread && !sim_writing)
        trace_text.append(line).push_back('\n');
}

constexpr uint32_t FRAME_BUFFERS = 3;
constexpr int64_t OVERWRITTEN_LOG_MS = 10000;

inline std::atomic_ref<uint32_t> word(uint32_t offset)
{
    return std::atomic_ref<uint32_t>(bank[(offset & (reg::BANK_BYTES - 1)) >> 2]);
}
} // namespace

uint32_t reg_read(uint32_t offset)
{
    if (!bank)
        return 0;
    if (fake) {
        uint32_t o = offset & (reg::BANK_BYTES - 4);
        if (o == reg::MS_FIFO || o == reg::MS_FIFO_LEVEL) {
            if (MsFifoFeeder* f = ms_feeder.load())
                return o == reg::MS_FIFO ? f->pop() : f->level();
        }
        if (RegScript* s = reg_script.load(); s && o == reg_script_offset.load())
            return s->read();
    }
    return word(offset).load(std::memory_order_relaxed);
}

void reg_write(uint32_t offset, uint32_t value)
{
    if (!bank)
        return;
    offset &= ~3u;
    if (trace_on.load(std::memory_order_relaxed)) [[unlikely]] {
        char line[40];
        snprintf(line, sizeof line, "reg %u 0x%08x", unsigned(offset), unsigned(value));
        trace_line(line);
    }
    if (fake && offset == reg::STROBE) {
        // The simulated FPGA only knows the searcher strobe; other strobes are no-ops.
        if (value & reg::STROBE_SEARCH) {
            word(reg::ST_SEARCH).fetch_or(reg::ST_SEARCH_BUSY, std::memory_order_relaxed);
            board_sim_search_started();
        }
        return;
    }
    word(offset).store(value, std::memory_order_relaxed);
}

const uint8_t* frame_buffer(int n)
{
    if (n < 0 || n > 2 || !frame_window)
        return nullptr;
    return frame_window + size_t(n) * reg::FRAME_BUFFER_BYTES;
}

// A 64-byte block is sixteen independent aligned 32-bit loads, unrolled so that they
// overlap; word pairs are joined in a register so that the stores are half as many. A
// 64-bit host (the simulated board) loads each pair at once.
void frame_copy(void* dst, const uint8_t* src, size_t bytes)
{
    auto* out = static_cast<uint8_t*>(dst);
    auto* in = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(src));
    auto word = [in](size_t i) { return std::atomic_ref<uint32_t>(in[i]).load(std::memory_order_relaxed); };
    const size_t words = bytes / 4;
    size_t i = 0;
    if constexpr (sizeof(void*) >= 8 && std::atomic_ref<uint64_t>::is_always_lock_free) {
        if (reinterpret_cast<uintptr_t>(src) % std::atomic_ref<uint64_t>::required_alignment == 0) {
            auto* pairs = reinterpret_cast<uint64_t*>(in);
            for (; i + 16 <= words; i += 16) {
#pragma GCC unroll 8
                for (size_t k = 0; k < 16; k += 2) {
                    const uint64_t pair = std::atomic_ref<uint64_t>(pairs[(i + k) / 2]).load(std::memory_order_relaxed);
                    std::memcpy(out + 4 * (i + k), &pair, 8);
                }
            }
        }
    }
    for (; i + 16 <= words; i += 16) {
#pragma GCC unroll 8
        for (size_t k = 0; k < 16; k += 2) {
            const uint64_t a = word(i + k), b = word(i + k + 1);
            const uint64_t pair = std::endian::native == std::endian::little ? a | b << 32 : b | a << 32;
            std::memcpy(out + 4 * (i + k), &pair, 8);
        }
    }
    for (; i < words; i++) {
        const uint32_t w = word(i);
        std::memcpy(out + 4 * i, &w, 4);
    }
}

bool frame_intact(uint32_t seq)
{
    // The copy's loads come before the status load: a counter read after them that has not
    // come round proves every word copied was the picture's. (ThreadSanitizer cannot follow
    // fences; its builds run on x86, which never lets a load overtake another.)
#ifndef __SANITIZE_THREAD__
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    const uint32_t moved = (reg_read(reg::PICTURE) - seq) & reg::PICTURE_SEQ_MASK;
    if (moved < FRAME_BUFFERS - 1)
        return true;
    const uint64_t n = overwritten.fetch_add(1) + 1;
    const int64_t now = now_ms();
    int64_t last = overwritten_logged_ms.load();
    if (now - last >= OVERWRITTEN_LOG_MS && overwritten_logged_ms.compare_exchange_strong(last, now))
        log_warn("beeld: beeld overschreven tijdens het kopieren, niet gebruikt (%llu keer)",
                 static_cast<unsigned long long>(n));
    return false;
}

uint64_t frame_overwritten_count() { return overwritten.load(); }

void frame_store_word(int n, size_t byte_offset, uint32_t value)
{
    if (!fake_frames || n < 0 || n > 2 || byte_offset + 4 > reg::FRAME_BUFFER_BYTES)
        return;
    uint32_t& w = fake_frames[(size_t(n) * reg::FRAME_BUFFER_BYTES + byte_offset) / 4];
    std::atomic_ref<uint32_t>(w).store(value, std::memory_order_relaxed);
}

void frame_store_words(int n, size_t byte_offset, const uint32_t* words, size_t count)
{
    if (!fake_frames || n < 0 || n > 2 || byte_offset > reg::FRAME_BUFFER_BYTES)
        return;
    count = std::min(count, (reg::FRAME_BUFFER_BYTES - byte_offset) / 4);
    uint32_t* w = &fake_frames[(size_t(n) * reg::FRAME_BUFFER_BYTES + byte_offset) / 4];
    for (size_t i = 0; i < count; i++)
        std::atomic_ref<uint32_t>(w[i]).store(words[i], std::memory_order_relaxed);
}

bool bank_present() { return present; }
void bank_set_present(bool p) { present = p; }
bool fake_board() { return fake; }

bool board_fpga_newer_than(uint32_t build)
{
    return fake || (bank_present() && reg_read(reg::BUILD_TIME) > build);
}

void board_tick(int64_t now)
{
    if (fake) {
        sim_writing = true;
        board_sim_tick(now);
        sim_writing = false;
    }
}

void board_trace_start_for_test()
{
    std::lock_guard lock(trace_mutex);
    trace_text.clear();
    trace_thread = std::this_thread::get_id();
    trace_on.store(true, std::memory_order_relaxed);
}

std::string board_trace_take_for_test()
{
    std::lock_guard lock(trace_mutex);
    trace_on.store(false, std::memory_order_relaxed);
    return std::exchange(trace_text, std::string());
}

void board_trace_iio(const char* name, const char* text)
{
    if (!trace_on.load(std::memory_order_relaxed)) [[likely]]
        return;
    std::string line = std::string("iio ") + name + " " + text;
    // One line per write, whatever the text holds.
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    trace_line(line.c_str());
}

std::optional<double> board_cn27_override() { return fake ? board_sim_cn27_override() : std::nullopt; }

void board_set_ms_fifo_feeder(MsFifoFeeder* feeder) { ms_feeder.store(feeder); }

void board_set_reg_script(uint32_t offset, RegScript* script)
{
    reg_script.store(nullptr);
    reg_script_offset.store(offset & (reg::BANK_BYTES - 4));
    reg_script.store(script);
}

void board_set_mem_path(const std::string& path) { mem_path = path; }

void board_reset_for_test()
{
    if (bank && !fake)
        munmap(bank, reg::BANK_BYTES);
    if (frame_window && !fake)
        munmap(const_cast<uint8_t*>(frame_window), reg::FRAME_WINDOW_BYTES);
    bank = nullptr;
    frame_window = nullptr;
    present = false;
    fake = false;
    memset(fake_bank, 0, sizeof fake_bank);
    fake_frames.reset();
    ms_feeder.store(nullptr);
    reg_script.store(nullptr);
    overwritten.store(0);
    overwritten_logged_ms.store(INT64_MIN / 2);
    mem_path = "/dev/mem";
    board_trace_take_for_test();
    opened_hook = nullptr;
}

namespace {

int open_board(const char* fake_dir)
{
    if (fake_dir) {
        fake = true;
        memset(fake_bank, 0, sizeof fake_bank);
        fake_frames = std::make_unique<uint32_t[]>(reg::FRAME_WINDOW_BYTES / 4);
        bank = fake_bank;
        frame_window = reinterpret_cast<const uint8_t*>(fake_frames.get());
        board_sim_setup(fake_dir);
        return 0;
    }

    UniqueFd fd(open(mem_path.c_str(), O_RDWR | O_SYNC));
    if (!fd) {
        perror(mem_path.c_str());
        return -1;
    }
    void* m = mmap(nullptr, reg::BANK_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), reg::BANK_PHYS);
    fd.reset();
    if (m == MAP_FAILED) {
        perror("mmap");
        return -1;
    }
    bank = static_cast<uint32_t*>(m);

    if (reg_read(reg::ID) == reg::BANK_ID_ORB1) {
        UniqueFd ro(open(mem_path.c_str(), O_RDONLY | O_SYNC));
        uint32_t phys = reg_read(reg::FRAME_PHYS);
        if (ro && phys != 0) {
            void* w = mmap(nullptr, reg::FRAME_WINDOW_BYTES, PROT_READ, MAP_SHARED, ro.get(), off_t(phys));
            if (w != MAP_FAILED)
                frame_window = static_cast<const uint8_t*>(w);
        }
    }

    if (iio_open_devices() != 0)
        fputs("ruzo: ad9361-phy niet gevonden\n", stderr);
    return 0;
}

} // namespace

void board_set_opened_hook(BoardOpenedHook hook) { opened_hook = hook; }

int board_open(const char* fake_dir)
{
    int rc = open_board(fake_dir);
    if (rc == 0 && opened_hook)
        opened_hook(fake);
    return rc;
}
