// The daemon in fake-board mode with the box emulator on a socat pty: presence on the
// page socket, the memory list and a merged image of the largest size through "/ctrl_fw";
// a box's session: pictures, spectrum, subscription, set, act and an update through REST;
// the verbs that need the API key, and the box's own texts in the log and on the REST API.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <string_view>
#include <sys/wait.h>

#include "core/json.h"
#include "core/utf8.h"
#include "support/test_support.h"

namespace {

// The test process only sets the stage and judges the result: socat joins two ptys, the daemon
// opens end A as its controller port, and the emulator script plays the box on end B while it also
// talks to the daemon's web socket and upload address. What the script saw comes back as JSON on
// its output.
TEST(CtrlBoxDaemon, HelloMemsAndTheLargestMergedImageThroughTheUpload)
{
    TempDir pty;
    const std::string a = pty.file("A"), b = pty.file("B");
    pid_t socat = spawn_process({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, {}, -1, -1);
    ASSERT_GT(socat, 0);
    // socat makes the two links some time after it is spawned, and both the daemon and the script
    // need them to exist.
    ASSERT_TRUE(wait_until([&] { return file_exists(a) && file_exists(b); }, std::chrono::seconds(10)));
    // 64 KiB of boot loader and partition table, then a 1 310 720-byte application.
    std::string img(65536, '\xff');
    // The same byte stands at 4096 and at the start of the application, so the first 0xE9 in the
    // file is not where the application begins.
    img[4096] = char(0xE9);
    std::string app(1310720, '\0');
    for (size_t i = 0; i < app.size(); i++)
        app[i] = char((i * 31) >> 3);
    app[0] = char(0xE9);
    const std::string marker = "ORB-RX-Controller V3.4.5\n";
    // Overwrites bytes in place with text of equal length, so the application keeps its size and
    // the total stays 65536 + 1310720 = 1376256.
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
    // Stop everything before looking at rc: a failed ASSERT leaves the test at once and would skip
    // the kill and the waitpid that reaps socat.
    d.stop();
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    ASSERT_EQ(rc, 0) << out;
    // Skips whatever was printed ahead of the result by going back from "mems" to the nearest
    // opening brace. This needs "mems" to come before any nested object in the result.
    JsonPtr r(cJSON_Parse(out.substr(out.rfind('{', out.find("\"mems\"")) ).c_str()));
    ASSERT_TRUE(r) << out;
    auto num = [&](const char* k) { return cJSON_GetObjectItemCaseSensitive(r.get(), k)->valuedouble; };
    // The application alone, without the 64 KiB in front of it; 320 chunks of 4096 bytes make
    // exactly 1310720.
    EXPECT_EQ(num("size"), 1310720);
    EXPECT_EQ(num("chunks"), 320);
    EXPECT_EQ(num("bad_sums"), 0);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(r.get(), "xor_errors")), 0);
    const cJSON* mems = cJSON_GetObjectItemCaseSensitive(r.get(), "mems");
    ASSERT_GE(cJSON_GetArraySize(mems), 1);
    EXPECT_STREQ(cJSON_GetArrayItem(mems, cJSON_GetArraySize(mems) - 1)->valuestring, "M\tend");
    // json_print keeps the JSON quotes, so a string compares as "\"OK\"" while the number 100
    // further down has none.
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(r.get(), "upload")), "\"OK\"");
    const cJSON* done = cJSON_GetObjectItemCaseSensitive(r.get(), "done");
    std::string msg = cJSON_GetObjectItemCaseSensitive(done, "msg")->valuestring;
    // rfind with position 0 tests for a prefix; the sending time that follows differs from run to
    // run.
    EXPECT_EQ(msg.rfind("Done: the controller runs V3.4.5 (sent in ", 0), 0u) << msg;
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(done, "progress")), "100");
}

// Gives null for a missing key. The item still belongs to the parsed tree, so it must not be freed
// or outlive it.
const cJSON* item(const cJSON* o, const char* k) { return cJSON_GetObjectItemCaseSensitive(o, k); }

