// In-process fixtures for the HTTP server and WebSocket tests: a listening server that
// the test pumps itself, raw loopback clients, child-process peers (curl, python3), and
// slots fed directly from a socketpair for frame-level tests.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/notice.h"
#include "hw/board.h"
#include "support/test_support.h"
#include "web/http.h"
#include "web/ws.h"

class WebServer {
public:
    WebServer()
    {
        cfg_reset_for_test();
        cfg_set_data_dir(data.path());
        board_reset_for_test();
        ws_reset_for_test();
        web_reset_for_test(root.path().c_str());
        notice_set_sink(ws_notice); // the one connection the web tests rely on
        port = reserve_test_port();
        listening = web_listen(port, root.path().c_str()) == 0;
    }
    ~WebServer()
    {
        web_reset_for_test("");
        ws_reset_for_test();
        cfg_reset_for_test();
    }
    void pump(int ms)
    {
        int64_t end = now_ms() + ms;
        do
            web_poll(2);
        while (now_ms() < end);
    }
    // Runs argv as a child, serving while it runs; its exit status (-1 on timeout), stdout.
    int run(const std::vector<std::string>& argv, std::string* out = nullptr, int timeout_ms = 15000,
            const std::function<void()>& each_pass = {})
    {
        std::string out_path = data.file("child.out");
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = spawn_process(argv, {}, fd, -1);
        close(fd);
        int status = -1;
        int64_t end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            web_poll(2);
            if (each_pass)
                each_pass();
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
        }
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out)
            *out = read_file(out_path);
        return status;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // curl with headers in the output; extra arguments go before the URL.
    std::string curl(const std::string& path, std::vector<std::string> extra = {}, int* status = nullptr)
    {
        std::vector<std::string> argv{"curl", "-s", "-i", "--path-as-is", "--max-time", "10"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url(path));
        std::string out;
        int st = run(argv, &out);
        if (status)
            *status = st;
        return out;
    }

    TempDir root, data;
    int port = 0;
    bool listening = false;
};

// A plain loopback TCP client driven between pumps of the server.
class RawClient {
public:
    // from: a source address of lo (another peer), nullptr for any.
    explicit RawClient(int port, const char* from = nullptr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (from && (inet_pton(AF_INET, from, &a.sin_addr) != 1 ||
                     bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0))
            return;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        connected = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~RawClient() { close_now(); }
    void close_now()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    void send_text(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Collects what arrived; eof tells whether the server closed.
    std::string collect()
    {
        char buf[65536];
        for (;;) {
            ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r > 0) {
                got_.append(buf, size_t(r));
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                eof = true;
            break;
        }
        return got_;
    }
    // Pumps the server until the peer closed or timeout passed; everything received.
    std::string until_closed(WebServer& server, int timeout_ms = 3000)
    {
        int64_t end = now_ms() + timeout_ms;
        while (!eof && now_ms() < end) {
            server.pump(2);
            collect();
        }
        return got_;
    }
    int fd() const { return fd_; }
    bool connected = false;
    bool eof = false;

private:
    int fd_ = -1;
    std::string got_;
};

// A slot fed directly (no listener): input through web_feed_for_test, output read from
// the slot's buffer.
class FedSlot {
public:
    FedSlot()
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        peer_ = sv[1];
        slot = web_adopt_for_test(sv[0]);
    }
    ~FedSlot()
    {
        web_close_for_test(slot);
        ::close(peer_);
    }
    void feed(const std::string& bytes) { web_feed_for_test(slot, bytes.data(), bytes.size()); }
    bool open() const { return web_conn(slot) != nullptr; }
    WebConn* conn() const { return web_conn(slot); }
    // Output queued since the last call.
    std::string take()
    {
        WebConn* c = web_conn(slot);
        if (!c)
            return {};
        std::string s(reinterpret_cast<char*>(c->out.data) + c->out.sent, c->out.backlog());
        c->out.sent = c->out.len;
        return s;
    }
    // Upgrades the slot with a client handshake for path; the 101 response is consumed.
    bool upgrade(const std::string& path)
    {
        feed("GET " + path + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string out = take();
        response = out;
        size_t end = out.find("\r\n\r\n");
        if (out.rfind("HTTP/1.1 101 ", 0) != 0 || end == std::string::npos)
            return false;
        after_upgrade = out.substr(end + 4);
        return true;
    }
    int slot = -1;
    std::string response;      // everything the upgrade request produced
    std::string after_upgrade; // frames queued together with the 101 response

private:
    int peer_ = -1;
};

// A masked client frame (RFC 6455 section 5.2).
inline std::string client_frame(int opcode, const std::string& payload, bool fin = true, bool masked = true)
{
    std::string f;
    f += char((fin ? 0x80 : 0) | opcode);
    uint8_t m = masked ? 0x80 : 0;
    size_t n = payload.size();
    if (n < 126) {
        f += char(m | n);
    } else if (n < 65536) {
        f += char(m | 126);
        f += char(n >> 8);
        f += char(n);
    } else {
        f += char(m | 127);
        for (int i = 7; i >= 0; i--)
            f += char(uint64_t(n) >> (8 * i));
    }
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked)
        f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < n; i++)
        f += masked ? char(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

struct ServerFrame {
    int opcode = -1;
    bool fin = false;
    size_t header_len = 0;
    std::string payload;
};

// Splits unmasked server frames; stops at an incomplete one.
inline std::vector<ServerFrame> server_frames(const std::string& bytes)
{
    std::vector<ServerFrame> out;
    size_t pos = 0;
    while (bytes.size() - pos >= 2) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
        uint64_t len = p[1] & 0x7F;
        size_t head = 2;
        if (len == 126) {
            len = uint64_t(p[2]) << 8 | p[3];
            head = 4;
        } else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; i++)
                len = len << 8 | p[2 + i];
            head = 10;
        }
        if (bytes.size() - pos < head + len)
            break;
        out.push_back({p[0] & 0x0F, bool(p[0] & 0x80), head, bytes.substr(pos + head, len)});
        pos += head + len;
    }
    return out;
}
