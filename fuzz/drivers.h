// Drivers shared by the libFuzzer targets and the test that replays their corpus: one
// input becomes the bytes a client sends to a fresh connection slot.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/cfg.h"
#include "hw/board.h"
#include "web/dac_pages.h"
#include "web/http.h"
#include "web/ws.h"

// A web root with one page, made once per process and removed at exit.
inline const std::string& fuzz_webroot()
{
    static std::string root = [] {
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
