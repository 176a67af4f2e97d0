// GET /metrics of the daemon process: an exposition promtool accepts, counters that never
// go down between two scrapes, and the Host check of the REST reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

#include "rest_curl.h"
#include "support/test_support.h"

namespace {

// promtool alone, as tools/install-deps takes it out of Debian's prometheus package.
constexpr const char* PROMTOOL = RUZO_SOURCE_DIR "/.cache/promtool/usr/bin/promtool";

struct Scrape {
    int code = 0;
    std::string head, body;
    std::map<std::string, std::string> types; // family name -> its TYPE
    std::map<std::string, double> samples;    // sample name with its labels -> value
};

Scrape scrape(int port, const std::string& host = "")
{
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-i", "--max-time", "10"};
    if (!host.empty())
        argv.insert(argv.end(), {"-H", "Host: " + host});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/metrics");
    std::string out;
    run_process(argv, &out, nullptr);
    Scrape s;
    size_t end = out.find("\r\n\r\n");
    s.head = out.substr(0, end);
    s.body = end == std::string::npos ? "" : out.substr(end + 4);
    if (out.rfind("HTTP/1.1 ", 0) == 0)
        s.code = atoi(out.c_str() + 9);
    std::istringstream lines(s.body);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream t(line.substr(7));
            std::string name, type;
            t >> name >> type;
            s.types[name] = type;
        } else if (!line.empty() && line[0] != '#') {
            size_t blank = line.rfind(' ');
            s.samples[line.substr(0, blank)] = strtod(line.c_str() + blank + 1, nullptr);
        }
    }
    return s;
}

TEST(MetricsDaemon, PromtoolAcceptsItAndCountersOnlyGrow)
{
    ASSERT_EQ(access(PROMTOOL, X_OK), 0) << PROMTOOL << " is missing: run tools/install-deps";
    Daemon d;
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    Scrape first;
    // The receiver's figures join with the first status message.
    ASSERT_TRUE(wait_until([&] { return (first = scrape(d.port)).samples.count("ruzo_level_dbuv") == 1; }, EVENTUALLY))
        << first.head << first.body;
    EXPECT_EQ(first.code, 200);
    EXPECT_NE(first.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos)
        << first.head;

    std::string file = d.root.file("metrics.txt"), out;
    write_file(file, first.body);
    EXPECT_EQ(run_process({"/bin/sh", "-c", std::string(PROMTOOL) + " check metrics < " + file}, &out, &out), 0)
        << out << first.body;
    EXPECT_EQ(out, "") << "promtool's lint has nothing to say";

    for (const char* name : {"ruzo_level_dbuv", "ruzo_cn_db", "ruzo_sn_db", "ruzo_lock", "ruzo_rf_frequency_mhz",
                             "ruzo_temperature_celsius{sensor=\"zynq\"}", "ruzo_temperature_celsius{sensor=\"ad936x\"}",
                             "ruzo_rtsp_viewers", "ruzo_rtsp_sent_bytes_total", "ruzo_vban_packets_total",
                             "ruzo_vban_drops_total", "ruzo_web_slots_in_use", "ruzo_web_slots_refused_total",
                             "ruzo_settings_saves_total", "ruzo_settings_save_failures_total", "ruzo_firmware_state"})
        EXPECT_EQ(first.samples.count(name), 1u) << name;
    EXPECT_EQ(first.samples["ruzo_rf_frequency_mhz"], 1252);
    EXPECT_GE(first.samples["ruzo_web_slots_in_use"], 1) << "the scrape's own connection";
    EXPECT_EQ(first.types["ruzo_settings_saves_total"], "counter");

    // A change saved in between moves a counter; none goes down.
    RestAnswer patched = rest_curl(d.port, "PATCH", "/tuner", R"({"fineKhz":25})");
    ASSERT_EQ(patched.code, 200) << patched.body;
    Scrape second;
    ASSERT_TRUE(wait_until(
        [&] {
            second = scrape(d.port);
            return second.samples["ruzo_settings_saves_total"] > first.samples["ruzo_settings_saves_total"];
        },
        EVENTUALLY));
    int counters = 0;
    for (const auto& [name, type] : first.types) {
        if (type != "counter")
            continue;
        counters++;
        EXPECT_GE(second.samples[name], first.samples[name]) << name;
    }
    EXPECT_GT(counters, 0);

    // The REST reads' Host rule: a page that rebinds its own name to the board reads nothing.
    Scrape foreign = scrape(d.port, "rebound.example.com");
    EXPECT_EQ(foreign.code, 403);
    EXPECT_EQ(foreign.body.find("ruzo_"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
