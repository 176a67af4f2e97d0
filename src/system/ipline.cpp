// The boot-time IP line: after a fresh boot with DHCP, "IP a.b.c.d" of eth0 shown on the
// picture for 10 s once the receiver has sampled at 54 MS/s for 3 s.
#include "system/ipline.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/log.h"
#include "hw/iio.h"
#include "system/host.h"
#include "system/network.h"

namespace {

constexpr int64_t WAIT_MS = 120000;
constexpr int64_t SHOW_MS = 10000;
constexpr int64_t SETTLE_MS = 2999;
constexpr int64_t CHECK_EVERY_MS = 500;
constexpr double BOOT_UPTIME_S = 300;
constexpr double READY_RATE_HZ = 54000000.0;
constexpr size_t TEXT_MAX = 20;

struct IpLine {
    int state = 0;
    std::string text;
    int64_t deadline = 0;
    int64_t check_time = 0;
    int64_t ready_since = 0;
};
IpLine ipline;

} // namespace

void ipline_boot(int64_t now) { ipline_start(host_uptime_s().value_or(0), net_dhcp_in_use(), now); }

void ipline_start(double uptime_s, bool dhcp, int64_t now)
{
    ipline.text.clear();
    if (uptime_s < BOOT_UPTIME_S && dhcp) {
        ipline.state = 1;
        ipline.deadline = now + WAIT_MS;
    }
}

void ipline_restart() { ipline.state = 1; }

void ipline_step(int64_t now)
{
    if (ipline.state == 0 || now < ipline.check_time)
        return;
    ipline.check_time = now + CHECK_EVERY_MS;
    if (ipline.state == 2) {
        if (now >= ipline.deadline) {
            ipline.text.clear();
            ipline.state = 0;
        }
        return;
    }
    double rate_hz = iio_read_num("in_voltage_sampling_frequency", NAN);
    if (rate_hz == READY_RATE_HZ) {
        if (ipline.ready_since == 0) {
            ipline.ready_since = now;
        } else if (now - ipline.ready_since > SETTLE_MS) {
            if (auto addr = host_ipv4_of("eth0")) {
                ipline.text = ("IP " + *addr).substr(0, TEXT_MAX);
                ipline.state = 2;
                ipline.deadline = now + SHOW_MS;
                log_info("OSD: %s (10 s)", ipline.text.c_str());
                return;
            }
        }
    } else {
        ipline.ready_since = 0;
    }
    if (now >= ipline.deadline)
        ipline.state = 0;
}

int ipline_state() { return ipline.state; }
const std::string& ipline_text() { return ipline.text; }

void ipline_reset_for_test() { ipline = IpLine{}; }
