// The daemon's way to the host: the command runner, the paths, the interfaces, the
// kernel's figures and the quoting.
#include "system/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/utf8.h"
#include "hw/iio.h"

namespace {

// The paths and the runner are plain globals without a lock, so they must be set before another
// thread uses this module; only the demo flag is atomic.
HostPaths paths;
HostRunner runner;
std::atomic<bool> demo{false};

std::string proc_file(const char* rest) { return paths.proc + rest; }

// Returns the wait status of system(), not the exit code: a command that exits with 1 gives 256,
// and -1 means that no child could be created.
int shell_run(const std::string& command) { return system(command.c_str()); }

// Returns at once; the caller owns the child and must wait for the pid, or it stays behind as a
// zombie.
pid_t shell_spawn(const std::string& script)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The new session makes the child the leader of its own process group, so a signal to the
        // negative pid reaches the shell and the commands it started in that group.
        setsid();
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the parent's exit handlers and leaves its
        // copied stdio buffers unflushed, which exit() would write a second time.
        _exit(127);
    }
    return pid;
}

// The exit status is dropped: a command that fails still gives what it printed, possibly "".
// Nothing is returned only when popen itself fails.
std::optional<std::string> shell_read(const std::string& command)
{
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string system_hostname()
{
    // Zero-filled and passed one byte short, so the name stays terminated even where gethostname
    // truncates it.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    return buf;
}

std::optional<std::vector<HostAddress>> system_addresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<HostAddress> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // Some entries carry no address at all, so the pointer is tested before the family is
        // read. An interface with two IPv4 addresses gives two results.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        HostAddress h;
        h.name = a->ifa_name;
        char buf[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf))
            continue;
        h.ip = buf;
        if (a->ifa_netmask) {
            in_addr m = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr;
            if (inet_ntop(AF_INET, &m, buf, sizeof buf))
                h.mask = buf;
            h.prefix = __builtin_popcount(m.s_addr);
        }
        out.push_back(std::move(h));
    }
    freeifaddrs(list);
    return out;
}

std::string ipv4_text(const sockaddr* a)
{
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf))
        return {};
    return buf;
}

} // namespace

void host_set_paths(const HostPaths& p) { paths = p; }
const HostPaths& host_paths() { return paths; }

// Replaces the whole runner; members set by an earlier call are not kept.
void host_set_runner(HostRunner r) { runner = std::move(r); }
int host_run(const std::string& command) { return runner.run ? runner.run(command) : shell_run(command); }
pid_t host_spawn(const std::string& script) { return runner.spawn ? runner.spawn(script) : shell_spawn(script); }
std::optional<std::string> host_read(const std::string& command)
{
    return runner.read ? runner.read(command) : shell_read(command);
}

std::string host_name() { return runner.hostname ? runner.hostname() : system_hostname(); }
std::optional<std::vector<HostAddress>> host_addresses()
{
    return runner.addresses ? runner.addresses() : system_addresses();
}

// Goes through host_addresses, so a runner's address list applies here too. A failed listing looks
// the same as an interface without an address.
std::optional<std::string> host_ipv4_of(const std::string& name)
{
    for (const HostAddress& a : host_addresses().value_or(std::vector<HostAddress>{}))
        if (a.name == name)
            return a.ip;
    return std::nullopt;
}

// Asks the system directly even when a runner is set.
std::optional<std::vector<HostInterface>> host_interfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<HostInterface> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs lists an interface once per address, so entries are merged by name. The
        // pointer is looked up anew for each entry because emplace_back may move the elements.
        HostInterface* i = nullptr;
        for (HostInterface& seen : out)
            if (seen.name == a->ifa_name)
                i = &seen;
        if (!i) {
            i = &out.emplace_back();
            i->name = a->ifa_name;
        }
        i->up = a->ifa_flags & IFF_UP;
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && i->ipv4.empty())
            i->ipv4 = ipv4_text(a->ifa_addr);
    }
    freeifaddrs(list);
    return out;
}

