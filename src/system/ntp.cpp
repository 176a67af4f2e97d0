// The NTP time client: SNTP rounds over the pool name, the built-in addresses and the
// default gateway, in a thread of its own; the figures are atomic words for the main loop.
#include "system/ntp.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/clock.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/thread.h"
#include "system/host.h"

namespace {

constexpr double NTP_UNIX_OFFSET = 2208988800.0; // seconds from 1900 to 1970
constexpr double ERA = 4294967296.0;             // 2^32 seconds
constexpr double STEP_ABOVE_S = 0.5;
constexpr double MAX_DELAY_S = 1.0;          // round trip of an answer still used
constexpr double CONFIRM_ABOVE_S = 86400.0;  // a step forward beyond this needs a second server
constexpr double AGREE_S = 1.0;              // how far that second server may differ
constexpr size_t PACKET = 48;

std::atomic<int> source{0}, attempts{0}, errors{0};
std::atomic<long long> last{0};
std::atomic<bool> running{false}, stop{false};
pthread_t thread;
std::mutex config_lock; // the configuration is set before the thread runs; tests change it
NtpConfig config;

double realtime_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int realtime_step(double offset)
{
    if (!host_changes_allowed())
        return -1;
    double t = realtime_now() + offset;
    timespec ts{};
    ts.tv_sec = time_t(std::trunc(t));
    ts.tv_nsec = long((t - std::trunc(t)) * 1e9);
    return clock_settime(CLOCK_REALTIME, &ts);
}

// The build date of this file as Unix time: no answer may set the clock before it.
long long build_time()
{
    static constexpr const char* MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char mon[4] = {};
    int day = 1, year = 1970;
    sscanf(__DATE__, "%3s %d %d", mon, &day, &year);
    const char* m = strstr(MONTHS, mon);
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = m ? int(m - MONTHS) / 3 : 0;
    t.tm_mday = day;
    return (long long)timegm(&t);
}

NtpConfig current_config()
{
    std::lock_guard<std::mutex> g(config_lock);
    return config;
}

void put_timestamp(uint8_t* p, double unix_s)
{
    double ntp = unix_s + NTP_UNIX_OFFSET;
    uint32_t sec = uint32_t(std::fmod(std::floor(ntp), ERA));
    uint32_t frac = uint32_t((ntp - std::floor(ntp)) * ERA);
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(sec >> (24 - 8 * i));
        p[4 + i] = uint8_t(frac >> (24 - 8 * i));
    }
}

// A timestamp of the answer as Unix time, in the era (2^32 s) that lies nearest near_s:
// the 32-bit seconds wrap in 2036.
double get_timestamp(const uint8_t* p, double near_s)
{
    uint32_t sec = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    uint32_t frac = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    double t = double(sec) + frac / ERA - NTP_UNIX_OFFSET;
    double eras = std::round((near_s - t) / ERA);
    return t + eras * ERA;
}

bool sleep_interruptible(int seconds)
{
    for (int64_t end = now_ms() + int64_t(seconds) * 1000; now_ms() < end;) {
        if (stop.load())
            return false;
        sleep_ms(20);
    }
    return !stop.load();
}

void* ntp_thread(void*)
{
    while (!stop.load()) {
        bool ok = ntp_round();
        if (ok)
            attempts.store(0);
        else
            attempts.fetch_add(1);
        NtpConfig c = current_config();
        if (!sleep_interruptible(ok ? c.success_sleep_s : c.failure_sleep_s))
            break;
    }
    return nullptr;
}

// A server as the log names it: the pool name and "gateway" carry the address beside them,
// since one round may ask several addresses of the same name.
std::string server_label(const std::string& addr, const std::string& name)
{
    return name == addr ? name : name + " " + addr;
}

