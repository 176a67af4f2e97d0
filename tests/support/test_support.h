// Shared test fixtures: temporary directories, file helpers, log capture and a runner
// for the daemon process in fake-board mode.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Collects every daemon log line while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// A port for a test's server or daemon that no other process takes before it binds: outside
// the kernel's ephemeral range, so no client's source port lands on it, and locked under
// /tmp/ruzo-test-ports for as long as this process lives (the Node page tests take theirs
// through tests/support/hold_port.py), so parallel test processes never share one. Free on
// 127.0.0.1 for TCP and UDP when handed out. Handed out onward from a random start, so that
// parallel processes seldom try the same ones.
int reserve_test_port();
// The first of n consecutive such ports (the daemon's RTP sources, an RTP and RTCP pair).
int reserve_test_ports(int n);
// A TCP client of 127.0.0.1:port, -1 when it cannot connect: from a source address of lo
// (nullptr: any), with a receive buffer of rcvbuf bytes (0: the default), for clients
// that must not read ahead of the test.
int loopback_connect(int port, const char* from = nullptr, int rcvbuf = 0);
// Everything the peer on fd sends until it closes or timeout_ms pass; closed tells which.
std::string read_until_closed(int fd, int timeout_ms, bool* closed = nullptr);
// One request to 127.0.0.1:port and everything answered ("<no connection>" without one).
std::string loopback_exchange(int port, const std::string& request, int timeout_ms = 3000, bool* closed = nullptr);

// How long a wait for something that must happen may take: a loaded two-core machine, a
// sanitizer or the emulator may need this long, and a wait that holds returns at once.
constexpr std::chrono::seconds EVENTUALLY{30};

// Polls cond every 10 ms until it holds or timeout passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// The ruzo binary started in a temporary tree: -n fake, -d data, -w www, -r fir, -p port,
// listening on 127.0.0.1 only unless env names another RUZO_ADRES; its RTSP and RTP ports
// reserved as well unless env names them.
class Daemon {
public:
    explicit Daemon(std::vector<std::string> extra_args = {}, std::vector<std::string> env = {});
    ~Daemon();
    bool start();
    // Sends sig and waits for the exit; the exit status, or -1.
    int stop(int sig = 15);
    bool running();
    std::string stderr_text() const;
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout);
    pid_t pid() const { return pid_; }

    TempDir root;
    std::string fake_dir, data_dir, www_dir, fir_dir;
    int port = 0;

private:
    std::vector<std::string> extra_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    std::string err_path_;
};

// Starts argv (looked up on PATH) with extra environment entries; out_fd/err_fd become its
// stdout/stderr unless negative. A program of the build tree cross-built for the board runs
// under the build's emulator. The child's pid.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                    int err_fd);

// Runs argv to completion; stdout and stderr captured into out/err. Returns exit status.
int run_process(const std::vector<std::string>& argv, std::string* out, std::string* err,
                const std::vector<std::string>& env = {});

// The python3 that carries Debian's python3-websockets (the one first on PATH may not).
constexpr const char* PEER_PYTHON = "/usr/bin/python3";

// Runs a peer script of the source tree (path relative to it) with PEER_PYTHON for at most
// timeout_s; its exit status, with stdout and stderr together in out.
int run_peer_script(const std::string& script, const std::vector<std::string>& args, std::string* out,
                    int timeout_s = 60);

// A running daemon, started and past its start-up line; check with ASSERT_TRUE.
bool start_daemon(Daemon& d);
// Writes "instellingen.json" into the data directory of a daemon not yet started.
void write_daemon_settings(Daemon& d, const std::string& json);

// Puts every module of the daemon back to its state before start-up.
void reset_all_modules_for_test();
