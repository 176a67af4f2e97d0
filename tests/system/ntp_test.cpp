// The NTP client against chronyd and a Python responder on loopback: accepted and refused
// answers, the clock setter called only past half a second, a step far forward only with a
// second server that agrees, the era of the 32-bit seconds, the gateway from the route file,
// and failed rounds counted by the thread.
#include "system/ntp.h"

#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <mutex>

#include "system_fixture.h"

namespace {

class Ntp : public SystemTest {
protected:
    void TearDown() override
    {
        stop_responder();
        log_set_hook({});
        SystemTest::TearDown();
    }
    // A responder on 127.0.0.1 at a fresh port; a second one (on 127.0.0.2, the same port)
    // is another server of the same round.
    void responder(const std::string& mode, double offset = 0)
    {
        stop_responder();
        port = reserve_test_port();
        pid = spawn_responder("127.0.0.1", mode, offset);
    }
    void second_responder(const std::string& mode, double offset)
    {
        pid2 = spawn_responder("127.0.0.2", mode, offset);
    }
    pid_t spawn_responder(const char* host, const std::string& mode, double offset)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t p = spawn_process({PEER_PYTHON, RUZO_SOURCE_DIR "/tests/system/ntp_responder.py", std::to_string(port),
                                 mode, std::to_string(offset), host},
                                {}, fds[1], -1);
        close(fds[1]);
        char buf[8] = {};
        EXPECT_GT(read(fds[0], buf, 6), 0); // "ready"
        close(fds[0]);
        return p;
    }
    void stop_responder()
    {
        for (pid_t* p : {&pid, &pid2}) {
            if (*p > 0) {
                kill(*p, SIGTERM);
                waitpid(*p, nullptr, 0);
                *p = -1;
            }
        }
    }
    NtpConfig config(std::vector<std::string> addrs = {"127.0.0.1"})
    {
        NtpConfig c;
        c.pool = "";
        c.addresses = std::move(addrs);
        c.port = std::to_string(port);
        c.route_file = tree.file("proc/net/route");
        c.answer_timeout_ms = 300;
        c.clock_now = [this] { return clock_base + fake_now_offset(); };
        c.clock_step = [this](double off) {
            std::lock_guard<std::mutex> g(lock);
            steps.push_back(off);
            return 0;
        };
        return c;
    }
    double fake_now_offset()
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return double(ts.tv_sec) + ts.tv_nsec / 1e9 - double(real_start);
    }

    int port = 0;
    pid_t pid = -1, pid2 = -1;
    time_t real_start = time(nullptr);
    double clock_base = double(time(nullptr));
    std::mutex lock;
    std::vector<double> steps;
    TempDir chrony_dir; // outlives the chronyd that TearDown stops
};

TEST_F(Ntp, AnswersAreCheckedAndTheClockStepsOnlyPastHalfASecond)
{
    const struct {
        const char* mode;
        double offset;
        bool accepted;
        bool stepped;
    } cases[] = {
        {"good", 0.0, true, false},   {"good", 0.3, true, false},     {"good", -0.3, true, false},
        {"good", 2.0, true, true},    {"good", -5.0, true, true},     {"stratum0", 0, false, false},
        {"stratum16", 0, false, false}, {"leap3", 0, false, false},   {"origin", 0, false, false},
        {"short", 0, false, false},   {"other", 0, false, false},     {"silent", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.offset));
        responder(c.mode, c.offset);
        steps.clear();
        ntp_set_config(config());
        EXPECT_EQ(ntp_query("127.0.0.1", "test"), c.accepted);
        ASSERT_EQ(steps.size(), c.stepped ? 1u : 0u);
        if (c.stepped) {
            EXPECT_NEAR(steps[0], c.offset, 0.2);
        }
    }
}

TEST_F(Ntp, TimestampsTakeTheEraNearestTheRequestAndNeverGoBeforeTheBuild)
{
    responder("y2040");
    NtpConfig c = config();
    // 2040-01-05 on our clock, a day after the answer: both lie past the 2036 wrap, and a
    // step back needs no second server
    clock_base = 2208988800.0 + 4 * 86400;
    ntp_set_config(c);
    ASSERT_TRUE(ntp_query("127.0.0.1", "test"));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NEAR(steps[0], -86400.0, 5);
    // An answer that would put the clock before the build date is refused.
    steps.clear();
    c.not_before = 2524608000; // 2050
    ntp_set_config(c);
    EXPECT_FALSE(ntp_query("127.0.0.1", "test"));
    EXPECT_TRUE(steps.empty());
}