// The packet, 48 bytes, multi-byte fields big-endian; timestamps are 32 bits of seconds
// since 1900 and 32 bits of binary fraction.
//
// | bytes   | request                         | answer                                   |
// |---------|---------------------------------|------------------------------------------|
// | 0       | 0x23: leap 0, version 4, mode 3 | mode (bits 2-0) 4; leap (bits 7-6) not 3 |
// | 1       | 0                               | stratum 1 ... 15                         |
// | 2-23    | 0                               | not used                                 |
// | 24-31   | 0                               | originate: our transmit, byte for byte   |
// | 32-39   | 0                               | receive timestamp T2                     |
// | 40-47   | transmit timestamp T1           | transmit timestamp T3, never zero        |
//
// The offset of our clock from an answer of n bytes, or nothing with the reason in fault.
std::optional<double> answer_offset(const uint8_t* ans, size_t n, const uint8_t* req, double t1, double t4,
                                    char* fault, size_t fault_len)
{
    static const uint8_t ZERO[8] = {};
    if (n != PACKET)
        snprintf(fault, fault_len, "%zu bytes", n);
    else if ((ans[0] & 7) != 4)
        snprintf(fault, fault_len, "modus %d", ans[0] & 7);
    else if ((ans[0] >> 6) == 3)
        snprintf(fault, fault_len, "klok van de server niet gesynchroniseerd");
    else if (ans[1] < 1 || ans[1] > 15)
        snprintf(fault, fault_len, "stratum %d", ans[1]);
    else if (memcmp(ans + 24, req + 40, 8) != 0)
        snprintf(fault, fault_len, "verkeerde oorsprongstijd");
    else if (memcmp(ans + 40, ZERO, 8) == 0)
        snprintf(fault, fault_len, "zendtijd nul");
    if (fault[0])
        return std::nullopt;
    double t2 = get_timestamp(ans + 32, t1), t3 = get_timestamp(ans + 40, t1);
    if (t3 < t2) {
        snprintf(fault, fault_len, "zendtijd %.3f s voor ontvangsttijd", t2 - t3);
        return std::nullopt;
    }
    // What the packets spent on the way; the offset is only as good as half of it.
    double delay = (t4 - t1) - (t3 - t2);
    if (delay >= MAX_DELAY_S) {
        snprintf(fault, fault_len, "vertraging %.2f s", delay);
        return std::nullopt;
    }
    return ((t2 - t1) + (t3 - t4)) / 2;
}

// The offset of our clock, or nothing; every answer refused is logged with its reason.
std::optional<double> query_offset(const NtpConfig& c, const std::string& addr, const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(addr.c_str(), c.port.c_str(), &hints, &res) != 0)
        return std::nullopt;
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // connect(): the kernel then passes only the server's own datagrams
    bool connected = s.get() >= 0 && connect(s.get(), res->ai_addr, res->ai_addrlen) == 0;
    freeaddrinfo(res);
    if (!connected)
        return std::nullopt;
    auto now = c.clock_now ? c.clock_now : realtime_now;
    uint8_t req[PACKET] = {0x23};
    double t1 = now();
    put_timestamp(req + 40, t1);
    if (send(s.get(), req, PACKET, 0) != ssize_t(PACKET))
        return std::nullopt;
    pollfd p{s.get(), POLLIN, 0};
    if (poll(&p, 1, c.answer_timeout_ms) != 1)
        return std::nullopt;
    uint8_t ans[PACKET + 1];
    ssize_t n = recv(s.get(), ans, sizeof ans, 0);
    double t4 = now();
    std::string label = server_label(addr, name);
    const char* name_c = label.c_str();
    if (n < 0) // an ICMP error: nobody answers there
        return std::nullopt;
    char fault[64] = "";
    std::optional<double> answer = answer_offset(ans, size_t(n), req, t1, t4, fault, sizeof fault);
    if (!answer) {
        log_warn("ntp: antwoord van %s geweigerd: %s", name_c, fault);
        return std::nullopt;
    }
    double offset = *answer;
    long long not_before = c.not_before ? c.not_before : build_time();
    if (t4 + offset < double(not_before)) {
        log_warn("ntp: %s geeft een tijd voor de bouwdatum, genegeerd", name_c);
        return std::nullopt;
    }
    return offset;
}

void apply(const NtpConfig& c, const std::string& name, double offset)
{
    if (std::fabs(offset) > STEP_ABOVE_S) {
        auto step = c.clock_step ? c.clock_step : realtime_step;
        if (step(offset) == 0)
            log_info("ntp: klok gezet via %s (%+.1f s)", name.c_str(), offset);
    }
    last.store((long long)time(nullptr));
}

// A step far forward that one server asked for and no other has confirmed yet.
struct Unconfirmed {
    std::string addr, label;
    double offset_s;
};

