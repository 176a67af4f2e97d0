// Drivers shared by the libFuzzer targets and the test that replays their corpus: one
// input becomes the bytes a client sends to a fresh connection slot, the settings file,
// the box's lines, a measurement message, the firmware server's index files or an NTP answer.
#pragma once
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/daemon.h"
#include "app/modules.h"
#include "controller/ctrl_firmware.h"
#include "controller/ctrl_picture.h"
#include "controller/link.h"
#include "core/cfg.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/rundir.h"
#include "core/utf8.h"
#include "hw/board.h"
#include "picture/d1_workers.h"
#include "picture/render.h"
#include "rx/receiver.h"
#include "stream/rtsp.h"
#include "stream/rtsp_clients.h"
#include "system/firmware.h"
#include "system/host.h"
#include "system/ntp.h"
#include "web/action.h"
#include "web/dac_pages.h"
#include "web/http.h"
#include "web/rest.h"
#include "web/ws.h"

// A web root with one page, made once per process and removed at exit.
inline const std::string& fuzz_webroot()
{
    static std::string root = [] {
        log_set_syslog(false);
        char tmpl[] = "/tmp/ruzo-fuzz-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/fonts");
        std::ofstream(dir + "/index.html") << "<html><body>x</body></html>";
        std::ofstream(dir + "/fonts/a.woff2") << "wOF2";
        static std::string keep = dir;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
        return dir;
    }();
    return root;
}

// Feeds data to a fresh slot in up to three pieces, cut where split_a and split_b say.
inline void fuzz_feed_slot(const std::string& preamble, const uint8_t* data, size_t size, size_t split_a,
                           size_t split_b)
{
    web_reset_for_test(fuzz_webroot().c_str());
    ws_reset_for_test();
    web_set_dac_switch([](int bits) { return bits; }); // never the board's hardware file
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return;
    int slot = web_adopt_for_test(sv[0]);
    if (!preamble.empty())
        web_feed_for_test(slot, preamble.data(), preamble.size());
    size_t a = size ? split_a % (size + 1) : 0;
    size_t b = size ? split_b % (size + 1) : 0;
    if (a > b)
        std::swap(a, b);
    web_feed_for_test(slot, data, a);
    web_feed_for_test(slot, data + a, b - a);
    web_feed_for_test(slot, data + b, size - b);
    if (slot < 0)
        close(sv[0]);
    web_close_for_test(slot); // closes sv[0] unless the slot already did
    close(sv[1]);
}

// HTTP request parser: the input is everything the client sends, the first two bytes
// choose where the segments break.
inline void fuzz_http_request(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    fuzz_feed_slot({}, data + 2, size - 2, size_t(data[0]) * 7, size_t(data[1]) * 13);
}

// WebSocket frame parser: the first byte picks the socket kind, the next two the segment
// breaks; the rest are client frames after a completed handshake.
inline void fuzz_ws_frames(const uint8_t* data, size_t size)
{
    if (size < 3)
        return;
    static const char* const PATHS[] = {"/ws", "/api/v1/ws", "/ws/audio"};
    std::string handshake = std::string("GET ") + PATHS[data[0] % 3] +
                            " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n";
    fuzz_feed_slot(handshake, data + 3, size - 3, size_t(data[1]) * 31, size_t(data[2]) * 257);
}

// The daemon's handlers connected as at start-up, on the simulated board, with every file
// inside one temporary tree and a host runner that refuses every command: an action may
// ask for a network change, a reboot or a download, none of it leaves the process.
// Made once per process (and again after the test suite reset the modules).
struct FuzzRig {
    std::string root, data, fake, www;
    bool ready = false;
    std::optional<std::string> host_read; // what the runner's read returns
};

inline FuzzRig& fuzz_rig_state()
{
    static FuzzRig rig;
    return rig;
}

