// The daemon in fake-board mode with the box emulator on a socat pty: presence on the
// page socket, the memory list and a merged image of the largest size through "/ctrl_fw".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "core/json.h"
#include "support/test_support.h"

namespace {

TEST(CtrlBoxDaemon, HelloMemsAndTheLargestMergedImageThroughTheUpload)
{
    TempDir pty;
    const std::string a = pty.file("A"), b = pty.file("B");
    pid_t socat = spawn_process({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, {}, -1, -1);
    ASSERT_GT(socat, 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(a) && file_exists(b); }, std::chrono::seconds(10)));
    // 64 KiB of boot loader and partition table, then a 1 310 720-byte application.
    std::string img(65536, '\xff');
    img[4096] = char(0xE9);
    std::string app(1310720, '\0');
    for (size_t i = 0; i < app.size(); i++)
        app[i] = char((i * 31) >> 3);
    app[0] = char(0xE9);
    const std::string marker = "ORB-RX-Controller V3.4.5\n";
    app.replace(200000, marker.size(), marker);
    img += app;
    ASSERT_EQ(img.size(), 1376256u);
    write_file(pty.file("image.bin"), img);

    Daemon d({}, {"RUZO_CTRL_TTY=" + a});
    ASSERT_TRUE(start_daemon(d));
    std::string out;
    int rc = run_peer_script("tests/controller/box_emulator.py",
                             {b, "ws://127.0.0.1:" + std::to_string(d.port) + "/ws",
                              "http://127.0.0.1:" + std::to_string(d.port) + "/ctrl_fw", pty.file("image.bin"),
                              "3.4.5"},
                             &out, 200);
    d.stop();
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    ASSERT_EQ(rc, 0) << out;
    JsonPtr r(cJSON_Parse(out.substr(out.rfind('{', out.find("\"mems\"")) ).c_str()));
    ASSERT_TRUE(r) << out;
    auto num = [&](const char* k) { return cJSON_GetObjectItemCaseSensitive(r.get(), k)->valuedouble; };
    EXPECT_EQ(num("size"), 1310720);
    EXPECT_EQ(num("chunks"), 320);
    EXPECT_EQ(num("bad_sums"), 0);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(r.get(), "xor_errors")), 0);
    const cJSON* mems = cJSON_GetObjectItemCaseSensitive(r.get(), "mems");
    ASSERT_GE(cJSON_GetArraySize(mems), 1);
    EXPECT_STREQ(cJSON_GetArrayItem(mems, cJSON_GetArraySize(mems) - 1)->valuestring, "M\tend");
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(r.get(), "upload")), "\"OK\"");
    const cJSON* done = cJSON_GetObjectItemCaseSensitive(r.get(), "done");
    std::string msg = cJSON_GetObjectItemCaseSensitive(done, "msg")->valuestring;
    EXPECT_EQ(msg.rfind("Done: the controller runs V3.4.5 (sent in ", 0), 0u) << msg;
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(done, "progress")), "100");
}

} // namespace
