// The HTTP/1.1 server: the 16-slot connection table, the dual-stack listener, the
// bounded non-blocking poll step, static files of the web root and the owners' routes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"

constexpr int WEB_SLOTS = 16;

enum WebKind { WEB_HTTP = 0, WEB_PAGE = 1, WEB_AUDIO = 2, WEB_API = 3 };

// A growable byte buffer; sent counts the bytes already written (output buffers only).
struct WebBuf {
    uint8_t* data = nullptr;
    size_t len = 0, cap = 0, sent = 0;
    WebBuf() = default;
    WebBuf(const WebBuf&) = delete;
    WebBuf& operator=(const WebBuf&) = delete;
    ~WebBuf() { release(); }
    void release();
    size_t backlog() const { return len - sent; }
};

struct WebConn {
    int fd = -1; // -1 = free slot
    int kind = WEB_HTTP;
    int closing = 0; // close once all output is written
    WebBuf in, out;
    WebBuf frag;           // reassembly of a fragmented text message
    int frag_opcode = 0;   // opcode of the open fragmented message, 0 = none
    bool audio = false;
    uint32_t channels = 0; // REST channel subscriptions, bit = channel index
    uint32_t seq = 0;
    double max_rate = 0;
    int64_t next_status_ms = 0;
    int64_t next_channel_ms = 0;
    // Kept by this module:
    bool doomed = false;       // drop without flushing at the next safe point
    bool request_done = false; // the plain-HTTP request has been handled
    bool peer_eof = false;     // peer shut its side; only output remains
    int64_t accepted_ms = 0;
    int64_t progress_ms = 0; // last time the output moved (queued after idling, or partly written)
    uint32_t local_v4 = 0; // local IPv4 address in host order, 0 when not IPv4
    uint8_t peer[16] = {}; // the peer's group (web_peer_group) as IPv6; all zero when unknown
    uint64_t ws_order = 0; // WebSocket: its place in the order of upgrades, older is smaller
    int64_t over_since_ms = 0; // WebSocket: since when sends skip it for its backlog, 0 = not
    int64_t hold_until_ms = 0; // key pacing: no input handled and no output written before
    bool paced = false;        // the request already waited its key pacing
    UniqueFd file;             // static file still being sent, file_left bytes to go
    uint64_t file_left = 0;
    // Answered before its request was read whole: after the answer the socket is shut for
    // writing and the rest of the request is read and dropped, so the peer reads the
    // answer instead of losing it to a reset.
    bool linger = false;
};

// Opens the listener on port (IPv6 dual stack, IPv4 fallback) and copies the web root.
// 0, or -1 after printing "socket" or "bind" with the system error on standard error.
// address: an IPv4 or IPv6 literal to listen on only; nullptr or "" for every address.
int web_listen(int port, const char* webroot, const char* address = nullptr);
// One pass: waits at most timeout_ms for socket events and serves what is ready. A
// wake_fd (-1: none) that becomes readable ends the wait early; its owner reads it.
void web_poll(int timeout_ms, int wake_fd = -1);

// Slot c of the table, nullptr when c is out of range or the slot is free.
WebConn* web_conn(int c);

// Grows b for more bytes after compacting it (output: drops what was sent); false when
// memory runs out.
bool web_buf_grow(WebBuf& b, size_t more);
// Local IPv4 address of a socket in host order (IPv4-mapped IPv6 included), 0 otherwise.
uint32_t web_local_ipv4(int fd);

// Appends raw bytes to the output of c; -1 when the buffer cannot grow (nothing queued).
int web_queue(int c, const void* bytes, size_t len);
// Makes room for len more output bytes so the appends that follow cannot fail; 0 or -1.
int web_reserve(int c, size_t len);
// Queues "HTTP/1.1 <status_line>" with the status line as a plain-text body; closing.
void web_send_error(int c, const char* status_line);
// Queues a complete response with Cache-Control no-store; closing.
// A 204 goes without Content-Length and body.
void web_respond(int c, int code, const char* content_type, const void* body, size_t len);
// The same with extra header lines ("Name: value\r\n" each, built by the daemon itself).
void web_respond_with(int c, int code, const char* content_type, const char* extra_headers, const void* body,
                      size_t len);