inline FuzzRig& fuzz_rig()
{
    FuzzRig& rig = fuzz_rig_state();
    if (rig.ready)
        return rig;
    if (rig.root.empty()) {
        log_set_syslog(false);
        char tmpl[] = "/tmp/ruzo-fuzz-rig-XXXXXX";
        rig.root = mkdtemp(tmpl);
        rig.data = rig.root + "/data";
        rig.fake = rig.root + "/nep";
        rig.www = rig.root + "/www";
        for (const char* sub : {"/data", "/nep", "/nep/tmp", "/www", "/etc", "/proc", "/sys"})
            std::filesystem::create_directories(rig.root + sub);
        std::ofstream(rig.www + "/index.html") << "<html></html>";
        atexit([] {
            // The "d1" verb starts the full-size preview workers: joined before the static
            // destructors take their wake-up conditions away.
            d1_workers_reset_for_test();
            std::error_code ec;
            std::filesystem::remove_all(fuzz_rig_state().root, ec);
        });
    }
    app_reset_for_test();
    run_dir_set(rig.fake + "/tmp");
    HostRunner refuse;
    refuse.run = [](const std::string&) { return 127; };
    refuse.spawn = [](const std::string&) { return pid_t(-1); };
    refuse.read = [](const std::string&) { return fuzz_rig_state().host_read; };
    refuse.hostname = [] { return std::string("ruzo-fuzz"); };
    refuse.addresses = [] { return std::optional<std::vector<HostAddress>>(std::vector<HostAddress>{}); };
    host_set_runner(refuse);
    host_set_paths({rig.root + "/etc", rig.root + "/mac", rig.root + "/proc", rig.root + "/sys", rig.root + "/avahi"});
    action_set_shell_runner([](const char*) {});
    cfg_set_data_dir(rig.data);
    web_reset_for_test(rig.www.c_str());
    web_set_dac_switch([](int bits) { return bits; });
    if (board_open(rig.fake.c_str()) != 0)
        abort();
    daemon_check_bank();
    fw_storage_init(rig.fake);
    fw_set_web_root(rig.www);
    cfg_load();
    mem_load();
    if (bank_present())
        receiver_apply_all();
    action_start();
    rest_start();
    rig.ready = true;
    return rig;
}

// The replay test hands the modules back in their state before start-up.
inline void fuzz_rig_forget()
{
    fuzz_rig_state().ready = false;
    app_reset_for_test();
}

// Per input: fresh settings, memories and socket unlocks, an API key stored or not.
inline void fuzz_rig_fresh(bool key_stored)
{
    fuzz_rig();
    cfg_reset_for_test();
    mem_reset_for_test();
    mem_load();
    action_reset_for_test();
    rest_reset_for_test();
    if (key_stored)
        cfg_set_str("api_key", "fuzz-key");
}

// A masked client text frame with the all-zero mask (the payload stays as it is).
inline std::string fuzz_text_frame(const uint8_t* p, size_t n)
{
    std::string f(1, char(0x81));
    if (n < 126) {
        f += char(0x80 | n);
    } else if (n < 65536) {
        f += char(0x80 | 126);
        f += char(n >> 8);
        f += char(n);
    } else {
        f += char(0x80 | 127);
        for (int i = 7; i >= 0; i--)
            f += char(uint64_t(n) >> (8 * i));
    }
    f.append(4, '\0');
    f.append(reinterpret_cast<const char*>(p), n);
    return f;
}

// Runs bytes through a fresh slot of the connected rig (already a web page socket when
// page is set: the handshake and greeting have their own target); what the slot answered.
inline std::string fuzz_rig_slot(const std::string& bytes, bool page = false)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return {};
    int slot = web_adopt_for_test(sv[0]);
    if (slot < 0) {
        close(sv[0]);
        close(sv[1]);
        return {};
    }
    if (page)
        web_conn(slot)->kind = WEB_PAGE;
    web_feed_for_test(slot, bytes.data(), bytes.size());
    std::string out;
    if (WebConn* s = web_conn(slot))
        out.assign(reinterpret_cast<const char*>(s->out.data) + s->out.sent, s->out.backlog());
    web_close_for_test(slot);
    close(sv[1]);
    return out;
}