// One server of a round; true when its answer was used. A clock put more than a day
// forward breaks certificate checks until someone notices, so such a step waits for the
// next server of the round that answers, at another address, to agree within a second;
// one that disagrees refuses the step and is then judged on its own.
bool server_try(const NtpConfig& c, const std::string& addr, const std::string& name,
                std::optional<Unconfirmed>& waiting)
{
    std::optional<double> offset = query_offset(c, addr, name);
    if (!offset)
        return false;
    if (waiting && waiting->addr != addr) {
        double differ = *offset - waiting->offset_s;
        if (std::fabs(differ) <= AGREE_S) {
            log_info("ntp: %s bevestigt %s", server_label(addr, name).c_str(), waiting->label.c_str());
            apply(c, name, *offset);
            return true;
        }
        log_warn("ntp: %s en %s verschillen %.1f s, klok niet %.0f s vooruit gezet", waiting->label.c_str(),
                 server_label(addr, name).c_str(), differ, waiting->offset_s);
        waiting.reset();
    }
    if (*offset > CONFIRM_ABOVE_S) {
        if (!waiting) {
            std::string label = server_label(addr, name);
            log_warn("ntp: %s zet de klok %.0f s vooruit, wacht op een tweede bron", label.c_str(), *offset);
            waiting = Unconfirmed{addr, label, *offset};
        }
        return false;
    }
    apply(c, name, *offset);
    return true;
}

void unconfirmed_refused(const std::optional<Unconfirmed>& waiting)
{
    if (waiting)
        log_warn("ntp: geen tweede bron voor %s, klok niet %.0f s vooruit gezet", waiting->label.c_str(),
                 waiting->offset_s);
}

// The round up to its end; waiting carries a step far forward from server to server.
bool round_walk(const NtpConfig& c, std::optional<Unconfirmed>& waiting)
{
    bool resolved = false;
    if (!c.pool.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(c.pool.c_str(), c.port.c_str(), &hints, &res) == 0) {
            resolved = true;
            for (addrinfo* a = res; a; a = a->ai_next) {
                char host[NI_MAXHOST];
                if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
                    continue;
                if (server_try(c, host, c.pool, waiting)) {
                    freeaddrinfo(res);
                    source.store(1);
                    return true;
                }
            }
            freeaddrinfo(res);
        }
    }
    for (const std::string& a : c.addresses) {
        if (server_try(c, a, a, waiting)) {
            source.store(3);
            return true;
        }
    }
    errors.store(resolved ? 2 : 1);
    // Only the first default route's gateway is asked.
    for (const std::string& gw : host_default_gateways(c.route_file, true)) {
        if (!server_try(c, gw, "gateway", waiting))
            return false;
        source.store(2);
        return true;
    }
    return false;
}

} // namespace

std::optional<double> ntp_answer_offset(const uint8_t* ans, size_t n, const uint8_t* req, double t1, double t4)
{
    char fault[64] = "";
    return answer_offset(ans, n, req, t1, t4, fault, sizeof fault);
}

bool ntp_query(const std::string& addr, const std::string& name)
{
    NtpConfig c = current_config();
    std::optional<Unconfirmed> waiting;
    bool ok = server_try(c, addr, name, waiting);
    if (!ok)
        unconfirmed_refused(waiting);
    return ok;
}

bool ntp_round()
{
    NtpConfig c = current_config();
    std::optional<Unconfirmed> waiting;
    bool ok = round_walk(c, waiting);
    if (!ok)
        unconfirmed_refused(waiting);
    return ok;
}

void ntp_set_config(const NtpConfig& c)
{
    std::lock_guard<std::mutex> g(config_lock);
    config = c;
}

int ntp_start_thread()
{
    if (running.load())
        return 0;
    stop.store(false);
    if (thread_start_worker(&thread, ntp_thread) != 0) {
        log_warn("ntp: geen thread");
        return -1;
    }
    running.store(true);
    return 0;
}

int ntp_start()
{
    // Neither the simulated board nor a PC has a clock of ours to set.
    if (!host_changes_allowed())
        return -1;
    return ntp_start_thread();
}

bool ntp_running() { return running.load(); }

std::optional<NtpStatus> ntp_status()
{
    if (!running.load())
        return std::nullopt;
    return NtpStatus{source.load(), last.load(), attempts.load(), errors.load()};
}

void ntp_reset_for_test()
{
    if (running.load()) {
        stop.store(true);
        pthread_join(thread, nullptr);
        running.store(false);
    }
    stop.store(false);
    source.store(0);
    attempts.store(0);
    errors.store(0);
    last.store(0);
    ntp_set_config(NtpConfig{});
}