// Closes c at the next safe point without flushing its output (protocol violation,
// output ceiling). Safe to call from inside message handlers.
void web_drop(int c);
// Holds c until until_ms: its further input waits and its queued output is not written
// (the answer to a paced key try). A later hold never shortens an earlier one.
void web_hold(int c, int64_t until_ms);
// The group the peer of c is counted under (web_peer_group); false for a free slot or an
// unknown peer.
bool web_peer(int c, uint8_t out[16]);
// The group a peer address (IPv6, IPv4 mapped) is counted under for slots and pacing: an
// IPv6 host picks its address freely inside its /64, so such a peer is its /64 (the rest
// zeroed); an address whose first 64 bits are zero (IPv4 mapped, loopback) is its own.
void web_peer_group(const uint8_t addr[16], uint8_t out[16]);
// Whether Host names this board for a browser: an IP literal, "localhost", a name without
// a dot, or a name whose first label is the board's host name; a request without Host
// (no browser) passes. A page of another site that rebinds its own name to the board's
// address fails.
bool web_host_allowed(std::string_view head);
// Like web_drop, after writing as much of the queued output as the socket takes at once
// (the close frame that explains a protocol failure), without waiting.
void web_drop_after_write(int c);

// One plain-HTTP request as the transport read it; the views live while the handler runs.
struct WebRequest {
    int c = -1;
    std::string_view method; // at most 7 characters
    std::string_view path;   // at most 255 characters, query string cut (REST: after "/api/v1")
    std::string_view head;   // request line and header block, for the owner's own headers
    const uint8_t* body = nullptr;
    size_t body_len = 0;
    const char* api_key = nullptr; // "X-API-Key", at most 209 characters; nullptr when absent
    std::string_view query;        // after the path's "?", "" without one
};

// The first value of name in a query string ("a=1&b=2"), with %XX and "+" decoded;
// nothing when absent, "" for a name without "=".
std::optional<std::string> web_query_param(std::string_view query, const char* name);

// Slots holding a connection now, and the connections and WebSocket upgrades refused for
// want of a slot since start (never reset), for monitoring.
int web_slots_in_use();
uint64_t web_slots_refused();

// REST API v1: every path under "/api/v1/" but the two WebSockets; the handler answers
// with web_respond.
using WebRestHandler = void (*)(const WebRequest& r);
void web_set_rest_handler(WebRestHandler handler);

// A path of an owner outside the transport ("/secret", "/8bit", the uploads): method and
// path matched exactly, after the REST API and before the GET-only rule. A route that
// changes something refuses a browser request from another site with "403 Forbidden"
// before its handler runs. Owners register at start-up; 0, or -1 when the table is full.
using WebRouteHandler = void (*)(const WebRequest& r);
int web_add_route(const char* method, const char* path, WebRouteHandler handler, bool changes);

// A browser request sent by a page of another site: its Origin, or without one its
// Referer, names another host and port than Host. Programs send neither and pass.
bool web_cross_site(std::string_view head);

// Serves a file of the web root as a static path would be ("index.html" for a path
// ending in "/"), or "404 Not Found". Files of up to 128 KiB are answered from a copy in
// memory while a stat shows the same file unchanged; larger ones stream from disk.
void web_serve_file(int c, const std::string& path);
// A regular file of the web root read whole; nothing when missing, not regular or short.
std::optional<std::string> web_read_file(const std::string& path);

// Told when a slot closes (preview forgetting its client, REST snapshot waits).
using WebCloseHook = void (*)(int c, int kind);
void web_add_close_hook(WebCloseHook hook);

// The web root the listener serves files from.
const std::string& web_root();

// printf into a string of any length (response heads, error bodies).
std::string web_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Value of header name in the header block head (request line excluded), trailing
// blanks removed, at most 255 characters; nothing when absent.
std::optional<std::string> web_header(std::string_view head, const char* name);
// A Content-Length value: decimal digits only, no sign, at most limit; nothing otherwise.
std::optional<size_t> web_content_length(std::string_view value, size_t limit);

// Test seams: close everything (listener too) and set the web root; put an already
// connected socket into a free slot (slot or -1); feed bytes to a slot as if read;
// shorten the idle and stall timeouts of plain-HTTP and WebSocket slots; set how long
// ago a small static file must have last changed before its copy in memory is trusted
// without reading it again (0: at once).
void web_reset_for_test(const char* webroot);
int web_adopt_for_test(int fd);
void web_feed_for_test(int c, const void* bytes, size_t len);
void web_close_for_test(int c);
void web_set_request_timeout_for_test(int64_t ms);
void web_set_file_settle_for_test(int64_t ns);