// Web page messages into the action dispatcher: byte 0 bit 0 stores an API key, the rest
// is one text message per line on one "/ws" socket.
inline void fuzz_page_messages(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    fuzz_rig_fresh(data[0] & 1);
    std::string bytes;
    size_t at = 1;
    for (int n = 0; at <= size && n < 64; n++) {
        const uint8_t* nl = static_cast<const uint8_t*>(memchr(data + at, '\n', size - at));
        size_t end = nl ? size_t(nl - data) : size;
        bytes += fuzz_text_frame(data + at, end - at);
        at = end + 1;
    }
    fuzz_rig_slot(bytes, true);
}

// REST requests: byte 0 picks the method, the "X-API-Key" (none, right, wrong) and
// whether a key is stored; the path after "/api/v1" runs to the first newline, the body
// is the rest. Every JSON answer must be UTF-8.
inline void fuzz_rest_request(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    static const char* const METHODS[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
    int method = data[0] % 6, key = data[0] / 6 % 3;
    fuzz_rig_fresh(data[0] / 18 % 2);
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(data + 1, '\n', size - 1));
    size_t path_end = nl ? size_t(nl - data) : size;
    std::string path(reinterpret_cast<const char*>(data + 1), path_end - 1);
    std::string body = nl ? std::string(reinterpret_cast<const char*>(nl + 1), size - path_end - 1) : "";
    std::string req = std::string(METHODS[method]) + " /api/v1" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (key)
        req += key == 1 ? "X-API-Key: fuzz-key\r\n" : "X-API-Key: wrong\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::string out = fuzz_rig_slot(req);
    size_t head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos && out.find("Content-Type: application/json") < head_end &&
        !utf8_valid(out.data() + head_end + 4, out.size() - head_end - 4))
        abort(); // a JSON answer that is not UTF-8
}

