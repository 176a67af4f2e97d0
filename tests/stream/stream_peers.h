// Loopback peers of the streaming tests: a UDP sink, an RTSP connection speaking bytes,
// and an in-process RTSP server on the simulated board.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "stream/rtp.h"
#include "stream/rtsp.h"
#include "stream/vban.h"

// A UDP socket bound to addr:port that collects datagrams. Port 0: the first of a reserved
// pair, so that the RTCP a server sends one above goes to no other test's socket.
class UdpSink {
public:
    explicit UdpSink(const char* addr = "127.0.0.1", int port = 0)
    {
        if (port == 0)
            port = reserve_test_ports(2);
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr, &a.sin_addr);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSink() { close(fd_); }
    bool bound() const { return bound_; }
    int port() const { return port_; }
    // One datagram, or nothing within timeout_ms.
    std::optional<std::string> recv_one(int timeout_ms = 3000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return std::nullopt;
        char buf[70000];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, size_t(n)));
    }
    // Datagrams until count arrived or none came for quiet_ms.
    std::vector<std::string> recv_many(size_t count, int quiet_ms = 2000)
    {
        std::vector<std::string> out;
        while (out.size() < count) {
            auto d = recv_one(quiet_ms);
            if (!d)
                break;
            out.push_back(*d);
        }
        return out;
    }

    // From now on the kernel stamps every datagram's arrival (on loopback, in the sender's
    // send call); a datagram queued before has none.
    void stamp_arrivals()
    {
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    // Datagrams with their arrival time (CLOCK_REALTIME, ns; -1: not stamped), until count
    // arrived or none came for quiet_ms.
    std::vector<std::pair<std::string, int64_t>> recv_stamped(size_t count, int quiet_ms = 2000)
    {
        std::vector<std::pair<std::string, int64_t>> out;
        while (out.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0)
                break;
            char buf[70000];
            alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(timespec))];
            iovec iov{buf, sizeof buf};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctrl;
            mh.msg_controllen = sizeof ctrl;
            ssize_t n = recvmsg(fd_, &mh, 0);
            if (n < 0)
                break;
            int64_t at = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    at = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                }
            out.emplace_back(std::string(buf, size_t(n)), at);
        }
        return out;
    }

private:
    int fd_ = -1, port_ = 0;
    bool bound_ = false;
};

// A plain TCP connection to the RTSP server.
class RtspConn {
public:
    explicit RtspConn(int port, const char* addr = "127.0.0.1")
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr, &a.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Takes over a connected socket, such as one from another loopback source
    // (loopback_connect), as the server counts its slots per peer.
    struct Adopt {
        int fd;
    };
    explicit RtspConn(Adopt a) : fd_(a.fd), connected_(a.fd >= 0) {}
    ~RtspConn() { close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send_text(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Bytes that arrive within timeout_ms after the first; "" when nothing came.
    std::string read_some(int timeout_ms = 2000)
    {
        std::string out;
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, out.empty() ? timeout_ms : 100) > 0) {
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                eof_ = true;
                break;
            }
            out.append(buf, size_t(n));
        }
        return out;
    }
    // One reply: its headers and a body of Content-Length bytes.
    std::string reply(int timeout_ms = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t body = 0;
                size_t cl = pending_.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    body = std::stoul(pending_.substr(cl + 16));
                if (pending_.size() >= end + 4 + body) {
                    std::string r = pending_.substr(0, end + 4 + body);
                    pending_.erase(0, end + 4 + body);
                    return r;
                }
            }
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now())
                               .count());
            if (left <= 0)
                return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                return "";
            char buf[8192];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                eof_ = true;
                return "";
            }
            pending_.append(buf, size_t(n));
        }
    }
    std::string request(const std::string& text)
    {
        send_text(text);
        return reply();
    }
    // The peer closed the connection within timeout_ms.
    bool closed_by_peer(int timeout_ms = 2000)
    {
        read_some(timeout_ms);
        return eof_;
    }

private:
    int fd_ = -1;
    bool connected_ = false, eof_ = false;
    std::string pending_;
};

// The RTSP server of this process on the simulated board, with the audio thread.
class RtspServerTest : public FakeBoardTest {
protected:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        port = reserve_test_port();
        rtp_base = reserve_test_ports(4);
        ASSERT_EQ(rtsp_start(port, rtp_base), 0);
    }
    std::string url(const std::string& path) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port) + path;
    }
    // SETUP of one stream to a UDP client port, then PLAY.
    void play_udp(RtspConn& c, const std::string& path, const std::vector<std::pair<char, int>>& streams)
    {
        for (auto [s, p] : streams) {
            std::string r = c.request("SETUP " + url(path) + "/" + s + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                                      std::to_string(p) + "-" + std::to_string(p + 1) + "\r\n\r\n");
            ASSERT_NE(r.find("200 OK"), std::string::npos) << r;
        }
        ASSERT_NE(c.request("PLAY " + url(path) + " RTSP/1.0\r\nCSeq: 3\r\n\r\n").find("200 OK"), std::string::npos);
    }
    std::string describe(RtspConn& c, const std::string& path, const std::string& extra = "")
    {
        return c.request("DESCRIBE " + url(path) + " RTSP/1.0\r\nCSeq: 1\r\n" + extra + "\r\n");
    }
    int port = 0, rtp_base = 0;
};

inline uint32_t be32_at(const std::string& s, size_t off)
{
    return uint32_t(uint8_t(s[off])) << 24 | uint32_t(uint8_t(s[off + 1])) << 16 | uint32_t(uint8_t(s[off + 2])) << 8 |
           uint8_t(s[off + 3]);
}
inline uint16_t be16_at(const std::string& s, size_t off)
{
    return uint16_t(uint8_t(s[off]) << 8 | uint8_t(s[off + 1]));
}