TEST_F(Ntp, OnlySaneAnswersStepTheClockAndFarForwardTakesASecondServerThatAgrees)
{
    constexpr double YEAR = 365.25 * 86400;
    struct Server {
        const char* mode;
        double offset;
    };
    // Offsets are measured to within half the round trip, which is under 0.5 s for an
    // answer that is used: two servers of the same time always agree, 5 s never do.
    const struct {
        const char* what;
        Server first;
        std::optional<Server> second; // on 127.0.0.2, the next server of the round
        bool synced;
        double step; // 0: the clock stays
        const char* logged;
    } cases[] = {
        {"T3 before T2", {"backwards", 5}, {}, false, 0, "geweigerd: zendtijd 0.500 s voor ontvangsttijd"},
        {"delay 1.5 s", {"slow", 5}, {}, false, 0, "geweigerd: vertraging"},
        {"zero transmit", {"zero", 0}, {}, false, 0, "geweigerd: zendtijd nul"},
        {"stratum 0", {"stratum0", 5}, {}, false, 0, "geweigerd: stratum 0"},
        {"stratum 16", {"stratum16", 5}, {}, false, 0, "geweigerd: stratum 16"},
        {"+12 h, one server", {"good", 43200}, {}, true, 43200, "klok gezet via 127.0.0.1"},
        {"+0.5 years, one server", {"good", 0.5 * YEAR}, {}, false, 0, "geen tweede bron voor 127.0.0.1"},
        {"+9 years, one server", {"good", 9 * YEAR}, {}, false, 0, "geen tweede bron voor 127.0.0.1"},
        {"+9 years, two agreeing", {"good", 9 * YEAR}, Server{"good", 9 * YEAR}, true, 9 * YEAR,
         "127.0.0.2 bevestigt 127.0.0.1"},
        {"+9 years, two disagreeing", {"good", 9 * YEAR}, Server{"good", 9 * YEAR + 5}, false, 0,
         "127.0.0.1 en 127.0.0.2 verschillen"},
        {"+9 years, then a server near our time", {"good", 9 * YEAR}, Server{"good", 0}, true, 0,
         "127.0.0.1 en 127.0.0.2 verschillen"},
    };
    std::vector<std::string> lines;
    log_set_hook([&](int, const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(line);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ntp_reset_for_test();
        responder(c.first.mode, c.first.offset);
        if (c.second)
            second_responder(c.second->mode, c.second->offset);
        NtpConfig cfg = config(c.second ? std::vector<std::string>{"127.0.0.1", "127.0.0.2"}
                                        : std::vector<std::string>{"127.0.0.1"});
        cfg.answer_timeout_ms = 10000; // the slow server must be heard, not timed out
        ntp_set_config(cfg);
        {
            std::lock_guard<std::mutex> g(lock);
            steps.clear();
            lines.clear();
        }
        EXPECT_EQ(ntp_round(), c.synced);
        std::lock_guard<std::mutex> g(lock);
        if (c.step != 0) {
            ASSERT_EQ(steps.size(), 1u);
            EXPECT_NEAR(steps[0], c.step, 0.6);
        } else {
            EXPECT_TRUE(steps.empty()) << steps[0];
        }
        bool seen = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(c.logged) != std::string::npos && l.rfind("ntp: ", 0) == 0;
        });
        EXPECT_TRUE(seen) << c.logged;
    }
}

TEST_F(Ntp, ARefusedAnswerIsAFailedRoundTriedAgain)
{
    responder("good", 9 * 365.25 * 86400);
    NtpConfig cfg = config();
    cfg.failure_sleep_s = 0;
    ntp_set_config(cfg);
    ASSERT_EQ(ntp_start_thread(), 0);
    ASSERT_TRUE(wait_until([] { return ntp_status()->attempts >= 2; }, EVENTUALLY));
    EXPECT_EQ(ntp_status()->last, 0);
    EXPECT_EQ(ntp_status()->source, 0);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(steps.empty());
}