TEST(CtrlBoxDaemon, PicturesSpectrumSubscriptionSetActAndAnUpdateThroughRest)
{
    TempDir pty;
    const std::string a = pty.file("A"), b = pty.file("B");
    pid_t socat = spawn_process({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, {}, -1, -1);
    ASSERT_GT(socat, 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(a) && file_exists(b); }, std::chrono::seconds(10)));
    // A plain application image of 50 chunks less a bit, marker in the middle.
    std::string img(200000, '\0');
    for (size_t i = 0; i < img.size(); i++)
        img[i] = char((i * 7) >> 2);
    // This image starts with the application itself, so the size reported at the end is the whole
    // file.
    img[0] = char(0xE9);
    const std::string marker = "ORB-RX-Controller V2.0.1\n";
    img.replace(100000, marker.size(), marker);
    write_file(pty.file("image.bin"), img);

    Daemon d({}, {"RUZO_CTRL_TTY=" + a});
    const std::string key = "box-session-key-4711";
    // The settings must be in place before the daemon starts; the script gets the same key as its
    // last argument.
    write_daemon_settings(d, R"({"api_key":")" + key + "\"}");
    ASSERT_TRUE(start_daemon(d));
    std::string out;
    int rc = run_peer_script("tests/controller/box_session.py",
                             {b, "http://127.0.0.1:" + std::to_string(d.port), d.fake_dir, pty.path(),
                              pty.file("image.bin"), "2.0.1", key},
                             &out, 150);
    d.stop();
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    ASSERT_EQ(rc, 0) << out;
    // The result is found by its first key, so the script has to print "p_times" ahead of the
    // others.
    JsonPtr r(cJSON_Parse(out.substr(out.rfind("{\"p_times\"")).c_str()));
    ASSERT_TRUE(r) << out;

    // "P" at its 20 ms period: never faster, and flowing.
    const cJSON* p = item(r.get(), "p_times");
    int np = cJSON_GetArraySize(p);
    EXPECT_GE(np, 10);
    // One record per 20 ms plus ten to spare: 4 seconds of pictures would allow 4000 / 20 + 10 =
    // 210.
    EXPECT_LE(np, int(item(r.get(), "pic_seconds")->valuedouble * 1000 / 20) + 10);
    std::string k_all;
    const cJSON* k;
    // All "K" records are joined, so a key may turn up in any of them. The tab in front of each
    // key sought keeps it from matching the tail of a longer name.
    cJSON_ArrayForEach(k, item(r.get(), "k")) k_all += std::string(k->valuestring) + "\t";
    for (const char* key : {"\tfrf=", "\tcfg.mem_act=", "\trssi=", "\tcfg.ms=", "\tsn=", "\tzoek.act=", "\tnc.lock=",
                            "\trtsp="})
        EXPECT_NE(k_all.find(key), std::string::npos) << key << " in " << k_all;

    // Every picture whole, announced by its "J", and a 320 × 240 4:2:0 JPEG to ffprobe.
    const cJSON* pics = item(r.get(), "pics");
    // At least one picture is required, or the loop would pass without checking anything and index
    // 0 below would not exist.
    ASSERT_GE(cJSON_GetArraySize(pics), 1) << out;
    const cJSON* pic;
    cJSON_ArrayForEach(pic, pics)
    {
        EXPECT_EQ(item(pic, "got_len")->valueint, item(pic, "len")->valueint);
        EXPECT_STREQ(item(pic, "got_sum")->valuestring, item(pic, "sum")->valuestring);
        EXPECT_EQ(item(pic, "w")->valueint, 320);
        EXPECT_EQ(item(pic, "h")->valueint, 240);
    }
    std::string probe, err;
    ASSERT_EQ(run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,pix_fmt", "-of",
                           "compact=p=0", item(cJSON_GetArrayItem(pics, 0), "file")->valuestring},
                          &probe, &err),
              0)
        << err;
    EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320|height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("pix_fmt=yuvj420p"), std::string::npos) << probe;

    // "F": 320 columns as hex, the carrier in the middle.
    const cJSON* f;
    ASSERT_GE(cJSON_GetArraySize(item(r.get(), "f")), 3) << out;
    cJSON_ArrayForEach(f, item(r.get(), "f"))
    {
        // Asserted first, because fields 2 and 4 are read without a null check.
        ASSERT_EQ(cJSON_GetArraySize(f), 5);
        EXPECT_STREQ(cJSON_GetArrayItem(f, 2)->valuestring, "160");
        std::string_view cols = cJSON_GetArrayItem(f, 4)->valuestring;
        // Two hex digits for each of the 320 columns, upper case only.
        EXPECT_EQ(cols.size(), 640u);
        EXPECT_EQ(cols.find_first_not_of("0123456789ABCDEF"), std::string_view::npos);
    }
    const cJSON* s;
    ASSERT_GE(cJSON_GetArraySize(item(r.get(), "sub")), 3) << out;
    cJSON_ArrayForEach(s, item(r.get(), "sub"))
    {
        // A subscription record has to open with rssi; frf may stand anywhere after it.
        EXPECT_EQ(std::string(s->valuestring).rfind("K\trssi=", 0), 0u) << s->valuestring;
        EXPECT_NE(std::string(s->valuestring).find("\tfrf="), std::string::npos) << s->valuestring;
    }

    // "set" of "f" and the "act" step both move the LO.
    double before = item(r.get(), "lo_before")->valuedouble, set = item(r.get(), "lo_set")->valuedouble;
    EXPECT_NE(set, before);
    // Comparing differences lets any constant offset between the tuned frequency and the LO cancel
    // out. The set step moves it 48 MHz, the act step 2 MHz more.
    EXPECT_EQ(set - before, (1300 - 1252) * 1e6);
    EXPECT_EQ(item(r.get(), "lo_act")->valuedouble - set, 2e6);

    // The REST update: 49 checked chunks, then the new "hello".
    EXPECT_EQ(std::string(item(r.get(), "upload")->valuestring), "202");
    EXPECT_EQ(item(r.get(), "size")->valueint, 200000);
    // 200000 / 4096 is 48.8, so 48 full chunks and a last one of 3392 bytes.
    EXPECT_EQ(item(r.get(), "chunks")->valueint, 49);
    EXPECT_EQ(item(r.get(), "bad_sums")->valueint, 0);
    EXPECT_EQ(cJSON_GetArraySize(item(r.get(), "xor_errors")), 0);
    std::string msg = item(item(r.get(), "done"), "msg")->valuestring;
    EXPECT_EQ(msg.rfind("Done: the controller runs V2.0.1", 0), 0u) << msg;
}

