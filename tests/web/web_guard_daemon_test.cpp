// The daemon (fake-board mode) against a hostile LAN client: held WebSocket and request
// slots, files outside the web root, DNS rebinding, header tricks, key guessing, and the
// listen address. Raw sockets, curl and python3-websockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "core/fd.h"
#include "core/json.h"
#include "support/test_support.h"

namespace {

const std::string KEY_TRIES = "tests/web/key_tries.py";

// With small_window the client asks for 4096 instead of the default, so that output it doesn't
// read soon piles up on the daemon's side.
UniqueFd connect_from(int port, const char* from = nullptr, bool small_window = false)
{
    return UniqueFd(loopback_connect(port, from, small_window ? 4096 : 0));
}

std::string read_all(int fd, int timeout_ms, bool* closed = nullptr) { return read_until_closed(fd, timeout_ms, closed); }

std::string exchange(int port, const std::string& request, int timeout_ms = 3000, bool* closed = nullptr)
{
    return loopback_exchange(port, request, timeout_ms, closed);
}

// Without a line end, find gives npos and the whole reply comes back, so an empty reply stays
// empty.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The status line of the answer to request, as soon as it has arrived.
std::string answer_line(int port, const std::string& request, int timeout_ms = 5000)
{
    UniqueFd fd = connect_from(port);
    send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    int64_t end = now_ms() + timeout_ms;
    // Stops at the first line end instead of waiting for the close, because an accepted upgrade
    // keeps the connection open.
    while (got.find("\r\n") == std::string::npos && now_ms() < end) {
        pollfd p{fd.get(), POLLIN, 0};
        // Each poll gets only the time that is left, so a reply in many pieces can't stretch the
        // wait beyond timeout_ms.
        if (poll(&p, 1, int(end - now_ms())) <= 0)
            break;
        char buf[4096];
        ssize_t r = recv(fd.get(), buf, sizeof buf, 0);
        if (r <= 0)
            break;
        got.append(buf, size_t(r));
    }
    return status_line(got);
}

// Resident memory of the process in KiB, read from the VmRSS line; stol skips the blanks before
// the number and stops at the unit. Gives -1 when the process or the line is gone.
long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Ends after its last header line; a request needs one more \r\n behind it to close the header
// block.
const std::string UPGRADE_KEY = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\n"
                                "Sec-WebSocket-Version: 13\r\n";

// Pages that keep reading: one thread drains every socket, so none ever stalls; the start
// of each answer is kept, and whether the daemon closed it.
class ReadingPages {
public:
    explicit ReadingPages(int port) : port_(port), reader_([this] { drain(); }) {}
    ~ReadingPages()
    {
        stop_ = true;
        reader_.join();
    }
    // Opens "/ws" from address from; the status line of the answer, once it has come.
    std::string open(const char* from)
    {
        UniqueFd fd = connect_from(port_, from);
        std::string up = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + UPGRADE_KEY + "\r\n";
        send(fd.get(), up.data(), up.size(), MSG_NOSIGNAL);
        size_t i;
        {
            std::lock_guard<std::mutex> l(lock_);
            pages_.push_back({std::move(fd), from, "", false});
            i = pages_.size() - 1;
        }
        wait_until([&] { return line(i).size() > 0; }, EVENTUALLY);
        return line(i);
    }
    std::string line(size_t i)
    {
        std::lock_guard<std::mutex> l(lock_);
        const std::string& got = pages_[i].got;
        size_t end = got.find("\r\n");
        return end == std::string::npos ? "" : got.substr(0, end);
    }
    bool closed(size_t i)
    {
        std::lock_guard<std::mutex> l(lock_);
        return pages_[i].closed;
    }
    // Pages of from that were upgraded and are still open.
    int open_pages(const std::string& from)
    {
        int n = 0;
        for (size_t i = 0; i < size(); i++)
            n += page_from(i) == from && line(i) == "HTTP/1.1 101 Switching Protocols" && !closed(i);
        return n;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> l(lock_);
        return pages_.size();
    }

private:
    struct Page {
        UniqueFd fd;
        std::string from, got;
        bool closed;
    };
    std::string page_from(size_t i)
    {
        std::lock_guard<std::mutex> l(lock_);
        return pages_[i].from;
    }
    void drain()
    {
        while (!stop_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> l(lock_);
                for (const Page& p : pages_)
                    if (!p.closed)
                        fds.push_back({p.fd.get(), POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (const pollfd& f : fds) {
                if (!f.revents)
                    continue;
                char buf[65536];
                ssize_t r = recv(f.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                std::lock_guard<std::mutex> l(lock_);
                for (Page& p : pages_) {
                    if (p.fd.get() != f.fd)
                        continue;
                    if (r <= 0)
                        p.closed = true;
                    else if (p.got.size() < 256)
                        p.got.append(buf, size_t(std::min<ssize_t>(r, 256)));
                }
            }
        }
    }
    int port_;
    std::mutex lock_;
    std::deque<Page> pages_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Gives each test a fresh daemon with two known files. Tests reach it through raw sockets when
// they must hold or stall a connection, and through curl when only the status code matters.
class GuardDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(d.www_dir + "/index.html", "<html><body>ruzo</body></html>\n");
        write_file(d.www_dir + "/app.js", "const WEB_VERSIE = \"t1\";\n");
        ASSERT_TRUE(start());
    }
    bool start()
    {
        return d.start() && wait_until([&] { return served(); }, std::chrono::seconds(10));
    }
    bool served()
    {
        return exchange(d.port, "GET /app.js HTTP/1.1\r\n\r\n", 1000).ends_with("const WEB_VERSIE = \"t1\";\n");
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(d.port) + path; }
    // curl's status code for path with extra arguments.
    std::string curl_code(const std::string& path, std::vector<std::string> extra = {})
    {
        // The code from -w is the only thing on stdout. curl's exit status is ignored: when no
        // response came, it prints 000, which fails the comparison in the caller.
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is",
                                      "--max-time", "20"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url(path));
        std::string out;
        run_process(argv, &out, nullptr);
        return out;
    }
    Daemon d;
};

TEST_F(GuardDaemonTest, WebSocketsThatNeverReadAreClosedAfterTenSeconds)
{
    // Three peers take every WebSocket slot with pages that never read.
    std::vector<UniqueFd> pages;
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 4; i++) {
            pages.push_back(connect_from(d.port, from, true));
            std::string up = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + UPGRADE_KEY + "\r\n";
            send(pages.back().get(), up.data(), up.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A plain request gets a slot kept for it (the table once closed it without an answer).
    EXPECT_TRUE(exchange(d.port, "GET /app.js HTTP/1.1\r\n\r\n", int(std::chrono::milliseconds(EVENTUALLY).count()))
                    .ends_with("const WEB_VERSIE = \"t1\";\n"));
    // Each goes 10 s after its own output stopped moving. (The bytes the kernel still holds
    // for them would take the client long to read through its small window.)
    auto closed_pages = [&] {
        std::string err = d.stderr_text();
        int n = 0;
        for (size_t p = err.find("gesloten: leest niet"); p != std::string::npos; p = err.find("gesloten: leest niet", p + 1))
            n++;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return closed_pages() == 12; }, EVENTUALLY)) << closed_pages();
}

std::vector<std::string> listeners(int port);

// Sixteen reading pages from the addresses in from take four slots each at most, and a
// request of another address is served beside them.
void expect_room_beside_reading_pages(int port, const std::vector<const char*>& from)
{
    ReadingPages pages(port);
    for (int i = 0; i < 16; i++) {
        std::string line = pages.open(from[size_t(i) % from.size()]);
        EXPECT_TRUE(line == "HTTP/1.1 101 Switching Protocols" || line == "HTTP/1.1 503 Service Unavailable")
            << line;
    }
    for (const char* f : from)
        EXPECT_EQ(pages.open_pages(f), 4) << f;
    int64_t start = now_ms();
    UniqueFd probe = connect_from(port, "127.0.0.3");
    send(probe.get(), "GET /app.js HTTP/1.1\r\n\r\n", 24, MSG_NOSIGNAL);
    std::string got = read_all(probe.get(), int(std::chrono::milliseconds(EVENTUALLY).count()));
    int64_t took = now_ms() - start;
    EXPECT_TRUE(got.ends_with("const WEB_VERSIE = \"t1\";\n")) << from.size() << " addresses: " << got;
    std::cout << "probe beside 16 reading pages from " << from.size() << " address(es): " << took << " ms\n";
    ::testing::Test::RecordProperty("probe_ms_" + std::to_string(from.size()), int(took));
    for (const char* f : from)
        EXPECT_EQ(pages.open_pages(f), 4) << f;
}

TEST_F(GuardDaemonTest, ReadingWebSocketsLeaveSlotsForAnotherPeer)
{
    // Each case from addresses of its own, so pages of the case before that are still
    // closing count for nobody here.
    expect_room_beside_reading_pages(d.port, {"127.0.0.1"});
    expect_room_beside_reading_pages(d.port, {"127.0.0.4", "127.0.0.5"});
}

TEST(GuardMappedTest, IPv4PeersOfAnIPv6ListenerAreCountedByTheirIPv4Address)
{
    // An IPv6 socket on the mapped loopback address sees IPv4 peers as ::ffff:127.0.0.x,
    // all in one /64; each is still a peer of its own.
    Daemon d({}, {"RUZO_ADRES=::ffff:127.0.0.1"});
    write_file(d.www_dir + "/app.js", "const WEB_VERSIE = \"t1\";\n");
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    ASSERT_TRUE(wait_until([&] { return exchange(d.port, "GET /app.js HTTP/1.1\r\n\r\n", 1000).ends_with("\"t1\";\n"); },
                           EVENTUALLY));
    ASSERT_NE(listeners(d.port).front().find("FFFF0000"), std::string::npos) << listeners(d.port).front();
    expect_room_beside_reading_pages(d.port, {"127.0.0.4", "127.0.0.5"});
}

TEST_F(GuardDaemonTest, WebSocketNewcomerClosesTheOldestPageOfTheBusiestPeer)
{
    ReadingPages pages(d.port);
    const char* full[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    for (const char* f : full)
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(pages.open(f), "HTTP/1.1 101 Switching Protocols") << f;
    // Every WebSocket slot is taken: a new peer takes the oldest page of a busiest one.
    EXPECT_EQ(pages.open("127.0.0.6"), "HTTP/1.1 101 Switching Protocols");
    EXPECT_TRUE(wait_until([&] { return pages.closed(0); }, EVENTUALLY));
    // The peer that lost it is not two short of the busiest, so it does not take one back.
    EXPECT_EQ(pages.open("127.0.0.1"), "HTTP/1.1 503 Service Unavailable");
    for (size_t victim : {4, 8}) {
        EXPECT_EQ(pages.open("127.0.0.6"), "HTTP/1.1 101 Switching Protocols");
        EXPECT_TRUE(wait_until([&] { return pages.closed(victim); }, EVENTUALLY)) << victim;
    }
    // Three each: nobody is two short of another any more.
    EXPECT_EQ(pages.open("127.0.0.6"), "HTTP/1.1 503 Service Unavailable");
    for (const char* f : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.6"})
        EXPECT_EQ(pages.open_pages(f), 3) << f;
}

TEST_F(GuardDaemonTest, HalfRequestsOfOnePeerLeaveRoomForAnother)
{
    // A second loopback address is the other peer; its traffic stays on lo.
    std::vector<UniqueFd> half;
    for (int i = 0; i < 16; i++) {
        half.push_back(connect_from(d.port, "127.0.0.2"));
        ASSERT_TRUE(half.back()) << "no second loopback address";
        send(half.back().get(), "GET / HT", 8, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The same peer once more: the table is full for it as before.
    UniqueFd more = connect_from(d.port, "127.0.0.2");
    send(more.get(), "GET /app.js HTTP/1.1\r\n\r\n", 24, MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ(read_all(more.get(), 2000, &closed), "");
    EXPECT_TRUE(closed);
    // Another peer takes the oldest half request's slot, however often the first reopens.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(curl_code("/app.js"), "200") << i;
        bool gone = false;
        read_all(half[size_t(i)].get(), 1000, &gone);
        EXPECT_TRUE(gone) << i;
        // Fills the freed slot again, so that the next round also starts with a full table. The
        // new socket is the youngest, which leaves half[i + 1] as the oldest: the three rounds
        // evict half[0], half[1] and half[2] in turn.
        half.push_back(connect_from(d.port, "127.0.0.2"));
        send(half.back().get(), "GET / HT", 8, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // kept receives the closed flag and starts as true, so the check passes only if the helper
    // reports the fourth connection as still open. Each round may cost the first peer one slot,
    // not more.
    bool kept = true;
    read_all(half[3].get(), 100, &kept);
    EXPECT_FALSE(kept);
}

TEST_F(GuardDaemonTest, OnlyRegularFilesInsideTheRootAreServedAndLargeOnesInPieces)
{
    std::filesystem::create_symlink("/etc", d.www_dir + "/lnk");
    std::filesystem::create_symlink(d.www_dir + "/app.js", d.www_dir + "/alias.js");
    EXPECT_EQ(curl_code("/lnk/passwd"), "404");
    EXPECT_EQ(curl_code("/lnk/"), "404");
    EXPECT_EQ(curl_code("/alias.js"), "200"); // a link that stays inside the root
    std::string cut = "/";
    for (int i = 0; i < 122; i++)
        cut += "./";
    EXPECT_EQ(curl_code(cut + "index.html.NOT"), "404");
    EXPECT_EQ(curl_code(cut + "index.html?q=1"), "200"); // the query is no part of the limit

    std::string big(20 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 7 + i / 4093);
    write_file(d.www_dir + "/big.bin", big);
    long before = rss_kib(d.pid());
    std::vector<UniqueFd> readers;
    for (int i = 0; i < 16; i++) {
        readers.push_back(connect_from(d.port, nullptr, true));
        send(readers.back().get(), "GET /big.bin HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long grown = rss_kib(d.pid()) - before;
    EXPECT_LT(grown, 64 * 1024) << "KiB more with 16 readers of a 20 MB file";
    readers.clear();
    ASSERT_TRUE(wait_until([&] { return served(); }, EVENTUALLY));
    std::string out;
    ASSERT_EQ(run_process({"/usr/bin/curl", "-s", "--max-time", "30", url("/big.bin")}, &out, nullptr), 0);
    EXPECT_TRUE(out == big) << out.size();
}

TEST_F(GuardDaemonTest, RebindingHostIsRefusedForUpgradesAndChanges)
{
    const std::string port = std::to_string(d.port);
    struct Case {
        std::string host;
        bool allowed;
    };
    const Case cases[] = {
        {"evil.example:" + port, false}, {"127.0.0.1:" + port, true}, {"[::1]:" + port, true},
        {"localhost:" + port, true},     {"vuruz.local:" + port, true}, {"ruzo.evil.example", false},
    };
    for (const Case& c : cases) {
        std::string up = "GET /ws HTTP/1.1\r\nHost: " + c.host + "\r\nOrigin: http://" + c.host + "\r\n" +
                         UPGRADE_KEY + "\r\n";
        EXPECT_EQ(answer_line(d.port, up),
                  c.allowed ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden")
            << c.host;
        EXPECT_EQ(curl_code("/api/v1/tuner", {"-X", "PATCH", "-H", "Host: " + c.host, "--data", "{}"}),
                  c.allowed ? "200" : "403")
            << c.host;
    }
    // A program without Origin still needs a known Host.
    EXPECT_EQ(curl_code("/api/v1/tuner", {"-H", "Host: evil.example"}), "403");
    EXPECT_EQ(curl_code("/api/v1/tuner/step", {"-H", "Host: evil.example", "--data", "{\"mhz\":1}"}), "403");
}

TEST_F(GuardDaemonTest, RebindingHostReadsNoBoardDataAndTwoHostsAreRefused)
{
    const std::string self = "Host: 127.0.0.1:" + std::to_string(d.port);
    const std::string evil = "Host: evil.example:" + std::to_string(d.port);
    for (const char* path : {"/api/v1/system/backup", "/api/v1/network", "/api/v1/firmware/settings",
                             "/api/v1/status", "/api/v1/nothing"}) {
        EXPECT_EQ(curl_code(path, {"-H", evil}), "403") << path;
        EXPECT_NE(curl_code(path, {"-H", self}), "403") << path;
    }
    EXPECT_EQ(curl_code("/api/v1/system/backup", {"-H", self}), "200");
    // The page's own files carry no board data and stay open to every name.
    EXPECT_EQ(curl_code("/app.js", {"-H", evil}), "200");

    struct Case {
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"GET /api/v1/network HTTP/1.1\r\n" + self + "\r\n" + evil + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /api/v1/network HTTP/1.1\r\n" + evil + "\r\n" + self + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /api/v1/network HTTP/1.1\r\n" + self + "\r\nhost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /ws HTTP/1.1\r\n" + self + "\r\n" + evil + "\r\n" + UPGRADE_KEY + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /api/v1/ws HTTP/1.1\r\n" + self + "\r\n" + evil + "\r\n" + UPGRADE_KEY + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"GET /api/v1/network HTTP/1.1\r\n" + self + "\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_line(exchange(d.port, c.request)), c.status) << c.request;
}

TEST_F(GuardDaemonTest, DacPagesRefuseAFetchOfAnotherSiteWithoutOriginOrReferer)
{
    const std::string hardware = d.data_dir + "/hardware";
    const std::string before = file_exists(hardware) ? read_file(hardware) : "";
    struct Case {
        const char* path;
        const char* site;
        const char* code;
    };
    // What a cross-site <img referrerpolicy="no-referrer"> sends: neither Origin nor Referer.
    const Case refused[] = {{"/8bit", "cross-site", "403"}, {"/8bit", "same-site", "403"},
                            {"/10bit", "cross-site", "403"}, {"/10bit", "same-site", "403"}};
    for (const Case& c : refused)
        EXPECT_EQ(curl_code(c.path, {"-H", std::string("Sec-Fetch-Site: ") + c.site}), c.code) << c.path << " " << c.site;
    EXPECT_EQ(file_exists(hardware) ? read_file(hardware) : "", before);
    // The board's own page, a typed address and a program still switch it.
    EXPECT_EQ(curl_code("/8bit", {"-H", "Sec-Fetch-Site: same-origin"}), "200");
    EXPECT_EQ(read_file(hardware), "dac=8bit\n");
    EXPECT_EQ(curl_code("/10bit", {"-H", "Sec-Fetch-Site: none"}), "200");
    EXPECT_EQ(read_file(hardware), "dac=10bit\n");
    EXPECT_EQ(curl_code("/8bit"), "200");
    EXPECT_EQ(read_file(hardware), "dac=8bit\n");
}

TEST_F(GuardDaemonTest, HeaderLimitHoldsInOneReadAndConflictingLengthsAreRefused)
{
    bool closed = false;
    EXPECT_EQ(status_line(exchange(d.port, "GET /app.js HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n",
                                   2000, &closed)),
              "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(closed);
    EXPECT_EQ(status_line(exchange(d.port, "POST /api/v1/tuner/step HTTP/1.1\r\nContent-Length: 10\r\n"
                                           "Content-Length: 0\r\n\r\n{\"mhz\":1}\r\n")),
              "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status_line(exchange(d.port, "POST /api/v1/tuner/step HTTP/1.1\r\nContent-Length: 9\r\n"
                                           "content-length: 9\r\n\r\n{\"mhz\":1}")),
              "HTTP/1.1 200 OK");
}

TEST_F(GuardDaemonTest, KeyWithBlanksIsRefusedAndWrongKeysArePacedPerPeer)
{
    const std::string ws = "ws://127.0.0.1:" + std::to_string(d.port) + "/ws";
    std::string out;
    // The key ends in a blank and must not be stored: api_key_set stays false. The same key
    // without the blank is then accepted, and is the one the rest of the test uses.
    ASSERT_EQ(run_peer_script(KEY_TRIES, {"setkey", ws, "k3y "}, &out), 0) << out;
    EXPECT_NE(out.find("\"api_key_set\": false"), std::string::npos) << out;
    ASSERT_EQ(run_peer_script(KEY_TRIES, {"setkey", ws, "k3y"}, &out), 0) << out;
    EXPECT_NE(out.find("\"api_key_set\": true"), std::string::npos) << out;

    // Five wrong keys over REST, then the page of the same peer waits for each try.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(curl_code("/api/v1/system/backup", {"-X", "PUT", "-H", "X-API-Key: wrong", "--data", "{}"}), "401");
    ASSERT_EQ(run_peer_script(KEY_TRIES, {"auth", ws, "2", "guess"}, &out), 0) << out;
    JsonPtr r(cJSON_Parse(out.c_str()));
    const cJSON* seconds = cJSON_GetObjectItemCaseSensitive(r.get(), "seconds");
    // cJSON gives size 0 for a null array, so output that could not be parsed ends the test here,
    // before the items are read.
    ASSERT_EQ(cJSON_GetArraySize(seconds), 2) << out;
    for (int i = 0; i < 2; i++)
        EXPECT_GE(cJSON_GetArrayItem(seconds, i)->valuedouble, 0.9) << out;

    // Tries in parallel wait their turn one after the other; the answer comes, delayed.
    int64_t start = now_ms();
    std::vector<std::thread> tries;
    // Each thread writes its own element and the codes are read after the joins, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    std::string codes[3];
    for (int i = 0; i < 3; i++)
        tries.emplace_back([&, i] {
            codes[i] = curl_code("/api/v1/system/backup", {"-X", "PUT", "-H", "X-API-Key: wrong", "--data", "{}"});
        });
    for (auto& t : tries)
        t.join();
    // Three waits of about a second add up only if they run one after the other; side by side they
    // would end after roughly one second.
    EXPECT_GE(now_ms() - start, 2900);
    for (const std::string& code : codes)
        EXPECT_EQ(code, "401");
    // The right key still works, and clears the count.
    EXPECT_EQ(curl_code("/api/v1/system/backup", {"-X", "PUT", "-H", "X-API-Key: k3y", "--data", "{}"}), "204");
    // The count is cleared, so a single wrong key is answered without the pause that was measured
    // above.
    ASSERT_EQ(run_peer_script(KEY_TRIES, {"auth", ws, "1", "guess"}, &out), 0) << out;
    r.reset(cJSON_Parse(out.c_str()));
    EXPECT_LT(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(r.get(), "seconds"), 0)->valuedouble, 0.9);
}

TEST_F(GuardDaemonTest, RequestsBeyondTheLimitsAreAnsweredBeforeTheClose)
{
    struct Case {
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"GET /app.js HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET /app.js HTTP/1.1\r\nX-Fill: " + std::string(40000, 'a'), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET /" + std::string(65536, 'u') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
        {"GET /app.js?" + std::string(65536, 'q') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
        {"POST /api/v1/tuner/step HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
        {"POST /ctrl_fw HTTP/1.1\r\nContent-Length: 18446744073709551617\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
        {"POST /api/v1/tuner/step HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /api/v1/tuner/step HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /api/v1/tuner/step HTTP/1.1\r\nContent-Length: +3\r\n\r\n{}\n", "HTTP/1.1 400 Bad Request"},
        {"GET /app.js HTTP/9.9\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET /api/v1/status HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET /app.js HTTP/1\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET /app.js FTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /app.js\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /app.js HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
        bool closed = false;
        std::string reply = exchange(d.port, c.request, 5000, &closed);
        EXPECT_EQ(status_line(reply), c.status) << c.request.substr(0, 60);
        EXPECT_TRUE(closed) << c.request.substr(0, 60);
    }
    EXPECT_TRUE(served());
}

// The answer and whether the connection ended in a reset, for request followed by
// body_bytes of body sent by a thread of its own, as fast as the daemon takes them.
struct Upload {
    std::string reply;
    bool reset = false;
    size_t sent = 0;
};
Upload upload(int port, const std::string& request, size_t body_bytes)
{
    Upload u;
    UniqueFd fd(loopback_connect(port));
    if (!fd)
        return u;
    std::thread sender([&] {
        send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        std::string chunk(65536, 'b');
        while (u.sent < body_bytes) {
            ssize_t w = send(fd.get(), chunk.data(), std::min(chunk.size(), body_bytes - u.sent), MSG_NOSIGNAL);
            if (w <= 0)
                return;
            u.sent += size_t(w);
        }
        shutdown(fd.get(), SHUT_WR);
    });
    int64_t end = now_ms() + 30000;
    while (now_ms() < end) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, int(end - now_ms())) <= 0)
            break;
        char buf[4096];
        ssize_t r = recv(fd.get(), buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            u.reset = errno == ECONNRESET;
        if (r <= 0)
            break;
        u.reply.append(buf, size_t(r));
    }
    sender.join();
    return u;
}

TEST_F(GuardDaemonTest, AnUploadOverTheBodyLimitReadsItsStatusNotAReset)
{
    const size_t body = 3 << 20;
    for (const char* path : {"/ctrl_fw", "/api/v1/controller/firmware", "/api/v1/tuner/step"}) {
        Upload u = upload(d.port,
                          std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body) + "\r\n\r\n",
                          body);
        EXPECT_EQ(status_line(u.reply), "HTTP/1.1 413 Content Too Large") << path;
        EXPECT_FALSE(u.reset) << path;
        EXPECT_EQ(u.sent, body) << path << ": the daemon stopped reading the refused body";
    }
    // curl stops sending once the early answer is in, with or without asking first.
    std::string image(3 << 20, 'i');
    write_file(d.root.file("image.bin"), image);
    for (std::vector<std::string> extra : {std::vector<std::string>{}, {"-H", "Expect:"}}) {
        extra.insert(extra.end(), {"--data-binary", "@" + d.root.file("image.bin")});
        EXPECT_EQ(curl_code("/ctrl_fw", extra), "413") << extra.front();
    }
    EXPECT_TRUE(served());
}

// The listening sockets of port in /proc/net/tcp and tcp6, as "address:port" in hex.
std::vector<std::string> listeners(int port)
{
    std::vector<std::string> out;
    char hex_port[8];
    // The tables print ports as four hex digits, so 8080 becomes :1F90. The colon ties the match
    // to the port field.
    snprintf(hex_port, sizeof hex_port, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Drops the line with the column headings.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state;
            words >> slot >> local >> remote >> state;
            // State 0A is LISTEN; connections in other states on the same port are skipped.
            if (state == "0A" && local.ends_with(hex_port))
                out.push_back(local);
        }
    }
    return out;
}

TEST(GuardListenTest, TestDaemonsListenOnLoopbackOnlyAndABadAddressStopsTheStart)
{
    int rtsp = reserve_test_port();
    Daemon d({}, {"RUZO_RTSP_POORT=" + std::to_string(rtsp)});
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    ASSERT_TRUE(wait_until([&] { return listeners(rtsp).size() == 1; }, EVENTUALLY));
    ASSERT_EQ(listeners(d.port).size(), 1u);
    EXPECT_EQ(listeners(d.port).front().substr(0, 8), "0100007F");
    EXPECT_EQ(listeners(rtsp).front().substr(0, 8), "0100007F");

    Daemon bad({}, {"RUZO_ADRES=127.0.0.300"});
    ASSERT_TRUE(bad.start());
    EXPECT_EQ(bad.stop(0), 1);
    EXPECT_NE(bad.stderr_text().find("RUZO_ADRES"), std::string::npos) << bad.stderr_text();
}

} // namespace
