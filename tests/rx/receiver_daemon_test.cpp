/*
 * Starts the daemon on a simulated board and checks its tuning from outside, through the board's
 * attribute files and the log. A frequency reaches it by the settings file written before the
 * start, or by websocket messages from a small Python client. The daemon writes the LO file, the
 * simulation reads that file and answers in the RSSI file. These steps run beside the test, so a
 * result that has to change is polled with a time limit instead of being read once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct StartCase {
    const char* settings;
    const char* lo;   // LO attribute after the start-up configuration
    const char* rssi; // what the simulated station then reports
};

// The start-up configuration tunes from the stored settings; the simulation then sees the
// station through the LO file and reports it in the RSSI attribute.
TEST(ReceiverDaemonTest, StartUpTunesToTheStoredFrequencyAndTheStationAppears)
{
    // "f" is in MHz and "fijn" in kHz: 2330 MHz and 1000 kHz give 2331000000 Hz. AM puts the LO
    // 1.5 MHz below the carrier, so 1252 MHz gives 1250500000. At 1500 MHz no station is in reach
    // and the RSSI stays at 120 dB; a lower figure means a stronger signal.
    const StartCase cases[] = {
        {R"({"f": 1280.3})", "1280300000", "84.00 dB\n"},
        {R"({"f": 2330, "fijn": 1000})", "2331000000", "93.00 dB\n"},
        {R"({"f": 1252, "mod": "am"})", "1250500000", "72.00 dB\n"},
        {R"({"f": 1500})", "1500000000", "120.00 dB\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Daemon d;
        std::filesystem::create_directories(d.data_dir);
        // The file must exist before start(), because the start-up configuration tunes from it.
        write_file(d.data_dir + "/instellingen.json", c.settings);
        ASSERT_TRUE(d.start());
        std::string lo = d.fake_dir + "/out_altvoltage0_RX_LO_frequency";
        std::string rssi = d.fake_dir + "/in_voltage0_rssi";
        EXPECT_TRUE(wait_until([&] { return read_file(lo) == c.lo; }, EVENTUALLY)) << read_file(lo);
        EXPECT_TRUE(wait_until([&] { return read_file(rssi) == c.rssi; }, EVENTUALLY)) << read_file(rssi);
        EXPECT_EQ(read_file(d.fake_dir + "/ensm_mode"), "fdd");
        EXPECT_EQ(d.stop(), 0) << d.stderr_text();
    }
}

// A web page's "set" messages, sent by Debian's python3-websockets client.
constexpr const char* SET_SCRIPT = R"(
import asyncio, json, sys, time
import websockets
async def main(port, sets):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws") as ws:
        for k, v in sets:
            await ws.send(json.dumps({"t": "set", "k": k, "v": v}))
        # Status messages keep coming: read for a fixed half second, then close.
        end = time.monotonic() + 0.5
        while (left := end - time.monotonic()) > 0:
            try:
                await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                break
asyncio.run(main(int(sys.argv[1]), json.loads(sys.argv[2])))
)";

// Sends a JSON list of [key, value] pairs in order over one connection. The script keeps reading
// for half a second after the last message, so on return the daemon has had that long to act. A
// failing client is already reported here, which lets callers ignore the exit code.
int send_sets(const Daemon& d, const std::string& sets_json)
{
    std::string out, err;
    int rc = run_process({"/usr/bin/timeout", "10", PEER_PYTHON, "-c", SET_SCRIPT, std::to_string(d.port),
                          sets_json},
                         &out, &err);
    EXPECT_EQ(rc, 0) << out << err;
    return rc;
}

TEST(ReceiverDaemonTest, FrequencySetByThePageMovesTheLoAndTheStationAppears)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log(" NEPBORDJE", EVENTUALLY)) << d.stderr_text();
    std::string lo = d.fake_dir + "/out_altvoltage0_RX_LO_frequency";
    std::string rssi = d.fake_dir + "/in_voltage0_rssi";
    // The station at the default frequency must be visible first; otherwise a start-up write could
    // be taken for the effect of the message below.
    ASSERT_TRUE(wait_until([&] { return read_file(rssi) == "72.00 dB\n"; }, EVENTUALLY)) << read_file(rssi);

    send_sets(d, R"([["f", 1280.3]])");
    EXPECT_TRUE(wait_until([&] { return read_file(lo) == "1280300000"; }, EVENTUALLY)) << read_file(lo);
    EXPECT_TRUE(wait_until([&] { return read_file(rssi) == "84.00 dB\n"; }, EVENTUALLY)) << read_file(rssi);

    // Fine tuning within the LO window leaves the LO where it is; AM moves it below the carrier.
    send_sets(d, R"([["fijn", 2000]])");
    // An LO that stays put cannot be waited for, so this single read relies on the half second
    // send_sets spends after sending.
    EXPECT_EQ(read_file(lo), "1280300000");
    send_sets(d, R"([["fijn", 0], ["mod", "am"], ["f", 2330]])");
    // 2330 MHz less the 1.5 MHz of AM is 2328500000 Hz.
    EXPECT_TRUE(wait_until([&] { return read_file(lo) == "2328500000"; }, EVENTUALLY)) << read_file(lo);
    EXPECT_TRUE(wait_until([&] { return read_file(rssi) == "93.00 dB\n"; }, EVENTUALLY)) << read_file(rssi);
    EXPECT_EQ(d.stop(), 0);
}

TEST(ReceiverDaemonTest, StartUpLogsTheActiveLnb)
{
    Daemon d;
    std::filesystem::create_directories(d.data_dir);
    // "lnb" selects by the entry's id, not by its place in the list: 3 finds the only entry.
    write_file(d.data_dir + "/instellingen.json",
               R"({"lnbs": [{"id": 3, "naam": "Ku", "lo": 9750, "boven": false}], "lnb": 3, "pol": "H", "tone": true})");
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(d.wait_for_log("LNB Ku: H (18 V), 22 kHz on (nog geen ESP32)", EVENTUALLY)) << d.stderr_text();
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