// The box's end of a socat pty pair for a test that only talks to the daemon: whole lines.
class BoxLine {
public:
    BoxLine()
    {
        socat_ = spawn_process({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b_}, {}, -1, -1);
        if (socat_ > 0 && wait_until([&] { return file_exists(a) && file_exists(b_); }, EVENTUALLY))
            fd_ = open(b_.c_str(), O_RDWR | O_NOCTTY);
    }
    ~BoxLine()
    {
        if (fd_ >= 0)
            close(fd_);
        if (socat_ > 0) {
            kill(socat_, SIGTERM);
            waitpid(socat_, nullptr, 0);
        }
    }
    bool ready() const { return fd_ >= 0; }
    bool say(const std::string& lines) { return write(fd_, lines.data(), lines.size()) == ssize_t(lines.size()); }
    static std::string hello(const std::string& v) { return R"({"t":"ctrl","a":"hello","v":")" + v + "\"}\n"; }

    TempDir dir;
    const std::string a = dir.file("A");

private:
    const std::string b_ = dir.file("B");
    pid_t socat_ = -1;
    int fd_ = -1;
};

// The daemon has the port open: the input queued before it opens is flushed away.
bool box_port_open(Daemon& d) { return d.wait_for_log("ctrl: bedienkastje op ", EVENTUALLY); }

struct KeyVerb {
    const char* verb;
    const char* act;
    const char* ran; // the line in the log that shows it ran (nothing: only its settings do)
};

