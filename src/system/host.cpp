// The system services' way to the host: the command runner, the paths and the quoting.
#include "system/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/utf8.h"
#include "hw/board.h"
#include "hw/iio.h"

namespace {

// Process-wide state behind the host_ calls. Until host_set_paths or host_set_runner replaces a
// whole object, the defaults apply: the real directories and, because the runner is tested member
// by member, the real system call for each empty member. A test can so fake one call and leave the
// others real.
HostPaths paths;
HostRunner runner;

// Returns the raw wait status of system(), not the exit code: a command that exits with 1 gives
// 256 on Linux.
int shell_run(const std::string& command) { return system(command.c_str()); }

pid_t shell_spawn(const std::string& script)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The own session makes the child leader of a new process group, so the whole job can be
        // signalled through the negative pid.
        setsid();
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        // _exit skips the daemon's exit handlers and its copied stdio buffers, which exit() would
        // run and flush a second time.
        _exit(127);
    }
    // The parent does not wait: the caller owns the pid and has to reap it.
    return pid;
}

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
    // The exit status is dropped, so a failing command still returns what it printed, possibly an
    // empty string.
    pclose(p);
    return out;
}

std::string system_hostname()
{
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
        // An interface can be listed without an address; one with two IPv4 addresses gives two
        // entries.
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

} // namespace

void host_set_paths(const HostPaths& p) { paths = p; }
const HostPaths& host_paths() { return paths; }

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

std::string host_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool host_changes_allowed() { return !fake_board() && !iio_device_dir().empty(); }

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
    std::string s = utf8_repair(text.data(), text.size());
    // The cut follows the repair, so the limit applies to the repaired bytes.
    s.resize(utf8_cut(s.data(), s.size(), max));
    return s;
}

void host_reset_for_test()
{
    paths = HostPaths{};
    runner = HostRunner{};
}
