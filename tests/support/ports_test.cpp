// The test ports: never one twice, never one that another process holds or that something
// outside the scheme has bound, never one a client's source port can take.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include "core/fd.h"
#include "support/test_support.h"

namespace {

bool ephemeral(int port)
{
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return port >= low && port <= high;
}

// hold_port.py as the page tests run it: its stdin a pipe of this process, its port the
// first line it prints.
class Holder {
public:
    Holder(int n, int first)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> words{PEER_PYTHON, RUZO_SOURCE_DIR "/tests/support/hold_port.py",
                                       std::to_string(n), std::to_string(first)};
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_.reset(in[1]);
        UniqueFd from(out[0]);
        std::string line;
        char c;
        pollfd p{from.get(), POLLIN, 0};
        while (poll(&p, 1, 20000) == 1 && read(from.get(), &c, 1) == 1 && c != '\n')
            line += c;
        port_ = line.empty() ? -1 : std::stoi(line);
    }
    ~Holder() { release(); }
    int port() const { return port_; }
    // Ends its stdin; its exit status.
    int release()
    {
        stdin_.reset();
        int st = -1;
        if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_)
            st = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return st;
    }

private:
    pid_t pid_ = -1;
    int port_ = -1;
    UniqueFd stdin_;
};

UniqueFd bound_socket(int type, in_addr_t addr, int port)
{
    UniqueFd s(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(uint16_t(port));
    if (!s || bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(s.get(), 1) != 0))
        return {};
    return s;
}

TEST(TestPorts, NoneTwiceNoneOfTheEphemeralRangeAndNoneOfThemForAnotherProcess)
{
    std::set<int> seen;
    std::vector<int> firsts;
    for (int round = 0; round < 12; round++) {
        const int n = round % 3 == 2 ? 4 : 1;
        const int first = n == 1 ? reserve_test_port() : reserve_test_ports(n);
        firsts.push_back(first);
        for (int port = first; port < first + n; port++) {
            EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
            EXPECT_FALSE(ephemeral(port)) << port;
        }
    }
    // Another process asked to try one of ours first moves on, and lets go when its stdin ends.
    for (int first : {firsts.front(), firsts[2] + 3}) {
        Holder other(1, first);
        EXPECT_GT(other.port(), 0);
        EXPECT_NE(other.port(), first);
        EXPECT_FALSE(ephemeral(other.port())) << other.port();
        EXPECT_EQ(other.release(), 0);
    }
}

TEST(TestPorts, APortTakenOutsideThisProcessIsPassedOver)
{
    // Each case takes the port just after the last one handed out: the next one tried.
    enum Kind { HOLDER, TCP_LOOPBACK, UDP_LOOPBACK, TCP_ANY, UDP_ANY };
    const struct {
        const char* what;
        Kind kind;
    } cases[] = {
        {"held by hold_port.py", HOLDER},         {"a TCP listener on 127.0.0.1", TCP_LOOPBACK},
        {"a UDP socket on 127.0.0.1", UDP_LOOPBACK}, {"a TCP listener on every address", TCP_ANY},
        {"a UDP socket on every address", UDP_ANY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool placed = false;
        // Another process may have the next port already: then again after the next one.
        for (int attempt = 0; attempt < 20 && !placed; attempt++) {
            const int taken = reserve_test_port() + 1;
            std::optional<Holder> holder;
            UniqueFd sock;
            switch (c.kind) {
            case HOLDER:
                holder.emplace(1, taken);
                placed = holder->port() == taken;
                break;
            case TCP_LOOPBACK:
            case UDP_LOOPBACK:
            case TCP_ANY:
            case UDP_ANY:
                sock = bound_socket(c.kind == TCP_LOOPBACK || c.kind == TCP_ANY ? SOCK_STREAM : SOCK_DGRAM,
                                    c.kind == TCP_LOOPBACK || c.kind == UDP_LOOPBACK ? INADDR_LOOPBACK : INADDR_ANY,
                                    taken);
                placed = sock.valid();
                break;
            }
            if (placed) {
                const int got = reserve_test_port();
                EXPECT_NE(got, taken);
                EXPECT_FALSE(ephemeral(got)) << got;
            }
        }
        EXPECT_TRUE(placed) << "no port to take";
    }
}

} // namespace