// In this order: the rollback brings the kept jffs2 tree back before the removal takes it
// away; the factory defaults come before the settings the later verbs change.
const KeyVerb KEY_VERBS[] = {
    {"fw_rollback", R"({"t":"act","a":"fw_rollback"})", "Previous version restored. Restart to activate."},
    {"fw_remove", R"({"t":"act","a":"fw_remove"})", "ORB files removed from jffs2. Power down and remove your SD card now!"},
    {"reboot", R"({"t":"act","a":"reboot"})", "The board is restarting…"},
    {"defaults", R"({"t":"act","a":"defaults"})", "Factory defaults restored (network and LNB list unchanged)"},
    {"restore", R"({"t":"act","a":"restore","data":{"cfg":{"fijn":100}}})", "Backup restored"},
    {"net_apply", R"({"t":"act","a":"net_apply","net":{"host":"kastje-net"}})", nullptr},
    {"mac_set", R"({"t":"act","a":"mac_set","mac":"12:34:56"})", "MAC address 02:11:22:12:34:56 (demo: not applied)"},
    {"fw_install", R"({"t":"act","a":"fw_install","versie":"V9.9.9"})", "Firmware: press Check first"},
    {"ctrl_fw_install", R"({"t":"act","a":"ctrl_fw_install","versie":"V9.9.9"})", "Controller: press Check first"},
};

std::string refusal(const char* verb)
{
    return std::string("ctrl: actie ") + verb + " van het kastje geweigerd, er is een API-sleutel ingesteld";
}

// What the box's verbs may change: the board's flash (jffs2/orb, jffs2/www), its SD card
// with the kept previous version, and the settings.
struct BoardState {
    std::string boot, ruzo, page, settings;
};

void make_board(Daemon& d)
{
    const std::string& fake = d.fake_dir;
    ASSERT_EQ(run_process({"mkdir", "-p", fake + "/sd/vorige", fake + "/jffs2/orb", fake + "/jffs2/www",
                           d.root.file("kept/orb")},
                          nullptr, nullptr),
              0);
    write_file(fake + "/sd/BOOT.bin", "current boot");
    write_file(fake + "/sd/vorige/BOOT.bin", "previous boot");
    write_file(fake + "/jffs2/orb/ruzo", "current ruzo");
    write_file(fake + "/jffs2/www/index.html", "current page");
    write_file(d.root.file("kept/orb/ruzo"), "previous ruzo");
    ASSERT_EQ(run_process({"tar", "-czf", fake + "/sd/vorige/jffs2.tar.gz", "-C", d.root.file("kept"), "orb"}, nullptr,
                          nullptr),
              0);
}

BoardState board_state(Daemon& d)
{
    auto text = [](const std::string& path) { return file_exists(path) ? read_file(path) : "<none>"; };
    return {text(d.fake_dir + "/sd/BOOT.bin"), text(d.fake_dir + "/jffs2/orb/ruzo"),
            text(d.fake_dir + "/jffs2/www/index.html"), read_file(d.data_dir + "/instellingen.json")};
}

// A setting of the saved file, printed; its default when the file leaves it out.
std::string saved(const BoardState& s, const char* key, const char* member, const char* dflt)
{
    JsonPtr doc(cJSON_Parse(s.settings.c_str()));
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc.get(), key);
    if (member)
        v = cJSON_GetObjectItemCaseSensitive(v, member);
    return v ? json_print(v) : dflt;
}

