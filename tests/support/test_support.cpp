/*
 * Gives tests their temporary files, captured log lines, reserved ports, loopback clients and
 * child processes. Child processes all start through spawn_process: run_process waits for one to
 * end, while Daemon keeps the pid so that a test can signal, probe and reap it. Daemon takes its
 * ports from reserve_test_ports, whose locks last as long as the test process, and sends the
 * daemon's stderr to a file that wait_for_log polls. A daemon's settings must be written before
 * start, and its output is read from the same temporary tree, which goes when the Daemon object
 * does.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/modules.h"
#include "app/wiring.h"
#include "core/fd.h"
#include "core/log.h"

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ruzo-test-XXXXXX";
    path_ = mkdtemp(tmpl);
}

TempDir::~TempDir()
{
    // With an error_code remove_all does not throw on a file system error, which would end the
    // program when thrown from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file; use
// file_exists to tell them apart.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Replaces the whole content; the directory must exist already, since an ofstream creates only the
// file.
void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

LogCapture::LogCapture()
{
    // The hook holds this object's address and may run on whichever thread logs, hence the lock
    // around lines_.
    log_set_hook([this](int, const std::string& line) {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(line);
    });
}

// Takes the hook away before lines_ and lock_ are destroyed, so that a later log line does not
// write into a dead object.
LogCapture::~LogCapture() { log_set_hook({}); }

std::vector<std::string> LogCapture::lines() const
{
    // Copies under the lock, so the caller can walk the result while other threads keep logging.
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
}

bool LogCapture::contains(const std::string& text) const
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& l : lines_)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
}

namespace {

constexpr const char* PORT_LOCK_DIR = "/tmp/ruzo-test-ports";
// A test process holds a few dozen at most, so this is room for several parallel runs; the
// lock files stay as few.
constexpr int PORT_POOL = 1024;

// A run of ports from first on; a count of 0 means that no room was found.
struct PortPool {
    int first = 0, count = 0;
};

// Below the ephemeral range when there is room, else above it: no client's source port lands there.
PortPool port_pool()
{
    // These bounds stay in use when the kernel's range cannot be read. With them 32768 - 20000 =
    // 12768 is at least 1024, so the pool is 20000..21023.
    int low = 32768, high = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    if (int l, h; in >> l >> h) {
        low = l;
        high = h;
    }
    if (low - 20000 >= PORT_POOL)
        return {20000, PORT_POOL};
    // Reached when the range starts too low: with 1024..60999 there are 4536 ports above it, and
    // the pool starts at 61000.
    if (65535 - high >= PORT_POOL)
        return {high + 1, PORT_POOL};
    return {};
}

// A trial bind on loopback, which also fails when a socket on every address holds the port. The
// socket closes on return, so the port is free again for the test.
bool bindable(int type, int port)
{
    UniqueFd s(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return s && bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The port's lock, or nothing when another holder (this process included: flock locks belong
// to the open file) has it or the port is bound by something outside the scheme.
UniqueFd lock_port(int port)
{
    // O_CLOEXEC keeps the lock out of programs the test starts: an inherited descriptor shares the
    // lock and would hold it after this process has ended.
    UniqueFd fd(open((std::string(PORT_LOCK_DIR) + "/" + std::to_string(port)).c_str(),
                     O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return {};
    // Probed only under the lock, so that two processes do not take each other's trial socket for
    // a port in use. Returning nothing here closes fd and so drops the lock.
    if (!bindable(SOCK_STREAM, port) || !bindable(SOCK_DGRAM, port))
        return {};
    return fd;
}
} // namespace

int reserve_test_ports(int n)
{
    static std::mutex lock;
    // Never closed: the kernel drops the locks when the process ends, however it ends.
    static auto* held = new std::vector<UniqueFd>;
    static const PortPool pool = port_pool();
    // The start is random within the pool; the test for an empty pool avoids a modulo by zero
    // before the check below can stop the run.
    static int next = pool.count > 0 ? int(std::random_device{}() % unsigned(pool.count)) : 0;
    std::lock_guard<std::mutex> g(lock);
    if (pool.count < n || n < 1) {
        fprintf(stderr, "no room for %d test port(s) beside the ephemeral range\n", n);
        abort();
    }
    mkdir(PORT_LOCK_DIR, 0777);
    for (int tried = 0; tried < pool.count; tried++) {
        // The modulus keeps the whole run inside the pool: with 1024 ports and n = 4 the offset is
        // at most 1020, so the last port is offset 1023. Larger offsets wrap to the start.
        int base = pool.first + (next + tried) % (pool.count - n + 1);
        // Lives for one attempt: when a port of the run is refused, the locks already taken for it
        // are released before the next base is tried.
        std::vector<UniqueFd> taken;
        for (int i = 0; i < n; i++) {
            UniqueFd fd = lock_port(base + i);
            if (!fd)
                break;
            taken.push_back(std::move(fd));
        }
        if (int(taken.size()) == n) {
            // The next search starts just past this run: base 20005 with n = 4 makes next 9, so
            // 20009 is tried first.
            next = base - pool.first + n;
            // Moving the descriptors into held is what keeps the ports reserved after this
            // function returns.
            for (auto& fd : taken)
                held->push_back(std::move(fd));
            return base;
        }
    }
    fprintf(stderr, "no free test port in %d..%d (locks in %s)\n", pool.first, pool.first + pool.count - 1,
            PORT_LOCK_DIR);
    abort();
}

int reserve_test_port() { return reserve_test_ports(1); }

int loopback_connect(int port, const char* from, int rcvbuf)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Set before connect, because the window offered in the TCP handshake depends on the receive
    // buffer.
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from) {
        inet_pton(AF_INET, from, &a.sin_addr);
        // The port in a is still 0 here, so the kernel picks the source port and only the address
        // is fixed. The same struct is then refilled with the destination.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_until_closed(int fd, int timeout_ms, bool* closed)
{
    std::string got;
    // One deadline for the whole read: each poll gets only the time left, so a peer that keeps
    // sending small pieces cannot stretch it.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (closed)
        *closed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[65536];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        // An error such as a reset counts as closed too; only running out of time leaves closed
        // false. What came in before is returned either way.
        if (r <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        got.append(buf, size_t(r));
    }
    return got;
}

std::string loopback_exchange(int port, const std::string& request, int timeout_ms, bool* closed)
{
    int fd = loopback_connect(port);
    if (fd < 0)
        return "<no connection>";
    // MSG_NOSIGNAL: a peer that has already closed gives an error here instead of a SIGPIPE that
    // would end the test process.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got = read_until_closed(fd, timeout_ms, closed);
    close(fd);
    return got;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so cond is tried at least once even with a timeout of 0,
    // and a change during the last sleep still counts.
    return cond();
}

namespace {

// A program this tree built for another machine starts under RUZO_EMULATOR; host tools
// and peer scripts start as they are.
std::vector<std::string> emulated(const std::vector<std::string>& argv)
{
    const std::string emulator = RUZO_EMULATOR;
    // The closing slash keeps a sibling directory whose name merely starts the same from matching.
    const std::string built = std::string(RUZO_BUILD_DIR) + "/";
    if (emulator.empty() || argv.empty() || argv[0].compare(0, built.size(), built) != 0)
        return argv;
    std::vector<std::string> words;
    // The emulator setting may hold options as well: it is split at white space, and each word
    // becomes an argument before the program.
    std::istringstream split(emulator);
    for (std::string w; split >> w;)
        words.push_back(w);
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}
} // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                    int err_fd)
{
    // Everything the child needs is built before fork: between fork and exec a child of a
    // threaded (or sanitized) test process must not allocate.
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
        std::string cur(*e);
        std::string name = cur.substr(0, cur.find('='));
        bool replaced = false;
        // The "=" is part of the comparison, so an entry for PATHS does not replace PATH. An
        // inherited variable that env names is left out, so the child sees one value for it.
        for (auto& o : env)
            replaced |= o.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            envs.push_back(cur);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // envp and args point into the strings of envs and words, so neither vector may change from
    // here until the exec.
    std::vector<char*> envp;
    for (auto& e : envs)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> words = emulated(argv);
    std::vector<char*> args;
    for (auto& a : words)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        if (out_fd >= 0)
            dup2(out_fd, 1);
        if (err_fd >= 0)
            dup2(err_fd, 2);
        execvpe(args[0], args.data(), envp.data());
        // _exit and not exit: the child must not run the parent's exit handlers or flush its
        // copied stdio buffers. A program that cannot be started thus shows as status 127.
        _exit(127);
    }
    return pid;
}

namespace {

int wait_status(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    // Death by a signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
} // namespace

int run_process(const std::vector<std::string>& argv, std::string* out, std::string* err,
                const std::vector<std::string>& env)
{
    TempDir t;
    // Files and not pipes: the child can write any amount without blocking, and the parent need
    // not read while it waits.
    int o = open(t.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(t.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn_process(argv, env, o, e);
    close(o);
    close(e);
    int st = wait_status(pid);
    if (out)
        *out = read_file(t.file("out"));
    if (err)
        *err = read_file(t.file("err"));
    return st;
}

Daemon::Daemon(std::vector<std::string> extra_args, std::vector<std::string> env)
    : extra_(std::move(extra_args)), env_(std::move(env))
{
    fake_dir = root.file("nep");
    data_dir = root.file("data");
    www_dir = root.file("www");
    fir_dir = root.file("fir");
    std::filesystem::create_directories(www_dir);
    std::filesystem::create_directories(fir_dir);
    err_path_ = root.file("stderr.log");
    port = reserve_test_port();
    // Its RTSP listener and its four RTP sources too: the defaults (554, 5004) are the same
    // for every daemon of a parallel run.
    auto names = [&](const std::string& var) {
        // A match at position 0 only, with the "=", so the caller's own setting wins and no port
        // is reserved for it.
        return std::any_of(env_.begin(), env_.end(), [&](const std::string& e) { return e.rfind(var + "=", 0) == 0; });
    };
    if (!names("RUZO_RTSP_POORT"))
        env_.push_back("RUZO_RTSP_POORT=" + std::to_string(reserve_test_port()));
    if (!names("RUZO_RTP_POORT"))
        env_.push_back("RUZO_RTP_POORT=" + std::to_string(reserve_test_ports(4)));
}

// The process has to be gone before the members are destroyed, because root then deletes the tree
// it works in.
Daemon::~Daemon()
{
    if (pid_ > 0)
        stop(SIGKILL);
}

bool Daemon::start()
{
    std::vector<std::string> argv{RUZO_BINARY, "-n", fake_dir, "-d", data_dir, "-w", www_dir,
                                  "-r", fir_dir, "-p", std::to_string(port)};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    // A copy, so that the address added below does not pile up in env_ when a test starts the
    // daemon again.
    std::vector<std::string> env = env_;
    // A test daemon listens on loopback only: never reachable from the LAN.
    bool has_address = false;
    for (auto& e : env)
        has_address |= e.rfind("RUZO_ADRES=", 0) == 0;
    if (!has_address)
        env.push_back("RUZO_ADRES=127.0.0.1");
    // Truncated at each start, so wait_for_log does not find a line from an earlier run.
    int e = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn_process(argv, env, -1, e);
    close(e);
    // True means only that the fork succeeded; a binary that fails to start shows up later, as a
    // log line that does not come or as exit status 127.
    return pid_ > 0;
}

int Daemon::stop(int sig)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, sig);
    // A daemon that ignores its stop signal is a failure to report, not a test that hangs.
    int st = 0;
    // 1500 looks of 10 ms each make the 15 s named in the message below.
    for (int i = 0; i < 1500; i++) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Forgotten once reaped, because the kernel may give the number to another process and
            // the destructor would signal that one.
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (r < 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Where it hangs is what a fix needs: the threads' stacks before it is killed.
    std::string stacks;
    if (access("/usr/bin/gdb", X_OK) == 0)
        run_process({"/usr/bin/timeout", "60", "/usr/bin/gdb", "-p", std::to_string(pid_), "-batch", "-ex",
                     "thread apply all bt"},
                    &stacks, nullptr);
    kill(pid_, SIGKILL);
    wait_status(pid_);
    pid_ = -1;
    fprintf(stderr, "daemon did not stop within 15 s; its output:\n%s\nits threads:\n%s\n", stderr_text().c_str(),
            stacks.c_str());
    // Differs from the -1 for no process, so a test can tell a daemon that hung from one that was
    // not running.
    return -2;
}

bool Daemon::running()
{
    // Looks without reaping, so that stop() still collects the exit status.
    if (pid_ <= 0)
        return false;
    siginfo_t info{};
    // With WNOHANG a child that is still running gives 0 and leaves si_pid at 0; an exited one
    // fills in its pid. WNOWAIT leaves it waiting to be reaped.
    return waitid(P_PID, pid_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::string Daemon::stderr_text() const { return read_file(err_path_); }

bool Daemon::wait_for_log(const std::string& text, std::chrono::milliseconds timeout)
{
    // Reads the whole file again at each look, so a line logged before the call counts as well.
    return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, timeout);
}

int run_peer_script(const std::string& script, const std::vector<std::string>& args, std::string* out,
                    int timeout_s)
{
    // The timeout program ends a script that hangs and then exits with 124 itself, which is the
    // status returned here.
    std::vector<std::string> argv{"/usr/bin/timeout", std::to_string(timeout_s), PEER_PYTHON,
                                  std::string(RUZO_SOURCE_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string o, e;
    int rc = run_process(argv, &o, &e);
    if (out)
        *out = o + e;
    return rc;
}

bool start_daemon(Daemon& d)
{
    // Waits for the line only when the fork succeeded, so a failed start returns at once and not
    // after 30 s.
    return d.start() && d.wait_for_log(" NEPBORDJE", EVENTUALLY);
}

void write_daemon_settings(Daemon& d, const std::string& json)
{
    // The Daemon constructor only names this directory, so it is created here before the file is
    // written.
    std::filesystem::create_directories(d.data_dir);
    write_file(d.data_dir + "/instellingen.json", json);
}

void reset_all_modules_for_test() { app_reset_for_test(); }

namespace {
// The settings tables are declarations, there from the start in the daemon as in every test.
const bool settings_registered = (app_register_settings(), true);
} // namespace