std::optional<std::vector<HostCpuTicks>> host_cpu_ticks()
{
    FILE* f = fopen(proc_file("/stat").c_str(), "r");
    if (!f)
        return std::nullopt;
    std::vector<HostCpuTicks> out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // "%u" skips blanks, so the all-CPU line "cpu  …" would pass as a core numbered by its user time.
        if (strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9')
            continue;
        HostCpuTicks t;
        unsigned cpu = 0;
        unsigned long long* v = t.ticks;
        int n = sscanf(line, "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                       &v[5], &v[6], &v[7]);
        if (n < 1)
            continue;
        t.cpu = int(cpu);
        // The core number is one of the n conversions: "cpu0 10 20 30" gives n = 4, count = 3 and
        // ticks 10, 20, 30, 0 and so on.
        t.count = n - 1;
        out.push_back(t);
    }
    fclose(f);
    return out;
}

std::optional<unsigned long long> host_process_ticks()
{
    FILE* f = fopen(proc_file("/self/stat").c_str(), "r");
    if (!f)
        return std::nullopt;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name in parentheses may hold blanks and ')': the fields follow the last one.
    const char* p = strrchr(buf, ')');
    if (!p)
        return std::nullopt;
    unsigned long long ut, stt;
    // Skips the state and ten numbers after the parenthesis to reach fields 14 and 15. Skipped
    // conversions are not counted, so a full match returns 2.
    if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &stt) != 2)
        return std::nullopt;
    return ut + stt;
}

std::optional<std::vector<HostIfaceBytes>> host_iface_bytes()
{
    FILE* f = fopen(proc_file("/net/dev").c_str(), "r");
    if (!f)
        return std::nullopt;
    std::vector<HostIfaceBytes> out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // The heading lines have no colon and drop out here. The colon is blanked because a
        // counter may follow it directly: "eth0:123" would otherwise be read as one name.
        char* colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = ' ';
        char name[16];
        unsigned long long rx, tx;
        // Received bytes are the first counter and sent bytes the ninth, hence seven skipped
        // between them. The width 15 leaves room for the terminator in name.
        if (sscanf(line, " %15s %llu %*u %*u %*u %*u %*u %*u %*u %llu", name, &rx, &tx) != 3)
            continue;
        out.push_back({name, rx, tx});
    }
    fclose(f);
    return out;
}

std::optional<double> host_uptime_s()
{
    FILE* f = fopen(proc_file("/uptime").c_str(), "r");
    if (!f)
        return std::nullopt;
    double up = 0;
    bool ok = fscanf(f, "%lf", &up) == 1;
    fclose(f);
    return ok ? std::optional<double>(up) : std::nullopt;
}

std::vector<std::string> host_default_gateways(const std::string& route_file, bool first_only)
{
    std::vector<std::string> out;
    FILE* f = fopen(route_file.c_str(), "r");
    if (!f)
        return out;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char ifname[32];
        unsigned dest = 0, gw = 0;
        // The heading fails the conversion count, and a default route without a gateway has gw 0.
        // On a little-endian host "eth0 00000000 0101A8C0" gives 192.168.1.1.
        if (sscanf(line, "%31s %x %x", ifname, &dest, &gw) != 3 || dest != 0 || gw == 0)
            continue;
        in_addr a{};
        a.s_addr = gw; // the file holds the address in network order, printed as a host word
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &a, buf, sizeof buf))
            out.emplace_back(buf);
        if (first_only)
            break;
    }
    fclose(f);
    return out;
}

std::vector<std::string> host_default_gateways(bool first_only)
{
    return host_default_gateways(proc_file("/net/route"), first_only);
}

std::string host_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        // Closes the quoted part, adds an escaped quote and opens the next part: it's becomes
        // 'it'\''s'. Empty text gives '', which the shell still sees as one argument.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

void host_set_demo(bool d) { demo.store(d); }
bool host_demo() { return demo.load(); }
bool host_changes_allowed() { return !demo.load() && !iio_device_dir().empty(); }

// An empty file or an empty first line gives "", not nothing.
std::optional<std::string> host_first_line(const std::string& path, size_t max)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return std::nullopt;
    std::string line;
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n' && line.size() < max)
        line += char(c);
    fclose(f);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string host_text(const std::string& text, size_t max)
{
    // The cut comes after the repair, so max holds for the repaired text even if the repair
    // changed its length.
    std::string s = utf8_repair(text.data(), text.size());
    s.resize(utf8_cut(s.data(), s.size(), max));
    return s;
}

// An empty runner means the real shell again, so a test must set its own runner anew after this
// call.
void host_reset_for_test()
{
    paths = HostPaths{};
    runner = HostRunner{};
    demo.store(false);
}