// Every verb of the table from the box, each after a hello that keeps the box present and
// before a hello of another version, whose log line says the daemon has read the verb.
// With the key stored the box sees the same rule as a page that has not shown the key.
void run_key_verbs(bool key_stored)
{
    BoxLine box;
    ASSERT_TRUE(box.ready());
    Daemon d({}, {"RUZO_CTRL_TTY=" + box.a});
    make_board(d);
    write_daemon_settings(d, key_stored ? R"({"api_key":"box-verbs-key-0815","gain":50})" : R"({"gain":50})");
    ASSERT_TRUE(start_daemon(d));
    ASSERT_TRUE(box_port_open(d));
    int i = 0;
    for (const KeyVerb& c : KEY_VERBS) {
        SCOPED_TRACE(c.verb);
        i++;
        const std::string marker = "m" + std::to_string(i);
        ASSERT_TRUE(box.say(BoxLine::hello("p" + std::to_string(i)) + c.act + "\n" + BoxLine::hello(marker)));
        ASSERT_TRUE(d.wait_for_log("ctrl: bedienkastje V" + marker + " gevonden", EVENTUALLY)) << d.stderr_text();
        if (key_stored) {
            EXPECT_NE(d.stderr_text().find(refusal(c.verb)), std::string::npos) << d.stderr_text();
            if (c.ran) {
                EXPECT_EQ(d.stderr_text().find(c.ran), std::string::npos) << d.stderr_text();
            }
        } else {
            // The firmware jobs run in the background: the next verb waits for their end.
            if (c.ran) {
                EXPECT_TRUE(d.wait_for_log(c.ran, EVENTUALLY)) << d.stderr_text();
            }
            EXPECT_EQ(d.stderr_text().find(refusal(c.verb)), std::string::npos) << d.stderr_text();
        }
    }
    // The stop saves what is unsaved: the file then holds the settings as the daemon had them.
    EXPECT_EQ(d.stop(), 0);
    BoardState s = board_state(d);
    if (key_stored) {
        EXPECT_EQ(s.boot, "current boot");
        EXPECT_EQ(s.ruzo, "current ruzo");
        EXPECT_EQ(s.page, "current page");
        EXPECT_EQ(saved(s, "gain", nullptr, "30"), "50");
        EXPECT_EQ(saved(s, "fijn", nullptr, "0"), "0");
        EXPECT_EQ(saved(s, "net", "host", "\"\""), "\"\"");
        EXPECT_EQ(saved(s, "api_key", nullptr, "\"\""), "\"box-verbs-key-0815\"");
    } else {
        EXPECT_EQ(s.boot, "previous boot");
        EXPECT_EQ(s.ruzo, "<none>");
        EXPECT_EQ(s.page, "<none>");
        EXPECT_EQ(saved(s, "gain", nullptr, "30"), "30");
        EXPECT_EQ(saved(s, "fijn", nullptr, "0"), "100");
        EXPECT_EQ(saved(s, "net", "host", "\"\""), "\"kastje-net\"");
    }
}

TEST(CtrlBoxDaemon, WithAStoredKeyTheBoxsKeyVerbsAreRefusedAndChangeNothing) { run_key_verbs(true); }

TEST(CtrlBoxDaemon, WithoutAStoredKeyTheBoxRunsTheSameVerbs) { run_key_verbs(false); }

TEST(CtrlBoxDaemon, TheBoxsVersionReachesLogAndRestAsPrintableUtf8)
{
    BoxLine box;
    ASSERT_TRUE(box.ready());
    Daemon d({}, {"RUZO_CTRL_TTY=" + box.a});
    ASSERT_TRUE(start_daemon(d));
    ASSERT_TRUE(box_port_open(d));
    // ESC, a C1 CSI (U+009B), two bytes that are no UTF-8 and a DEL.
    ASSERT_TRUE(box.say(BoxLine::hello("A\\u001b[2J\\u009b1m\xff\xfe\x7fZ")));
    // Controls as spaces, each wrong byte as U+FFFD, cut to 15 bytes.
    const std::string shown = "A [2J 1m\xEF\xBF\xBD\xEF\xBF\xBD";
    ASSERT_EQ(shown.size(), 14u);
    ASSERT_TRUE(d.wait_for_log("ctrl: bedienkastje V", EVENTUALLY)) << d.stderr_text();
    std::string log = d.stderr_text();
    size_t at = log.find("ctrl: bedienkastje V");
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line, "ctrl: bedienkastje V" + shown + "  gevonden");
    EXPECT_TRUE(utf8_valid(line.data(), line.size()));

    std::string answer = loopback_exchange(d.port, "GET /api/v1/controller HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    JsonPtr body(cJSON_Parse(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)).c_str()));
    ASSERT_TRUE(body) << answer;
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(body.get(), "version");
    ASSERT_TRUE(cJSON_IsString(version)) << answer;
    EXPECT_EQ(std::string(version->valuestring), shown + " ");
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