// The settings file load: the input is "instellingen.json"; migrations, the merge through
// cfg_validate and the start-up corrections run as at start-up.
inline void fuzz_settings_load(const uint8_t* data, size_t size)
{
    FuzzRig& rig = fuzz_rig();
    {
        std::ofstream f(rig.data + "/instellingen.json", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    cfg_load(); // starts from a fresh copy of the defaults
    // Each value the file set (the start-up corrections put known values) passes validation
    // again and prints as UTF-8.
    JsonPtr loaded(cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size));
    const cJSON* object = cJSON_IsObject(loaded.get()) ? loaded.get() : nullptr;
    const cJSON* item;
    cJSON_ArrayForEach(item, object)
    {
        // A stored key today's rule refuses is kept on purpose, and it is never shown.
        if (item->string && strcmp(item->string, "api_key") == 0)
            continue;
        JsonPtr v = item->string ? cfg_get_json(item->string) : nullptr;
        if (!v)
            continue;
        if (!cfg_validate(item->string, v.get()))
            abort(); // the load let a value in that validation refuses
        std::string printed = json_print(v.get());
        if (!utf8_valid(printed.data(), printed.size()))
            abort();
    }
}

// The input cut at its NUL bytes into at most max parts.
inline std::vector<std::string> fuzz_parts(const uint8_t* data, size_t size, size_t max)
{
    std::vector<std::string> parts;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (parts.size() + 1 < max) {
        const char* nul = static_cast<const char*>(memchr(p, 0, size_t(end - p)));
        if (!nul)
            break;
        parts.emplace_back(p, nul);
        p = nul + 1;
    }
    parts.emplace_back(p, end);
    return parts;
}

// Reads what is waiting on a non-blocking descriptor.
inline std::string fuzz_drain(int fd)
{
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    return out;
}

// RTSP requests and interleaved "$" frames: the first two bytes choose where the client's
// bytes break into up to three sends; the server reads after each send until its
// socket is empty, as its thread would.
inline void fuzz_rtsp_requests(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    log_set_syslog(false);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        return;
    int c = rtsp_adopt_for_test(sv[0]);
    if (c < 0) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    const uint8_t* bytes = data + 2;
    size_t n = size - 2;
    size_t a = n ? size_t(data[0]) * 17 % (n + 1) : 0, b = n ? size_t(data[1]) * 61 % (n + 1) : 0;
    if (a > b)
        std::swap(a, b);
    const size_t cuts[4] = {0, a, b, n};
    for (int piece = 0; piece < 3 && rtsp_clients()[c].fd == sv[0]; piece++) {
        if (write(sv[1], bytes + cuts[piece], cuts[piece + 1] - cuts[piece]) < 0)
            break;
        int waiting = 1;
        while (rtsp_clients()[c].fd == sv[0] && ioctl(sv[0], FIONREAD, &waiting) == 0 && waiting > 0) {
            rtsp_read_for_test(c);
            fuzz_drain(sv[1]);
        }
    }
    rtsp_reset_for_test(); // closes sv[0] unless the server already did
    close(sv[1]);
}

// The controller box's lines. Parts, cut at NUL bytes: the box's bytes read before a
// transfer starts; the bytes read after it (with a second part an update, a link test
// when the input's size is odd, starts when the box is there); the status message the
// K records are built from; the controller index's "versie". Eight passes 300 ms apart
// end it; the controller status must stay UTF-8.
inline std::string fuzz_box_status, fuzz_box_server;

inline void fuzz_box_lines(const uint8_t* data, size_t size)
{
    fuzz_rig_fresh(false);
    ctrl_link_reset_for_test();
    ctrl_fw_reset_for_test();
    ctrl_picture_reset_for_test();
    std::vector<std::string> parts = fuzz_parts(data, size, 4);
    fuzz_box_status = parts.size() > 2 ? parts[2]
                                       : R"({"frf":503.25,"rssi":-41.5,"mn":"x","sn":[1,2,{"a":null}],"zoek":{"act":false},)"
                                         R"("vu":{"nl":-3.2,"nr":-3.1,"fl":-60,"fr":null},"nc":{"lock":true}})";
    fuzz_box_server = parts.size() > 3 ? utf8_repair(parts[3].data(), parts[3].size()) : "V1.2.4";
    CtrlSinks sinks;
    sinks.last_status = [] { return std::optional<std::string>(fuzz_box_status); };
    sinks.action = [](const cJSON*) {};
    sinks.broadcast = [](const std::string& text) {
        if (!utf8_valid(text.data(), text.size()))
            abort(); // a web frame that is not UTF-8
    };
    sinks.rtsp_video_sessions = [] { return 1; };
    ctrl_set_sinks(sinks);
    CtrlFwServerSink server;
    server.server_version = [] { return std::optional<std::string>(fuzz_box_server); };
    server.downloading = [] { return false; };
    ctrl_fw_set_server_sink(server);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        return;
    ctrl_adopt_port_for_test(sv[0]);
    int64_t now = 1000000;
    // A pass after each line (50 ms apart, the first 64 lines), so that answers meet the
    // records they answer.
    int lines = 0;
    auto send_part = [&](const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            size_t nl = lines < 64 ? bytes.find('\n', at) : std::string::npos;
            size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
            ssize_t w = write(sv[1], bytes.data() + at, end - at);
            if (w <= 0)
                break;
            at += size_t(w);
            lines++;
            ctrl_step(now);
            fuzz_drain(sv[1]);
            now += 50;
        }
    };
    send_part(parts[0]);
    if (parts.size() > 1) {
        std::vector<uint8_t> image(5000, 0xFF);
        image[0] = 0xE9;
        static const char MARK[] = "ORB-RX-Controller V1.2.4";
        memcpy(image.data() + 100, MARK, sizeof MARK - 1);
        ctrl_fw_start(image.data(), image.size(), size & 1);
        ctrl_step(now);
        fuzz_drain(sv[1]);
        send_part(parts[1]);
    }
    for (int pass = 0; pass < 8; pass++) {
        now += 300;
        ctrl_step(now);
        fuzz_drain(sv[1]);
    }
    JsonPtr status = ctrl_fw_status();
    std::string text = json_print(status.get());
    if (!utf8_valid(text.data(), text.size()))
        abort();
    ctrl_link_reset_for_test(); // closes sv[0]
    ctrl_fw_reset_for_test();
    close(sv[1]);
}

