// WebSocket channels on the slots of the HTTP server: the handshake, frames in both
// directions, the send operations with their backlog rules, REST channel envelopes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/orb.h"

// REST API channels; the index is the bit in a connection's channel mask.
enum WsChannel {
    WS_CH_STATUS = 0,
    WS_CH_SETTINGS = 1,
    WS_CH_MEMORIES = 2,
    WS_CH_NOTICES = 3,
    WS_CH_FIRMWARE = 4,
    WS_CH_SYSTEM = 5,
    WS_CH_SPECTRUM = 6,
    WS_CH_WAVEFORM = 7,
    WS_CH_VECTORSCOPE = 8,
    WS_CHANNELS = 9,
};
const char* ws_channel_name(int channel);

// Backlog classes of ws_broadcast_binary.
enum WsBinaryMode { WS_BIN_UNLIMITED = 0, WS_BIN_PICTURE = 1, WS_BIN_BULK = 2 };


// A notice for every web page and the REST "notices" subscribers (the notice sink).
void ws_notice(bool bad, const char* text);

// RFC 6455 accept value of a Sec-WebSocket-Key.
std::string ws_accept_value(const std::string& key);
// Completes the upgrade of slot c to kind and sends the first messages of that kind.
void ws_accept(int c, int kind, const std::string& key);
// Consumes the complete frames in the input buffer of slot c (called by the HTTP server).
void ws_process_input(int c);

// Text frames. ws_send: to one web page socket. ws_broadcast: to every web page socket;
// limited skips sockets with over 2 MiB of backlog (status), else no limit but the ceiling.
void ws_send(int c, const std::string& text);
void ws_broadcast(const std::string& text, bool limited);
// Binary frames; see WsBinaryMode. REST sockets get scope messages by their type byte.
void ws_broadcast_binary(const void* bytes, size_t len, int mode);
struct WsPiece {
    const void* data;
    size_t len;
};
// One binary frame from several pieces to web page sockets with at most 256 KiB backlog.
void ws_broadcast_parts(std::span<const WsPiece> pieces);
void ws_send_audio(const void* bytes, size_t len);
void ws_set_audio(int c, bool on);

// REST channel envelopes: to every subscriber of channel (rate-limited: status and
// spectrum), or to one client (the snapshots after a subscribe).
void ws_publish(int channel, const std::string& json, bool rate_limited);
void ws_send_channel(int c, int channel, const std::string& json);

// The settings message {"t":"cfg","cfg":…} to one web page socket, or to all when none.
// The API key is never sent: "api_key" is "" and "api_key_set" tells whether one is stored.
void cfg_send(std::optional<int> c);

// Counts and tests for the status message and the publishing steps.
int ws_page_count();
int ws_audio_count();
int ws_channel_count(uint32_t mask); // REST sockets subscribed to any channel in mask
bool ws_subscribed(int channel);      // a REST socket subscribed to the channel
bool ws_status_due();                // a "status" subscriber's next time has come
// Interface addresses found by the status step: index 0 "usb", 1 "eth" (host order, 0 = none).
void ws_set_iface_addr(int iface, uint32_t addr_v4);
// The interface (0, 1) whose address is the local address of socket fd, or -1.
int ws_iface_of_socket(int fd);
void ws_iface_counts(int iface, int* pages, int* audio);

// The action module plugs in here. Web page text messages ("set", "act"); text is NUL-terminated.
using WsPageHandler = void (*)(int c, const char* text, size_t len);
void ws_set_page_handler(WsPageHandler handler);
// Greeting messages a web page gets after "cfg" and "defaults", in this order.
enum WsGreeting { WS_GREET_MEM = 0, WS_GREET_SYS, WS_GREET_FW, WS_GREET_CTRLFW, WS_GREETINGS };
using WsGreeter = void (*)(int c);
void ws_set_greeter(int which, WsGreeter greeter);
// Snapshot data (JSON text) sent on a new subscription to "settings", "memories",
// "firmware" or "system"; the system builder is called at the moment of subscription.
using WsSnapshot = std::optional<std::string> (*)();
void ws_set_snapshot(int channel, WsSnapshot build);

// Removes every hook and the interface addresses; for tests.
void ws_reset_for_test();
