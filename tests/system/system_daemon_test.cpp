// The system services in a running daemon on the simulated board: the greeting carries the
// "sys" and "fw" messages, and "mac_set" only answers, changing nothing on the host.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/test_support.h"

namespace {

// The script takes the socket address as its argument and prints one JSON object with the messages
// it waited for, keyed by "t". The 30 seconds cover the whole wait: each receive gets only the
// time left, and a timeout ends Python with an error status. Binary frames are skipped, and a note
// counts only when its text contains "MAC".
constexpr const char* PAGE = R"(
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], max_size=None, max_queue=None) as ws:
        seen = {}
        await ws.send(json.dumps({"t": "act", "a": "mac_set", "mac": "12:34:56"}))
        # Spectra, pictures and status messages come between, in no fixed order.
        end = asyncio.get_running_loop().time() + 30
        while "note" not in seen or "sys" not in seen or "fw" not in seen:
            m = await asyncio.wait_for(ws.recv(), end - asyncio.get_running_loop().time())
            if not isinstance(m, str):
                continue
            m = json.loads(m)
            if m.get("t") in ("sys", "fw") or (m.get("t") == "note" and "MAC" in m.get("txt", "")):
                seen[m["t"]] = m
        print(json.dumps(seen))
asyncio.run(main())
)";

TEST(SystemDaemon, GreetsWithSysAndFwAndMacSetOnlyAnswers)
{
    Daemon d;
    ASSERT_EQ(run_process({"mkdir", "-p", d.fake_dir + "/sd"}, nullptr, nullptr), 0);
    // The image is in place before the daemon starts, so the greeting can already carry its
    // digest.
    write_file(d.fake_dir + "/sd/BOOT.bin", "boot");
    ASSERT_TRUE(start_daemon(d));
    std::string out, err;
    ASSERT_EQ(run_process({PEER_PYTHON, "-c", PAGE, "ws://127.0.0.1:" + std::to_string(d.port) + "/ws"}, &out, &err),
              0)
        << err;
    JsonPtr r(cJSON_Parse(out.c_str()));
    ASSERT_TRUE(r) << out;
    const cJSON* note = cJSON_GetObjectItemCaseSensitive(r.get(), "note");
    // The page sent only 12:34:56; the daemon put 02:11:22 in front of it.
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(note, "txt")->valuestring,
                 "MAC address 02:11:22:12:34:56 (demo: not applied)");
    const cJSON* sys = cJSON_GetObjectItemCaseSensitive(r.get(), "sys");
    std::string md5;
    // tr removes the newline, so exactly eight hex digits are compared.
    run_process({"/bin/sh", "-c", "printf boot | md5sum | cut -c1-8 | tr -d '\\n'"}, &md5, nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(sys, "boot_md5")->valuestring, md5);
    const cJSON* fw = cJSON_GetObjectItemCaseSensitive(r.get(), "fw");
    // cJSON_IsFalse also fails on a missing member, so "busy" must really be present.
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(fw, "busy")));
    EXPECT_FALSE(file_exists(d.fake_dir + "/jffs2/mac"));
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