TEST_F(Ntp, RoundsFallBackToTheGatewayAndCountFailures)
{
    responder("good", 0);
    const struct {
        const char* route; // nullptr: no route file
        std::vector<std::string> addrs;
        bool ok;
        int source, failure;
    } cases[] = {
        {"Iface\tDestination\tGateway\tFlags\neth0\t00000000\t0100007F\t0003\n", {"127.0.0.2"}, true, 2, 1},
        {nullptr, {"127.0.0.2", "127.0.0.1"}, true, 3, 0},
        {nullptr, {"127.0.0.2"}, false, 0, 1},
        {"eth0\t0001A8C0\t0100007F\t0001\n", {}, false, 0, 1}, // no default route
    };
    for (const auto& c : cases) {
        ntp_reset_for_test();
        unlink(tree.file("proc/net/route").c_str());
        if (c.route)
            write_file(tree.file("proc/net/route"), c.route);
        ntp_set_config(config(c.addrs));
        EXPECT_EQ(ntp_round(), c.ok) << c.source;
    }
    // The thread: a success reports "bron" 2 with "fout" 1 kept; failing rounds raise "pog".
    ntp_reset_for_test();
    write_file(tree.file("proc/net/route"), cases[0].route);
    NtpConfig cfg = config({"127.0.0.2"});
    cfg.failure_sleep_s = 0;
    ntp_set_config(cfg);
    ASSERT_EQ(ntp_start_thread(), 0);
    ASSERT_TRUE(wait_until([] { return ntp_status()->last > 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(ntp_status()->source, 2);
    EXPECT_EQ(ntp_status()->errors, 1);
    EXPECT_EQ(ntp_status()->attempts, 0);
    ntp_reset_for_test();
    unlink(tree.file("proc/net/route").c_str());
    ntp_set_config(cfg);
    ASSERT_EQ(ntp_start_thread(), 0);
    ASSERT_TRUE(wait_until([] { return ntp_status()->attempts >= 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(ntp_status()->errors, 1);
}

// chronyd as tools/install-deps unpacks it (never installed, so no system daemon starts).
constexpr const char* CHRONYD = RUZO_SOURCE_DIR "/.cache/chrony/usr/sbin/chronyd";

// A local-reference chronyd on 127.0.0.1:port with everything it writes in dir. It runs as
// root with -x, so it never adjusts the clock; "bindcmdaddress /" keeps it from making its
// command socket directory under /run.
pid_t start_chronyd(const TempDir& dir, int port)
{
    write_file(dir.file("chrony.conf"), "local stratum 10\n"
                                        "port " + std::to_string(port) + "\n"
                                        "bindaddress 127.0.0.1\n"
                                        "allow 127.0.0.1\n"
                                        "cmdport 0\n"
                                        "bindcmdaddress /\n"
                                        "driftfile " + dir.file("drift") + "\n"
                                        "dumpdir " + dir.path() + "\n"
                                        "pidfile " + dir.file("chronyd.pid") + "\n");
    int log = open(dir.file("chronyd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn_process({CHRONYD, "-x", "-d", "-u", "root", "-f", dir.file("chrony.conf")}, {}, log, log);
    close(log);
    return pid;
}

TEST_F(Ntp, ChronydsTimeStepsTheClockOnlyPastHalfASecond)
{
    ASSERT_EQ(access(CHRONYD, X_OK), 0) << CHRONYD << " is missing: run tools/install-deps";
    TempDir& chrony = chrony_dir;
    port = reserve_test_port();
    pid = start_chronyd(chrony, port);
    ASSERT_GT(pid, 0);
    clock_base = double(real_start); // our clock reads the real one
    ntp_set_config(config());
    // It answers once its socket is bound; our clock agrees with its, so nothing steps.
    ASSERT_TRUE(wait_until([] { return ntp_query("127.0.0.1", "chronyd"); }, std::chrono::seconds(20)))
        << read_file(chrony.file("chronyd.log"));
    EXPECT_TRUE(steps.empty());
    // Our clock off by skew: the setter gets -skew, and only beyond half a second.
    const struct {
        double skew;
        bool stepped;
    } cases[] = {{0.3, false}, {-0.3, false}, {3.0, true}, {-2.0, true}, {0.0, false}};
    const double base = clock_base;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skew);
        {
            std::lock_guard<std::mutex> g(lock);
            steps.clear();
        }
        clock_base = base + c.skew;
        EXPECT_TRUE(ntp_query("127.0.0.1", "chronyd"));
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(steps.size(), c.stepped ? 1u : 0u);
        if (c.stepped) {
            EXPECT_NEAR(steps[0], -c.skew, 0.2);
        }
    }
}

TEST_F(Ntp, NeverStartsOffTheBoard)
{
    EXPECT_EQ(ntp_start(), -1);
    EXPECT_FALSE(ntp_status());
}

} // namespace
