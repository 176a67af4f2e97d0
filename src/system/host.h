// The daemon's way to the host: one command runner for every shell job, the directories of
// the system files, the interfaces and the kernel's figures ("/proc"), single quoting, and
// whether the host may be changed. No other module lists interfaces or reads "/proc".
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the system files live; tests point every one of them into a temporary tree. The run
// directory ("fw", "orb-mac-klaar", "orb-sw") is core's run_dir().
struct HostPaths {
    std::string etc = "/etc";            // "network/interfaces", "resolv.conf", "hostname"
    std::string mac_file = "/mnt/jffs2/mac";
    std::string proc = "/proc";          // "uptime", "stat", "self/stat", "net/dev", "net/route"
    std::string sys_net = "/sys/class/net";
    std::string avahi_services = "/etc/avahi/services"; // the daemon's DNS-SD service files
};
void host_set_paths(const HostPaths& paths);
const HostPaths& host_paths();

// One IPv4 address of an interface, as getifaddrs lists them.
struct HostAddress {
    std::string name;
    std::string ip;
    std::optional<std::string> mask; // dotted decimal, when known
    int prefix = 0;                  // one bits of the mask
};

// Every shell job goes through one runner: a short command waited for, a background
// "sh -c" in its own session, and a command whose standard output is read.
struct HostRunner {
    std::function<int(const std::string& command)> run;
    std::function<pid_t(const std::string& script)> spawn; // the child's pid, or -1
    std::function<std::optional<std::string>(const std::string& command)> read;
    std::function<std::string()> hostname;                    // gethostname
    std::function<std::optional<std::vector<HostAddress>>()> addresses; // getifaddrs
};
// Members left empty run the real shell.
void host_set_runner(HostRunner runner);
int host_run(const std::string& command);
pid_t host_spawn(const std::string& script);
std::optional<std::string> host_read(const std::string& command);
std::string host_name();
// The IPv4 addresses of every interface, in getifaddrs order; nothing when that fails.
std::optional<std::vector<HostAddress>> host_addresses();

// The first IPv4 address of interface name, in getifaddrs order; nothing without one.
std::optional<std::string> host_ipv4_of(const std::string& name);

// One interface as getifaddrs lists it: whether it is up, and its first IPv4 address.
struct HostInterface {
    std::string name;
    bool up = false;
    std::string ipv4; // "" without one
};
// Every interface once, in getifaddrs order; nothing when that fails.
std::optional<std::vector<HostInterface>> host_interfaces();

// One "cpuN" line of "stat": its counters in the file's order (user, nice, system, idle,
// iowait, irq, softirq, steal), as many as the line has up to eight; the rest are 0.
struct HostCpuTicks {
    int cpu = 0;
    int count = 0;
    unsigned long long ticks[8] = {};
};
// Every "cpuN" line of "stat", without the all-CPU line; nothing when it cannot be read.
std::optional<std::vector<HostCpuTicks>> host_cpu_ticks();
// The user and system ticks of this process ("self/stat"); nothing when unreadable.
std::optional<unsigned long long> host_process_ticks();
// The byte counters of every interface in "net/dev", in the file's order.
struct HostIfaceBytes {
    std::string name;
    unsigned long long rx = 0, tx = 0;
};
std::optional<std::vector<HostIfaceBytes>> host_iface_bytes();
// Seconds since boot ("uptime"); nothing when unreadable.
std::optional<double> host_uptime_s();
// The gateways of the default routes in route_file (the format of "net/route"), in its
// order; only the first when first_only. The NTP thread passes its own file.
std::vector<std::string> host_default_gateways(const std::string& route_file, bool first_only);
// The same from paths().proc.
std::vector<std::string> host_default_gateways(bool first_only);

// text in single quotes for "/bin/sh"; every quote inside becomes '\''. Never cut.
std::string host_quote(std::string_view text);

// The daemon runs on the simulated board: the app tells once the board is open. The
// services then change nothing of the host and answer as a demonstration.
void host_set_demo(bool demo);
bool host_demo();
// Network, host name, MAC, reboot and clock changes: only on the board itself, i.e. outside
// the demonstration and once "ad9361-phy" was found, so a daemon started on a PC changes nothing.
bool host_changes_allowed();

// The first line of a file without its line end, at most max bytes; nothing when unreadable.
std::optional<std::string> host_first_line(const std::string& path, size_t max = 255);

// Outside text for users: invalid UTF-8 repaired, then cut to at most max bytes on a
// character boundary.
std::string host_text(const std::string& text, size_t max);

void host_reset_for_test();
