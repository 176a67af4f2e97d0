// Cost of the system information message as the main loop builds it on the simulated board
// (boot digest and previous version cached), beside the bare reads of the same host files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/rundir.h"
#include "hw/board.h"
#include "support/test_support.h"
#include "system/firmware.h"
#include "system/host.h"
#include "system/sysinfo.h"

namespace {

// The simulated board as the daemon opens it: the host's own system files, read only, and
// the run directory and the card inside the fake-board directory.
struct SysinfoBoard {
    TempDir dir;
    SysinfoBoard()
    {
        reset_all_modules_for_test();
        std::string fake = dir.file("nep");
        board_open(fake.c_str());
        run_dir_set(fake + "/tmp");
        mkdir(run_dir().c_str(), 0700);
        fw_storage_init(fake);
        mkdir((fake + "/sd").c_str(), 0755);
        write_file(fake + "/sd/BOOT.bin", "boot image");
        sysinfo_build(); // fills the caches, as the first "sys" after start-up does
    }
    ~SysinfoBoard() { reset_all_modules_for_test(); }
};

// Whole-file read of path into buf; the bytes read, or -1 when it cannot be opened.
ssize_t read_whole(const std::string& path, char* buf, size_t size)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size);
    close(fd);
    return n;
}

} // namespace

static void BM_SysinfoBuild(benchmark::State& state)
{
    SysinfoBoard board;
    for (auto _ : state) {
        JsonPtr m = sysinfo_build();
        benchmark::DoNotOptimize(m.get());
    }
}
BENCHMARK(BM_SysinfoBuild);

// The anchor: the files one message reads (the route table and the resolver twice, as the
// summary and the interface list each read them), the uptime, the interfaces' attributes,
// the host name and getifaddrs, with nothing parsed and nothing built.
static void BM_SysinfoBareReads(benchmark::State& state)
{
    SysinfoBoard board;
    const HostPaths& p = host_paths();
    const std::string route = p.proc + "/net/route", resolv = p.etc + "/resolv.conf", uptime = p.proc + "/uptime";
    char buf[4096];
    for (auto _ : state) {
        ssize_t total = 0;
        for (const std::string* f : {&route, &resolv, &route, &resolv, &uptime})
            total += read_whole(*f, buf, sizeof buf);
        for (const char* name : {"eth0", "usb0"}) {
            std::string base = p.sys_net + "/" + name;
            if (read_whole(base + "/address", buf, sizeof buf) < 0)
                continue;
            total += read_whole(base + "/operstate", buf, sizeof buf);
            total += read_whole(base + "/speed", buf, sizeof buf);
        }
        char host[256];
        gethostname(host, sizeof host);
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0)
            freeifaddrs(list);
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_SysinfoBareReads);
