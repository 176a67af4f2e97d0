// The controller box's two costs: a 1 MiB update over a socat pty to the box emulator
// beside a plain write loop of the same bytes, and the standard K record beside parsing.
// The update runs over the bare pty (argument 0) and over a line paced like the board's
// 5 Mbaud port (500 000 bytes a second), where one chunk's answer waits for its bytes.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "controller/ctrl_firmware.h"
#include "controller/link.h"
#include "core/cfg.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "support/test_support.h"
#include "web/status.h"

namespace {

constexpr size_t IMAGE_BYTES = 1 << 20;

int64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A plain application image of 1 MiB with the marker the update looks for.
std::string image()
{
    std::string img(IMAGE_BYTES, '\0');
    for (size_t i = 0; i < img.size(); i++)
        img[i] = char((i * 13) >> 3);
    img[0] = char(0xE9);
    const std::string marker = "ORB-RX-Controller V9.9.9\n";
    img.replace(IMAGE_BYTES / 2, marker.size(), marker);
    return img;
}

// A socat pty pair: A for the link (or the plain loop), B for the emulator.
struct PtyPair {
    TempDir dir;
    std::string a = dir.file("A"), b = dir.file("B");
    pid_t socat = -1;
    PtyPair()
    {
        socat = spawn_process({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, {}, -1, -1);
        wait_until([&] { return file_exists(a) && file_exists(b); }, std::chrono::seconds(10));
    }
    ~PtyPair()
    {
        kill(socat, SIGTERM);
        waitpid(socat, nullptr, 0);
    }
};

pid_t emulator(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {PEER_PYTHON, std::string(RUZO_SOURCE_DIR) + "/tests/controller/box_emulator.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_process(argv, {}, -1, -1);
}

bool exited(pid_t pid, int* status)
{
    return waitpid(pid, status, WNOHANG) == pid;
}

void BM_CtrlUpdate1MiBOverPty(benchmark::State& state)
{
    PtyPair pty;
    const std::string img = image();
    reset_all_modules_for_test();
    setenv("RUZO_CTRL_TTY", pty.a.c_str(), 1);
    ctrl_set_sinks({});
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        pid_t box = emulator({"--answer", pty.b, std::to_string(state.range(0))});
        // Present once its hello is read.
        for (int64_t end = mono_ms() + 10000; !ctrl_box_present() && mono_ms() < end; usleep(1000))
            ctrl_step(mono_ms());
        state.ResumeTiming();
        ok = ok && !ctrl_fw_start(reinterpret_cast<const uint8_t*>(img.data()), img.size(), false);
        int status = -1;
        // The daemon's pass: its 2 ms poll wakes on the port, then the link's step.
        for (int64_t end = mono_ms() + 60000; !exited(box, &status);) {
            struct pollfd p {ctrl_wake_fd(), POLLIN, 0};
            poll(&p, 1, 2);
            ctrl_step(mono_ms());
            if (mono_ms() > end) {
                kill(box, SIGKILL);
                waitpid(box, &status, 0);
                break;
            }
        }
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        state.PauseTiming();
        // Let the link see the box's "done" and its state come back, then start afresh.
        for (int i = 0; i < 50; i++, usleep(2000))
            ctrl_step(mono_ms());
        reset_all_modules_for_test();
        ctrl_set_sinks({});
        state.ResumeTiming();
    }
    unsetenv("RUZO_CTRL_TTY");
    if (!ok)
        state.SkipWithError("the emulator did not take the image");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_BYTES));
}
BENCHMARK(BM_CtrlUpdate1MiBOverPty)->Arg(0)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Anchor: the same bytes written in 4096-byte pieces over the same kind of pty to the
// same emulator process, only read there.
void BM_CtrlUpdate1MiBOverPty_AnchorPlainWrite(benchmark::State& state)
{
    PtyPair pty;
    const std::string img = image();
    int fd = open(pty.a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    for (auto _ : state) {
        state.PauseTiming();
        pid_t box = emulator({"--drain", pty.b, std::to_string(IMAGE_BYTES), std::to_string(state.range(0))});
        usleep(200000); // its interpreter up
        state.ResumeTiming();
        size_t at = 0;
        while (at < img.size()) {
            ssize_t n = write(fd, img.data() + at, std::min<size_t>(4096, img.size() - at));
            if (n > 0) {
                at += size_t(n);
                continue;
            }
            struct pollfd p {fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
        int status;
        waitpid(box, &status, 0);
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_BYTES));
}
BENCHMARK(BM_CtrlUpdate1MiBOverPty_AnchorPlainWrite)
    ->Arg(0)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A real status message of the simulated board.
std::string status_text()
{
    static std::string text;
    if (!text.empty())
        return text;
    TempDir dir;
    reset_all_modules_for_test();
    cfg_set_data_dir(dir.path());
    board_open(dir.file("nep").c_str());
    bank_set_present(true);
    status_reset_for_test();
    for (int64_t now = 1000; now < 5000 && !status_last(); now += 100)
        status_step(now);
    text = status_last().value_or("");
    reset_all_modules_for_test();
    return text;
}

void BM_CtrlStandardKRecord(benchmark::State& state)
{
    const std::string text = status_text();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string k = ctrl_k_records_for_test(text.c_str(), nullptr);
        bytes = k.size();
        benchmark::DoNotOptimize(k);
    }
    state.counters["record_bytes"] = double(bytes);
    state.counters["status_bytes"] = double(text.size());
}
BENCHMARK(BM_CtrlStandardKRecord);

// Anchor: parsing the same text alone.
void BM_CtrlStandardKRecord_AnchorParse(benchmark::State& state)
{
    const std::string text = status_text();
    for (auto _ : state) {
        cJSON* j = cJSON_Parse(text.c_str());
        benchmark::DoNotOptimize(j);
        cJSON_Delete(j);
    }
}
BENCHMARK(BM_CtrlStandardKRecord_AnchorParse);

} // namespace
