// Drivers shared by the libFuzzer targets and the test that replays their corpus: one
// input becomes the bytes a client sends to a fresh connection slot, or the settings file.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/daemon.h"
#include "app/modules.h"
#include "core/cfg.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/rundir.h"
#include "core/utf8.h"
#include "hw/board.h"
#include "picture/preview.h"
#include "rx/receiver.h"
#include "system/firmware.h"
#include "system/host.h"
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
            preview_reset_for_test();
            std::error_code ec;
            std::filesystem::remove_all(fuzz_rig_state().root, ec);
        });
    }
    app_reset_for_test();
    run_dir_set(rig.fake + "/tmp");
    HostRunner refuse;
    refuse.run = [](const std::string&) { return 127; };
    refuse.spawn = [](const std::string&) { return pid_t(-1); };
    refuse.read = [](const std::string&) { return std::optional<std::string>(); };
    refuse.hostname = [] { return std::string("ruzo-fuzz"); };
    refuse.addresses = [] { return std::optional<std::vector<HostAddress>>(std::vector<HostAddress>{}); };
    host_set_runner(refuse);
    host_set_paths({rig.root + "/etc", rig.root + "/mac", rig.root + "/proc", rig.root + "/sys"});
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