// The renderer's readers: byte 0 sets the inputs they use (bit 0 "ms", 1 clamp, 2 the
// OSD lines kept free), the rest is one measurement message.
inline void fuzz_render_message(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    RendererInputs in;
    in.ms = data[0] & 1;
    in.clamp = data[0] & 2;
    in.ms_osd = data[0] & 4;
    renderer_read_for_test(data + 1, size - 1, in);
}

// A firmware check's result. Parts, cut at NUL bytes: "index.json", "controller.json"
// (a missing part is a missing file), then what the SD card's "versie.txt" holds. After
// the check, the installation and the box download of the versions offered are asked
// for (the host runner refuses to start them). Every status message must be UTF-8.
inline void fuzz_firmware_index(const uint8_t* data, size_t size)
{
    FuzzRig& rig = fuzz_rig();
    std::vector<std::string> parts = fuzz_parts(data, size, 3);
    fw_reset_for_test();
    fw_storage_init(rig.fake);
    fw_set_web_root(rig.www);
    auto check = [](std::optional<int>, const std::string& text) {
        if (!utf8_valid(text.data(), text.size()))
            abort();
    };
    fw_set_sender(check);
    FwControllerSink box;
    box.box_present = [] { return true; };
    fw_set_controller_sink(box);
    fw_check_ended_for_test(parts[0], parts.size() > 1 ? std::optional<std::string>(parts[1]) : std::nullopt);
    JsonPtr status = fw_status();
    if (const cJSON* avail = cJSON_GetObjectItemCaseSensitive(status.get(), "avail"))
        fw_install(cJSON_GetObjectItemCaseSensitive(avail, "versie")->valuestring);
    if (std::optional<std::string> ctrl = fw_ctrl_server_version())
        ctrl_fw_download(*ctrl);
    rig.host_read = parts.size() > 2 ? std::optional<std::string>(parts[2]) : std::nullopt;
    std::optional<std::string> previous = fw_previous_version();
    rig.host_read.reset();
    if (previous && !utf8_valid(previous->data(), previous->size()))
        abort();
    status = fw_status();
    std::string text = json_print(status.get());
    if (!utf8_valid(text.data(), text.size()))
        abort();
    fw_reset_for_test();
    fw_storage_init(rig.fake);
    fw_set_web_root(rig.www);
}

// An NTP answer: bytes 0-3 the request's transmit time (seconds after 2020, big-endian),
// 4-5 the milliseconds until the answer was read, byte 6 bit 0 puts the request's
// transmit time into the answer's originate field; the rest is the answer. An accepted
// answer gives a finite offset.
inline void fuzz_ntp_answer(const uint8_t* data, size_t size)
{
    if (size < 7)
        return;
    double t1 = 1577836800.0 + double(uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]) +
                0.25;
    double t4 = t1 + (uint32_t(data[4]) << 8 | data[5]) / 1000.0;
    uint8_t req[48] = {0x23};
    double ntp = t1 + 2208988800.0;
    uint32_t sec = uint32_t(std::fmod(std::floor(ntp), 4294967296.0));
    uint32_t frac = uint32_t((ntp - std::floor(ntp)) * 4294967296.0);
    for (int i = 0; i < 4; i++) {
        req[40 + i] = uint8_t(sec >> (24 - 8 * i));
        req[44 + i] = uint8_t(frac >> (24 - 8 * i));
    }
    std::vector<uint8_t> ans(data + 7, data + size);
    if ((data[6] & 1) && ans.size() >= 32)
        memcpy(ans.data() + 24, req + 40, 8);
    std::optional<double> offset = ntp_answer_offset(ans.data(), ans.size(), req, t1, t4);
    if (offset && !std::isfinite(*offset))
        abort();
}
