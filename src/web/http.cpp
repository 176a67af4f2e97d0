// The HTTP/1.1 server: the 16-slot connection table, the dual-stack listener, the
// bounded non-blocking poll step, static files of the web root and the owners' routes.
#include "web/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/clock.h"
#include "core/fd.h"
#include "core/log.h"
#include "system/network.h"
#include "web/key.h"
#include "web/ws.h"

namespace {

constexpr size_t IO_CHUNK = 65536;     // per read and per write, so a pass stays short
constexpr size_t MAX_HEAD = 16384;     // header block without its end
constexpr size_t MAX_BODY = 1048576;   // Content-Length limit
// A controller firmware image (1 376 256 bytes merged) is larger than any other body.
constexpr size_t MAX_FIRMWARE_BODY = 1400000;
constexpr size_t MAX_WEBROOT = 255;
constexpr size_t MAX_FILE_PATH = 599;
constexpr size_t MAX_METHOD = 7;
constexpr size_t MAX_PATH = 255;
constexpr size_t MAX_HEADER_VALUE = 255;
constexpr size_t MAX_API_KEY = 209;
constexpr size_t MAX_WS_KEY = 60;
constexpr int MAX_API_SOCKETS = 8;
// WebSockets live on, so pages that keep reading could hold every slot: they get at most
// 12 of the 16, a peer at most 4, and the other slots stay for plain requests.
constexpr int MAX_WEBSOCKETS = 12;
constexpr int MAX_PEER_WEBSOCKETS = 4;
constexpr int LISTEN_BACKLOG = 8;
// A client that never completes its request, or never reads its response, would hold
// its slot for ever; so would a WebSocket that stops reading.
constexpr int64_t REQUEST_TIMEOUT_MS = 10000;
constexpr int MAX_CLOSE_HOOKS = 8;
constexpr int MAX_ROUTES = 16;

WebConn slots[WEB_SLOTS];
int slots_open = 0; // slots with a connection: every pass counts pages, mostly of none
UniqueFd listener;
std::string webroot;
int64_t request_timeout_ms = REQUEST_TIMEOUT_MS;
WebRestHandler rest_handler = nullptr;
struct Route {
    std::string method, path;
    WebRouteHandler handler = nullptr;
    bool changes = false;
};
Route routes[MAX_ROUTES];
int route_count = 0;
uint64_t ws_upgrades = 0; // WebSockets opened so far, for their ws_order
uint64_t slots_refused = 0; // connections and WebSockets refused for want of a slot, since start
WebCloseHook close_hooks[MAX_CLOSE_HOOKS];
int close_hook_count = 0;

// Readiness of the listener and the slots comes from one epoll set that follows them each
// pass: waiting then costs the same with sixteen sockets as with none, where poll looks at
// every socket on every call. The wake descriptor belongs to another module, which may
// close and open it again under the same number, so it stays in a poll beside the set.
struct Readiness {
    UniqueFd ep;
    int listener_fd = -1;             // registered listener, -1 none
    int fd[WEB_SLOTS];                // the descriptor each slot is registered with, -1 none
    uint32_t events[WEB_SLOTS] = {};
    Readiness() { std::fill(fd, fd + WEB_SLOTS, -1); }
};
Readiness ready;
constexpr uint64_t LISTENER_TAG = WEB_SLOTS;

// Out of the set before the descriptor closes: a copy held elsewhere for a moment (a
// command's child before its exec) would keep the registration alive otherwise.
void ready_forget(int fd)
{
    if (ready.ep && fd >= 0)
        epoll_ctl(ready.ep.get(), EPOLL_CTL_DEL, fd, nullptr);
}

// A buffer of at most this size stays with its slot when the connection closes, so the
// next one reads and answers without allocating; a larger one (a WebSocket's backlog, a
// big upload) goes back to the system.
constexpr size_t KEEP_BUF_BYTES = 2 * IO_CHUNK + 8192;

void buf_recycle(WebBuf& b)
{
    if (b.cap > KEEP_BUF_BYTES)
        b.release();
    b.len = b.sent = 0;
}

void conn_clear(WebConn& s)
{
    s.fd = -1;
    s.kind = WEB_HTTP;
    s.closing = 0;
    buf_recycle(s.in);
    buf_recycle(s.out);
    s.frag.release();
    s.frag_opcode = 0;
    s.audio = false;
    s.channels = 0;
    s.seq = 0;
    s.max_rate = 0;
    s.next_status_ms = 0;
    s.next_channel_ms = 0;
    s.doomed = false;
    s.request_done = false;
    s.peer_eof = false;
    s.accepted_ms = 0;
    s.progress_ms = 0;
    s.local_v4 = 0;
    memset(s.peer, 0, sizeof s.peer);
    s.ws_order = 0;
    s.over_since_ms = 0;
    s.hold_until_ms = 0;
    s.paced = false;
    s.file.reset();
    s.file_left = 0;
    s.linger = false;
}

void slot_close(int c)
{
    WebConn& s = slots[c];
    if (s.fd < 0)
        return;
    for (int i = 0; i < close_hook_count; i++)
        close_hooks[i](c, s.kind);
    if (ready.fd[c] >= 0) {
        ready_forget(ready.fd[c]);
        ready.fd[c] = -1;
    }
    ::close(s.fd);
    conn_clear(s);
    slots_open--;
}

bool open_slot(int c) { return c >= 0 && c < WEB_SLOTS && slots[c].fd >= 0; }

bool iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}


// Queues head and body as one piece, or drops the connection when memory runs out.
void queue_response(int c, const std::string& head, const void* body, size_t len)
{
    if (web_reserve(c, head.size() + len) != 0) {
        web_drop(c);
        return;
    }
    web_queue(c, head.data(), head.size());
    web_queue(c, body, len);
    slots[c].closing = 1;
    slots[c].progress_ms = now_ms(); // a late answer (snapshot wait) starts its own stall clock
}

const char* status_text(int code)
{
    switch (code) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    default: return "Service Unavailable";
    }
}

// A regular file whose real path lies inside the web root, opened, and its status; nothing
// for a symbolic link (of the file or a directory on the way) that leads out of the root,
// for a missing file and for anything but a regular file.
UniqueFd open_in_root(const char* full, struct stat* st)
{
    char real_root[PATH_MAX], real[PATH_MAX];
    if (!realpath(webroot.c_str(), real_root) || !realpath(full, real))
        return {};
    std::string_view root(real_root), path(real);
    bool inside = root == "/" || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                  path[root.size()] == '/');
    if (!inside)
        return {};
    // O_NONBLOCK keeps a FIFO in the web root from blocking the main loop in open.
    UniqueFd fd(open(real, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd || fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode))
        return {};
    return fd;
}

// Reads exactly len bytes from the start of fd into out; false when the file is shorter
// or fails.
bool read_exactly(int fd, uint8_t* out, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, out + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

// A regular file of the web root read whole; nothing when it cannot be opened, is not
// regular or is short.
std::optional<std::string> read_regular_file(const std::string& path)
{
    struct stat st;
    UniqueFd fd = open_in_root(path.c_str(), &st);
    if (!fd || uint64_t(st.st_size) > SIZE_MAX / 2)
        return std::nullopt;
    std::string data(size_t(st.st_size), '\0');
    if (!read_exactly(fd.get(), reinterpret_cast<uint8_t*>(data.data()), data.size()))
        return std::nullopt;
    return data;
}

// Reads the next piece of a static file once the queued output is below one piece, so a
// slot holds at most two pieces whatever the size of the file.
void file_refill(int c)
{
    WebConn& s = slots[c];
    if (!s.file || s.out.backlog() >= IO_CHUNK)
        return;
    size_t n = size_t(std::min<uint64_t>(s.file_left, IO_CHUNK));
    if (n > 0) {
        if (!web_buf_grow(s.out, n)) {
            s.doomed = true;
            return;
        }
        ssize_t r;
        do
            r = read(s.file.get(), s.out.data + s.out.len, n);
        while (r < 0 && errno == EINTR);
        if (r <= 0) {
            // The file shrank or failed: the promised length can no longer be kept.
            s.doomed = true;
            return;
        }
        s.out.len += size_t(r);
        s.file_left -= uint64_t(r);
    }
    if (s.file_left == 0)
        s.file.reset();
}

const char* content_type(std::string_view path)
{
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string_view ext = path.substr(dot + 1);
    struct Type {
        const char* ext;
        const char* type;
    };
    static constexpr Type TYPES[] = {
        {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},   {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"}, {"json", "application/json"},
        {"svg", "image/svg+xml"},             {"png", "image/png"},
    };
    for (const Type& t : TYPES)
        if (ext == t.ext)
            return t.type;
    return "application/octet-stream";
}

// Small static files are answered from memory, head and body ready as one piece. An entry
// is used while a stat of its path shows the file it was read from, unchanged (device,
// inode, size, modification and change times); anything else reads the file again through
// the checks of open_in_root, so a file replaced by a link out of the root is never served.
constexpr size_t CACHE_FILE_BYTES = 131072; // larger files stream from disk
constexpr size_t CACHE_BYTES = 1048576;     // all entries together
constexpr int CACHE_ENTRIES = 32;
// A file changed within one tick of the file system's clock before it was read may change
// again without its times moving: its entry is read again at each request until its last
// change lies this far back.
constexpr int64_t CACHE_SETTLE_NS = 2'000'000'000;
int64_t cache_settle_ns = CACHE_SETTLE_NS;

struct CachedFile {
    std::string path;     // web root, request path and "index.html" for a directory; empty: free
    std::string response; // head and body
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool settled = false;
    uint64_t used = 0; // the cache's clock at its last use, for evicting the least used
};
CachedFile file_cache[CACHE_ENTRIES];
size_t file_cache_bytes = 0;
uint64_t file_cache_clock = 0;

int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool same_file(const CachedFile& e, const struct stat& st)
{
    return S_ISREG(st.st_mode) && e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           ns_of(e.mtime) == ns_of(st.st_mtim) && ns_of(e.ctime) == ns_of(st.st_ctim);
}

void cache_forget(CachedFile& e)
{
    file_cache_bytes -= e.response.size();
    e.path.clear();
    std::string().swap(e.response);
    e.settled = false;
}

void cache_clear()
{
    for (CachedFile& e : file_cache)
        cache_forget(e);
    file_cache_bytes = 0;
}

CachedFile* cache_find(std::string_view path)
{
    for (CachedFile& e : file_cache)
        if (!e.path.empty() && e.path == path)
            return &e;
    return nullptr;
}

// The entry to fill with bytes for path: its own, emptied, or a free one, after evicting
// the least used until the budget has room; nullptr when bytes alone exceed the budget.
CachedFile* cache_entry_for(std::string_view path, size_t bytes)
{
    if (bytes > CACHE_BYTES)
        return nullptr;
    CachedFile* e = cache_find(path);
    if (e) {
        file_cache_bytes -= e->response.size();
        e->response.clear(); // its memory is kept for the new contents
        e->settled = false;
    }
    auto least_used = [e]() {
        CachedFile* victim = nullptr;
        for (CachedFile& x : file_cache)
            if (&x != e && !x.path.empty() && (!victim || x.used < victim->used))
                victim = &x;
        return victim;
    };
    while (file_cache_bytes + bytes > CACHE_BYTES)
        cache_forget(*least_used()); // the budget holds bytes, so some other entry is in use
    if (!e) {
        for (CachedFile& x : file_cache)
            if (x.path.empty()) {
                e = &x;
                break;
            }
        if (!e) {
            e = least_used();
            cache_forget(*e);
        }
        e->path.assign(path);
    }
    return e;
}

// Reads the file of fd whole behind its head into entry e; false (e forgotten) when the
// file turns out shorter than its status said.
bool cache_fill(CachedFile& e, int fd, const struct stat& st, std::string_view head)
{
    size_t size = size_t(st.st_size);
    e.response.resize(head.size() + size);
    memcpy(e.response.data(), head.data(), head.size());
    if (!read_exactly(fd, reinterpret_cast<uint8_t*>(e.response.data()) + head.size(), size)) {
        e.response.clear();
        cache_forget(e);
        return false;
    }
    file_cache_bytes += e.response.size();
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.size = st.st_size;
    e.mtime = st.st_mtim;
    e.ctime = st.st_ctim;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t settled_before = ns_of(now) - cache_settle_ns;
    e.settled = ns_of(st.st_mtim) < settled_before && ns_of(st.st_ctim) < settled_before;
    e.used = ++file_cache_clock;
    return true;
}

void serve_static(int c, std::string_view path)
{
    static constexpr std::string_view INDEX = "index.html";
    bool directory = !path.empty() && path.back() == '/';
    size_t full_len = webroot.size() + path.size() + (directory ? INDEX.size() : 0);
    if (full_len > MAX_FILE_PATH) {
        web_send_error(c, "404 Not Found");
        return;
    }
    char full[MAX_FILE_PATH + 1];
    memcpy(full, webroot.data(), webroot.size());
    memcpy(full + webroot.size(), path.data(), path.size());
    if (directory)
        memcpy(full + webroot.size() + path.size(), INDEX.data(), INDEX.size());
    full[full_len] = '\0';
    std::string_view name(full, full_len);

    struct stat st;
    CachedFile* e = cache_find(name);
    if (e && e->settled && stat(full, &st) == 0 && same_file(*e, st)) {
        e->used = ++file_cache_clock;
        queue_response(c, e->response, nullptr, 0);
        return;
    }
    UniqueFd fd = open_in_root(full, &st);
    if (!fd) {
        if (e)
            cache_forget(*e);
        web_send_error(c, "404 Not Found");
        return;
    }
    const char* cache = name.find("/fonts/") != std::string_view::npos ? "max-age=31536000" : "no-cache";
    std::string head = web_format("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                                  "Cache-Control: %s\r\nConnection: close\r\n\r\n",
                                  content_type(name), (long long)st.st_size, cache);
    if (uint64_t(st.st_size) <= CACHE_FILE_BYTES) {
        if (CachedFile* fresh = cache_entry_for(name, head.size() + size_t(st.st_size))) {
            if (!cache_fill(*fresh, fd.get(), st, head)) {
                web_drop(c); // the file shrank while it was read: its length cannot be kept
                return;
            }
            queue_response(c, fresh->response, nullptr, 0);
            return;
        }
    }
    queue_response(c, head, nullptr, 0);
    WebConn& s = slots[c];
    if (s.fd < 0 || s.doomed)
        return;
    s.file = std::move(fd);
    s.file_left = uint64_t(st.st_size);
    file_refill(c); // a small file goes out with its head in one write
}

// host[:port] or [v6]:port, lower case, with default_port filled in; nothing when malformed.
std::optional<std::string> host_and_port(std::string_view s, const char* default_port)
{
    std::string_view host = s, port;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = s.substr(0, close + 1);
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    } else if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
    }
    if (host.empty())
        return std::nullopt;
    std::string out;
    for (char ch : host)
        out += char(tolower(static_cast<unsigned char>(ch)));
    out += ':';
    out += port.empty() ? std::string_view(default_port) : port;
    return out;
}

// Whether an Origin ("scheme://host[:port]", at most a trailing "/") or, with whole_url,
// a Referer (path, query and fragment cut off) names the host and port of Host.
bool names_host(std::string_view url, std::string_view head, bool whole_url)
{
    auto host = web_header(head, "Host");
    size_t sep = url.find("://");
    if (!host || sep == std::string_view::npos)
        return false;
    std::string_view scheme = url.substr(0, sep);
    const char* default_port = iequal(scheme, "http") ? "80" : iequal(scheme, "https") ? "443" : nullptr;
    if (!default_port)
        return false;
    std::string_view rest = url.substr(sep + 3);
    if (whole_url)
        rest = rest.substr(0, rest.find_first_of("/?#"));
    else if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    auto a = host_and_port(rest, default_port);
    auto b = host_and_port(*host, default_port);
    return a && b && *a == *b;
}

// Browsers send Origin on every WebSocket; only the page this daemon served may drive
// it (RFC 6455 section 10.2). Programs send no Origin.
bool origin_allowed(std::string_view head)
{
    auto origin = web_header(head, "Origin");
    return !origin || names_host(*origin, head, false);
}

const Route* route_of(std::string_view method, std::string_view path)
{
    for (int i = 0; i < route_count; i++)
        if (routes[i].method == method && routes[i].path == path)
            return &routes[i];
    return nullptr;
}

int api_socket_count()
{
    int n = 0;
    for (const WebConn& s : slots)
        n += s.fd >= 0 && s.kind == WEB_API && !s.doomed;
    return n;
}

bool is_websocket(const WebConn& s) { return s.fd >= 0 && s.kind != WEB_HTTP && !s.doomed; }

// A slot without a peer address (a socketpair; an accepted TCP peer always has one) is
// counted in the total only.
bool peer_known(const uint8_t peer[16])
{
    static constexpr uint8_t NONE[16] = {};
    return memcmp(peer, NONE, 16) != 0;
}

int peer_websockets(const uint8_t peer[16])
{
    int n = 0;
    for (const WebConn& s : slots)
        n += is_websocket(s) && memcmp(s.peer, peer, 16) == 0;
    return n;
}

// Whether slot c may become a WebSocket. With all WebSocket slots taken, a peer with at
// least two fewer than the busiest closes that peer's oldest: the page reconnects by itself,
// and the margin of two keeps two peers from closing each other's pages in turn.
bool websocket_slot(int c)
{
    const uint8_t* mine = slots[c].peer;
    int my_count = peer_known(mine) ? peer_websockets(mine) : 0;
    if (my_count >= MAX_PEER_WEBSOCKETS)
        return false;
    int total = 0, victim = -1, victim_count = 0;
    for (int v = 0; v < WEB_SLOTS; v++) {
        const WebConn& s = slots[v];
        if (!is_websocket(s))
            continue;
        total++;
        int count = peer_known(s.peer) ? peer_websockets(s.peer) : 0;
        if (count < my_count + 2)
            continue;
        if (victim < 0 || count > victim_count ||
            (count == victim_count && s.ws_order < slots[victim].ws_order)) {
            victim = v;
            victim_count = count;
        }
    }
    if (total < MAX_WEBSOCKETS)
        return true;
    if (victim < 0)
        return false;
    log_info("web: WebSocket %d gesloten: plaats voor een andere peer", victim);
    web_drop(victim);
    return true;
}

void upgrade(int c, int kind, std::string_view head)
{
    if (kind == WEB_API && api_socket_count() >= MAX_API_SOCKETS) {
        slots_refused++;
        web_send_error(c, "503 Service Unavailable");
        return;
    }
    auto up = web_header(head, "Upgrade");
    auto key = web_header(head, "Sec-WebSocket-Key");
    if (!up || !iequal(*up, "websocket") || !key || key->empty() || key->size() > MAX_WS_KEY) {
        web_send_error(c, "400 Bad Request");
        return;
    }
    if (!origin_allowed(head) || !web_host_allowed(head)) {
        web_send_error(c, "403 Forbidden");
        return;
    }
    if (!websocket_slot(c)) {
        slots_refused++;
        web_send_error(c, "503 Service Unavailable");
        return;
    }
    slots[c].local_v4 = web_local_ipv4(slots[c].fd);
    ws_accept(c, kind, *key);
    slots[c].ws_order = ++ws_upgrades;
}

// 0 for the versions served, 505 for another "HTTP/<digits>[.<digits>]", 400 for
// anything else (a request line without a version included).
int version_status(std::string_view v)
{
    if (v == "HTTP/1.0" || v == "HTTP/1.1")
        return 0;
    if (v.substr(0, 5) != "HTTP/")
        return 400;
    std::string_view number = v.substr(5);
    size_t dot = number.find('.');
    std::string_view major = number.substr(0, dot);
    std::string_view minor = dot == std::string_view::npos ? "0" : number.substr(dot + 1);
    auto digits = [](std::string_view d) {
        return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return digits(major) && digits(minor) ? 505 : 400;
}

// Request handling, in the order of precedence of the routes.
void handle_request(int c, std::string_view head, const uint8_t* body, size_t body_len)
{
    std::string_view line = head.substr(0, head.find("\r\n"));
    size_t m_end = line.find(' ');
    std::string_view method_tok = line.substr(0, m_end);
    std::string_view path_tok, version_tok;
    if (m_end != std::string_view::npos) {
        size_t p = line.find_first_not_of(' ', m_end);
        if (p != std::string_view::npos) {
            path_tok = line.substr(p, line.find(' ', p) - p);
            size_t v = line.find_first_not_of(' ', p + path_tok.size());
            if (v != std::string_view::npos)
                version_tok = line.substr(v, line.find(' ', v) - v);
        }
    }
    int version = version_status(version_tok);
    if (method_tok.empty() || path_tok.empty() || line.find('\0') != std::string_view::npos || version == 400) {
        web_send_error(c, "400 Bad Request");
        return;
    }
    if (version == 505) {
        web_send_error(c, "505 HTTP Version Not Supported");
        return;
    }
    std::string method(method_tok.substr(0, MAX_METHOD));
    // A path cut at the limit would name another file or route.
    std::string_view path_part = path_tok.substr(0, path_tok.find('?'));
    if (path_part.size() > MAX_PATH) {
        web_send_error(c, "404 Not Found");
        return;
    }
    std::string path(path_part);

    std::optional<std::string> key = web_header(head, "X-API-Key");
    if (key && key->size() > MAX_API_KEY)
        key->resize(MAX_API_KEY);
    size_t q = path_tok.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view{} : path_tok.substr(q + 1);
    WebRequest r{c, method, path, head, body, body_len, key ? key->c_str() : nullptr, query};
    if (rest_handler && path.rfind("/api/v1/", 0) == 0 && path != "/api/v1/ws" && path != "/api/v1/ws/audio") {
        r.path = std::string_view(path).substr(7);
        rest_handler(r);
        return;
    }
    if (const Route* route = route_of(method, path)) {
        if (route->changes && (web_cross_site(head) || !web_host_allowed(head))) {
            web_send_error(c, "403 Forbidden");
            return;
        }
        route->handler(r);
        return;
    }
    if (method != "GET") {
        web_send_error(c, "405 Method Not Allowed");
        return;
    }
    if (path == "/ws") {
        upgrade(c, WEB_PAGE, head);
        return;
    }
    if (path == "/api/v1/ws") {
        upgrade(c, WEB_API, head);
        return;
    }
    if (path == "/ws/audio" || path == "/api/v1/ws/audio") {
        upgrade(c, WEB_AUDIO, head);
        return;
    }
    if (path.find("..") != std::string::npos) {
        web_send_error(c, "403 Forbidden");
        return;
    }
    if (path[0] != '/') {
        web_send_error(c, "400 Bad Request");
        return;
    }
    serve_static(c, path);
}

// The firmware paths take a controller image; every other request the common limit.
size_t body_limit(std::string_view head)
{
    std::string_view line = head.substr(0, head.find("\r\n"));
    for (const char* p : {"POST /ctrl_fw ", "POST /ctrl_fw?", "POST /ctrl_fw_test ", "POST /ctrl_fw_test?",
                          "POST /api/v1/controller/firmware ", "POST /api/v1/controller/firmware?"})
        if (line.rfind(p, 0) == 0)
            return MAX_FIRMWARE_BODY;
    return MAX_BODY;
}

// The position of the "\r\n" that starts the first header line named name at or after
// from (npos: none).
size_t header_line(std::string_view head, const char* name, size_t from)
{
    size_t name_len = strlen(name);
    for (size_t pos = head.find("\r\n", from); pos != std::string_view::npos; pos = head.find("\r\n", pos + 2)) {
        size_t start = pos + 2;
        if (head.size() - start > name_len && head[start + name_len] == ':' && iequal(head.substr(start, name_len), name))
            return pos;
    }
    return std::string_view::npos;
}

// Every value of header name in head, in order, trimmed as web_header trims them.
std::vector<std::string> header_values(std::string_view head, const char* name)
{
    std::vector<std::string> out;
    for (size_t pos = header_line(head, name, 0); pos != std::string_view::npos; pos = header_line(head, name, pos + 2))
        out.push_back(*web_header(head.substr(pos), name)); // from this line on, the first match is this line
    return out;
}

// How many header lines are named name.
int header_count(std::string_view head, const char* name)
{
    int n = 0;
    for (size_t pos = header_line(head, name, 0); pos != std::string_view::npos; pos = header_line(head, name, pos + 2))
        n++;
    return n;
}

// An answer given before the request was read whole: the rest of it is drained (linger).
void refuse_early(int c, const char* status_line)
{
    slots[c].request_done = true;
    slots[c].linger = true;
    web_send_error(c, status_line);
}

void http_process_input(int c)
{
    WebConn& s = slots[c];
    const char* data = reinterpret_cast<const char*>(s.in.data);
    const void* end = memmem(data, s.in.len, "\r\n\r\n", 4);
    // The limit holds however the bytes arrive, in many reads or in one.
    size_t head_bytes = end ? size_t(static_cast<const char*>(end) - data) : s.in.len;
    if (head_bytes > MAX_HEAD) {
        // A request line that alone overflows the limit is an over-long URL.
        const void* eol = memmem(data, s.in.len, "\r\n", 2);
        size_t line_bytes = eol ? size_t(static_cast<const char*>(eol) - data) : s.in.len;
        refuse_early(c, line_bytes > MAX_HEAD ? "414 URI Too Long" : "431 Request Header Fields Too Large");
        return;
    }
    if (!end)
        return;
    size_t head_len = head_bytes + 4;
    // The block up to and including the last header's CR LF.
    std::string_view head(data, head_len - 2);
    // Which of two Hosts the checks of this board should judge is anybody's guess.
    if (header_count(head, "Host") > 1) {
        refuse_early(c, "400 Bad Request");
        return;
    }
    size_t body_len = 0;
    std::vector<std::string> lengths = header_values(head, "Content-Length");
    if (!lengths.empty()) {
        for (const std::string& v : lengths) {
            if (v != lengths[0]) { // which one frames the body is anybody's guess
                refuse_early(c, "400 Bad Request");
                return;
            }
        }
        auto n = web_content_length(lengths[0], body_limit(head));
        if (!n) {
            const std::string& v = lengths[0];
            bool number = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
            refuse_early(c, number ? "413 Content Too Large" : "400 Bad Request");
            return;
        }
        body_len = *n;
    }
    if (s.in.len - head_len < body_len)
        return;
    if (!s.paced && web_header(head, "X-API-Key")) {
        s.paced = true;
        int64_t due = web_key_pace(c);
        if (due > now_ms()) {
            s.hold_until_ms = due; // the request waits whole in the input buffer
            return;
        }
    }
    s.request_done = true;
    handle_request(c, head, s.in.data + head_len, body_len);
    if (s.fd < 0 || s.doomed)
        return;
    size_t used = head_len + body_len;
    memmove(s.in.data, s.in.data + used, s.in.len - used);
    s.in.len -= used;
    s.in.data[s.in.len] = 0;
    if (s.kind == WEB_HTTP)
        s.in.len = 0; // one request per connection
    else if (s.in.len > 0)
        ws_process_input(c);
}

void process_input(int c)
{
    WebConn& s = slots[c];
    if (s.closing || (s.kind == WEB_HTTP && s.request_done)) {
        s.in.len = 0; // nothing more is read from a connection that is done
        return;
    }
    if (s.hold_until_ms)
        return; // taken up again when the hold ends
    if (s.kind == WEB_HTTP)
        http_process_input(c);
    else
        ws_process_input(c);
}

void read_slot(int c)
{
    WebConn& s = slots[c];
    if (!web_buf_grow(s.in, IO_CHUNK + 1)) {
        slot_close(c);
        return;
    }
    ssize_t r = recv(s.fd, s.in.data + s.in.len, s.in.cap - s.in.len - 1, 0);
    if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            slot_close(c);
        return;
    }
    if (r == 0) {
        // A client that shut its sending side after the request still gets the whole response.
        if (s.closing && (s.out.backlog() > 0 || s.file))
            s.peer_eof = true;
        else
            slot_close(c);
        return;
    }
    s.in.len += size_t(r);
    s.in.data[s.in.len] = 0;
    process_input(c);
}

void write_slot(int c)
{
    WebConn& s = slots[c];
    if (s.hold_until_ms)
        return;
    file_refill(c);
    if (s.doomed) {
        slot_close(c);
        return;
    }
    if (s.out.backlog() > 0) {
        size_t n = std::min(s.out.backlog(), IO_CHUNK);
        int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
        // The last piece of an answer waits for the close or shutdown right after it,
        // so its bytes and the FIN leave in one segment.
        if (s.closing && !s.file && n == s.out.backlog())
            flags |= MSG_MORE;
        ssize_t w = send(s.fd, s.out.data + s.out.sent, n, flags);
        if (w < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                slot_close(c);
            return;
        }
        s.out.sent += size_t(w);
        if (w > 0)
            s.progress_ms = now_ms();
    }
    if (s.closing && s.out.backlog() == 0 && !s.file) {
        // The FIN after the answer tells the peer it is whole; its own close ends the slot.
        if (s.linger && !s.peer_eof) {
            shutdown(s.fd, SHUT_WR);
            return;
        }
        slot_close(c);
    }
}

// The group (web_peer_group) of a peer address as IPv6; all zero for anything but IPv4
// and IPv6 (a socketpair).
void peer_group_of(const sockaddr_storage& a, socklen_t len, uint8_t out[16])
{
    uint8_t addr[16] = {};
    if (a.ss_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        memcpy(addr, reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr.s6_addr, 16);
    } else if (a.ss_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        addr[10] = addr[11] = 0xff;
        memcpy(addr + 12, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, 4);
    }
    web_peer_group(addr, out);
}

// The group of a socket's peer as IPv6; all zero when it has none.
void peer_of(int fd, uint8_t out[16])
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        len = 0;
    peer_group_of(a, len, out);
}

int peer_slots(const uint8_t peer[16])
{
    int n = 0;
    for (const WebConn& s : slots)
        n += s.fd >= 0 && memcmp(s.peer, peer, 16) == 0;
    return n;
}

// The free slot that now holds fd from the peer group peer, or -1 when all are taken
// (fd is then left open). Its local address is looked up when it becomes a WebSocket,
// the only kind that is counted by it.
int slot_take(int fd, const uint8_t peer[16])
{
    for (int c = 0; c < WEB_SLOTS; c++) {
        if (slots[c].fd < 0) {
            conn_clear(slots[c]);
            slots[c].fd = fd;
            slots_open++;
            slots[c].accepted_ms = now_ms();
            memcpy(slots[c].peer, peer, 16);
            return c;
        }
    }
    return -1;
}

// With every slot taken, a newcomer that holds fewer slots than another peer closes that
// peer's oldest slot still waiting for its request (the busiest such peer first), so that
// one client reopening half requests cannot lock out the others. True when one was freed.
bool evict_for(const uint8_t peer[16])
{
    int mine = peer_slots(peer);
    int victim = -1, victim_count = 0;
    for (int c = 0; c < WEB_SLOTS; c++) {
        const WebConn& s = slots[c];
        if (s.fd < 0 || s.kind != WEB_HTTP || s.request_done || s.closing)
            continue;
        int count = peer_slots(s.peer);
        if (count <= mine)
            continue;
        if (victim < 0 || count > victim_count ||
            (count == victim_count && s.accepted_ms < slots[victim].accepted_ms)) {
            victim = c;
            victim_count = count;
        }
    }
    if (victim < 0)
        return false;
    slot_close(victim);
    return true;
}

// Reads what a slot has, handles it and writes the answer, as a readable event would.
void serve_ready(int c)
{
    WebConn& s = slots[c];
    read_slot(c);
    if (s.fd >= 0 && s.doomed)
        slot_close(c);
    if (s.fd >= 0)
        write_slot(c);
}

// Takes every connection waiting in the listener's queue, at most one per slot so a
// flood cannot hold the pass, and serves each that has sent its request already: a
// request that arrives with its connection is answered in the same pass, without a
// further poll round.
void accept_pending()
{
    int fresh[WEB_SLOTS];
    int fresh_count = 0;
    for (int tries = 0; tries < WEB_SLOTS; tries++) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        int fd = accept4(listener.get(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        uint8_t peer[16];
        peer_group_of(a, len, peer);
        int c = slot_take(fd, peer);
        if (c < 0 && evict_for(peer))
            c = slot_take(fd, peer);
        if (c < 0) {
            slots_refused++;
            ::close(fd);
            continue;
        }
        fresh[fresh_count++] = c;
    }
    for (int k = 0; k < fresh_count; k++)
        serve_ready(fresh[k]);
}

// Slots dropped by a send operation; plain-HTTP slots whose request never completed;
// slots whose output stopped moving (a peer that does not read); WebSockets that send
// operations skipped for their backlog for as long; and the end of key-pacing holds.
void sweep(int64_t now)
{
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn& s = slots[c];
        if (s.fd < 0)
            continue;
        if (s.hold_until_ms && now >= s.hold_until_ms) {
            s.hold_until_ms = 0;
            process_input(c);
            if (s.fd < 0)
                continue;
        }
        bool ws = s.kind != WEB_HTTP;
        bool idle = !ws && !s.request_done && now - s.accepted_ms >= request_timeout_ms;
        bool stalled = (ws || s.request_done) && (s.out.backlog() > 0 || s.file) &&
                       now - s.progress_ms >= request_timeout_ms;
        bool behind = ws && s.over_since_ms && now - s.over_since_ms >= request_timeout_ms;
        bool drained = s.linger && s.closing && s.out.backlog() == 0 && !s.file &&
                       now - s.progress_ms >= request_timeout_ms;
        if (!s.doomed && (stalled || behind))
            if (ws)
                log_warn("web: WebSocket %d gesloten: %s, %zu bytes achterstand", c,
                         stalled ? "leest niet" : "loopt achter", s.out.backlog());
        if (s.doomed || idle || stalled || behind || drained)
            slot_close(c);
    }
}

} // namespace

void WebBuf::release()
{
    free(data);
    data = nullptr;
    len = cap = sent = 0;
}

bool web_buf_grow(WebBuf& b, size_t more)
{
    if (b.sent == b.len) {
        b.len = b.sent = 0;
    } else if (b.sent > IO_CHUNK && b.len - b.sent < b.sent) {
        memmove(b.data, b.data + b.sent, b.len - b.sent);
        b.len -= b.sent;
        b.sent = 0;
    }
    size_t need = b.len + more;
    if (need < b.len)
        return false;
    if (need <= b.cap)
        return true;
    size_t cap = b.cap;
    if (cap == 0) {
        cap = 4096;
        if (need > cap)
            cap = 8192;
    }
    while (cap < need) {
        if (cap > SIZE_MAX / 2)
            return false;
        cap *= 2;
    }
    void* p = realloc(b.data, cap);
    if (!p)
        return false;
    b.data = static_cast<uint8_t*>(p);
    b.cap = cap;
    return true;
}

uint32_t web_local_ipv4(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    if (a.ss_family == AF_INET)
        return ntohl(reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr);
    if (a.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            uint32_t v4;
            memcpy(&v4, v6.s6_addr + 12, 4);
            return ntohl(v4);
        }
    }
    return 0;
}

int web_listen(int port, const char* root, const char* address)
{
    webroot = std::string(root ? root : "").substr(0, MAX_WEBROOT);
    cache_clear();
    for (int c = 0; c < WEB_SLOTS; c++)
        slot_close(c);
    ready_forget(ready.listener_fd);
    ready.listener_fd = -1;
    listener.reset();
    int one = 1, zero = 0;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(uint16_t(port));
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(uint16_t(port));
    bool only_v4 = false;
    if (address && *address) {
        if (inet_pton(AF_INET, address, &a4.sin_addr) == 1) {
            only_v4 = true;
        } else if (inet_pton(AF_INET6, address, &a6.sin6_addr) != 1) {
            fprintf(stderr, "listen address \"%.64s\" is no IP address\n", address);
            return -1;
        }
    }
    UniqueFd fd;
    if (!only_v4)
        fd.reset(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd) {
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
            perror("bind");
            return -1;
        }
    } else {
        if (!only_v4 && !IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr)) {
            fprintf(stderr, "socket: no IPv6 for \"%.64s\"\n", address);
            return -1;
        }
        fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            perror("socket");
            return -1;
        }
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0) {
            perror("bind");
            return -1;
        }
    }
    if (listen(fd.get(), LISTEN_BACKLOG) != 0) {
        perror("listen");
        return -1;
    }
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    listener = std::move(fd);
    return 0;
}

namespace {

// What a wait reported for slot c (poll's bits; epoll's have the same values).
void serve_events(int c, uint32_t revents)
{
    WebConn& s = slots[c];
    // A draining slot reads to the peer's end first: closing on unread input resets.
    bool drain = s.linger && (revents & POLLIN) && !(revents & (POLLERR | POLLNVAL));
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) && !drain) {
        slot_close(c);
        return;
    }
    if (revents & POLLIN)
        read_slot(c);
    if (s.fd >= 0 && s.doomed)
        slot_close(c);
    if (s.fd >= 0)
        write_slot(c);
}

// Brings the set up to the listener and the slots as they are now: a new descriptor is
// added, a changed interest modified; closed ones left it in slot_close. False without a set.
bool ready_sync()
{
    if (!ready.ep) {
        ready.ep.reset(epoll_create1(EPOLL_CLOEXEC));
        if (!ready.ep)
            return false;
    }
    auto put = [](int fd, uint32_t events, uint64_t tag, bool known) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = tag;
        if (known)
            return epoll_ctl(ready.ep.get(), EPOLL_CTL_MOD, fd, &e) == 0;
        return epoll_ctl(ready.ep.get(), EPOLL_CTL_ADD, fd, &e) == 0 ||
               (errno == EEXIST && epoll_ctl(ready.ep.get(), EPOLL_CTL_MOD, fd, &e) == 0);
    };
    if (listener && ready.listener_fd != listener.get()) {
        if (!put(listener.get(), EPOLLIN, LISTENER_TAG, false))
            return false;
        ready.listener_fd = listener.get();
    }
    for (int c = 0; c < WEB_SLOTS; c++) {
        const WebConn& s = slots[c];
        if (s.fd < 0)
            continue;
        uint32_t ev = s.peer_eof || s.hold_until_ms ? 0u : uint32_t(EPOLLIN);
        if (!s.hold_until_ms && (s.out.backlog() > 0 || s.file))
            ev |= EPOLLOUT;
        const bool known = ready.fd[c] == s.fd;
        if (known && ready.events[c] == ev)
            continue;
        if (!put(s.fd, ev, uint64_t(c), known)) {
            ready.fd[c] = -1;
            return false;
        }
        ready.fd[c] = s.fd;
        ready.events[c] = ev;
    }
    return true;
}

// The wait on the set and the wake descriptor, then the slots in their order and the
// listener last, as the poll of every descriptor would serve them.
void ready_wait(int timeout_ms, int wake_fd)
{
    pollfd p[2] = {{ready.ep.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms) <= 0 || !(p[0].revents & POLLIN))
        return;
    epoll_event got[1 + WEB_SLOTS];
    int n = epoll_wait(ready.ep.get(), got, 1 + WEB_SLOTS, 0);
    uint32_t revents[WEB_SLOTS] = {};
    int fd_of[WEB_SLOTS];
    bool pending = false;
    for (int k = 0; k < n; k++) {
        if (got[k].data.u64 == LISTENER_TAG) {
            pending = true;
        } else if (got[k].data.u64 < uint64_t(WEB_SLOTS)) {
            int c = int(got[k].data.u64);
            revents[c] = got[k].events;
            fd_of[c] = ready.fd[c];
        }
    }
    for (int c = 0; c < WEB_SLOTS; c++)
        if (revents[c] && fd_of[c] >= 0 && slots[c].fd == fd_of[c])
            serve_events(c, revents[c]);
    // Last, so that the slots this pass freed take the waiting connections, and no
    // result above can be taken for a connection accepted after the wait.
    if (pending)
        accept_pending();
}

} // namespace

void web_poll(int timeout_ms, int wake_fd)
{
    sweep(now_ms());
    // What the last pass queued goes out before the wait: a socket that takes it all needs
    // no POLLOUT, so the poll sleeps instead of returning at once for the writable socket.
    for (int c = 0; c < WEB_SLOTS; c++) {
        const WebConn& s = slots[c];
        if (s.fd >= 0 && !s.hold_until_ms && (s.out.backlog() > 0 || s.file))
            write_slot(c);
    }
    if (ready_sync()) {
        ready_wait(timeout_ms, wake_fd);
        return;
    }
    pollfd fds[2 + WEB_SLOTS];
    int owner[2 + WEB_SLOTS];
    nfds_t n = 0;
    if (wake_fd >= 0) {
        fds[n] = {wake_fd, POLLIN, 0};
        owner[n++] = -2;
    }
    if (listener) {
        fds[n] = {listener.get(), POLLIN, 0};
        owner[n++] = -1;
    }
    for (int c = 0; c < WEB_SLOTS; c++) {
        const WebConn& s = slots[c];
        if (s.fd < 0)
            continue;
        short ev = s.peer_eof || s.hold_until_ms ? 0 : POLLIN;
        if (!s.hold_until_ms && (s.out.backlog() > 0 || s.file))
            ev |= POLLOUT;
        fds[n] = {s.fd, ev, 0};
        owner[n++] = c;
    }
    if (poll(fds, n, timeout_ms) <= 0)
        return;
    bool pending = false;
    for (nfds_t k = 0; k < n; k++) {
        if (!fds[k].revents)
            continue;
        int c = owner[k];
        if (c == -2)
            continue;
        if (c < 0) {
            pending = true;
            continue;
        }
        if (slots[c].fd == fds[k].fd)
            serve_events(c, fds[k].revents);
    }
    // Last, so that the slots this pass freed take the waiting connections, and no
    // result above can be taken for a connection accepted after the poll.
    if (pending)
        accept_pending();
}

WebConn* web_conn(int c) { return open_slot(c) ? &slots[c] : nullptr; }

int web_reserve(int c, size_t len)
{
    if (!open_slot(c) || slots[c].doomed)
        return -1;
    return web_buf_grow(slots[c].out, len) ? 0 : -1;
}

int web_queue(int c, const void* bytes, size_t len)
{
    if (web_reserve(c, len) != 0)
        return -1;
    WebBuf& b = slots[c].out;
    if (b.backlog() == 0 && len)
        slots[c].progress_ms = now_ms(); // the stall clock starts with the first byte waiting
    if (len)
        memcpy(b.data + b.len, bytes, len);
    b.len += len;
    return 0;
}

void web_send_error(int c, const char* status_line)
{
    if (!open_slot(c))
        return;
    std::string head = web_format("HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                              "Connection: close\r\n\r\n",
                              status_line, strlen(status_line));
    queue_response(c, head, status_line, strlen(status_line));
}

void web_respond(int c, int code, const char* content_type, const void* body, size_t len)
{
    web_respond_with(c, code, content_type, "", body, len);
}

void web_respond_with(int c, int code, const char* content_type, const char* extra_headers, const void* body,
                      size_t len)
{
    if (!open_slot(c))
        return;
    std::string head = web_format("HTTP/1.1 %d %s\r\n", code, status_text(code));
    // A 204 carries no length line at all (HTTP).
    if (content_type)
        head += web_format("Content-Type: %s\r\n", content_type);
    if (code != 204)
        head += web_format("Content-Length: %zu\r\n", len);
    head += extra_headers;
    head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    queue_response(c, head, code == 204 ? nullptr : body, code == 204 ? 0 : len);
}

void web_drop(int c)
{
    if (open_slot(c))
        slots[c].doomed = true;
}

void web_hold(int c, int64_t until_ms)
{
    if (open_slot(c) && until_ms > slots[c].hold_until_ms)
        slots[c].hold_until_ms = until_ms;
}

void web_peer_group(const uint8_t addr[16], uint8_t out[16])
{
    static constexpr uint8_t ZERO[8] = {};
    memcpy(out, addr, 16);
    if (memcmp(addr, ZERO, 8) != 0)
        memset(out + 8, 0, 8);
}

bool web_peer(int c, uint8_t out[16])
{
    if (!open_slot(c))
        return false;
    memcpy(out, slots[c].peer, 16);
    static constexpr uint8_t NONE[16] = {};
    return memcmp(out, NONE, 16) != 0;
}

bool web_host_allowed(std::string_view head)
{
    auto host = web_header(head, "Host");
    if (!host || host->empty())
        return true; // no browser sends a request without one
    std::string_view h = *host, port;
    if (h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string_view::npos)
            return false;
        std::string inner(h.substr(1, close - 1));
        port = h.substr(close + 1);
        in6_addr a;
        if (inet_pton(AF_INET6, inner.c_str(), &a) != 1)
            return false;
        h = {};
    } else if (size_t colon = h.find(':'); colon != std::string_view::npos) {
        port = h.substr(colon);
        h = h.substr(0, colon);
    }
    if (!port.empty() && (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
                          port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return false;
    if (!host->empty() && (*host)[0] == '[')
        return true;
    std::string name;
    for (char ch : h)
        name += char(tolower(static_cast<unsigned char>(ch)));
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    in_addr a4;
    if (name.empty())
        return false;
    if (inet_pton(AF_INET, name.c_str(), &a4) == 1 || name == "localhost")
        return true;
    // A name without a dot comes from the local resolver, never from a site's own DNS.
    size_t dot = name.find('.');
    if (dot == std::string::npos)
        return true;
    return iequal(std::string_view(name).substr(0, dot), net_configured_hostname());
}

void web_drop_after_write(int c)
{
    if (!open_slot(c))
        return;
    WebConn& s = slots[c];
    if (!s.doomed && s.out.backlog() > 0) {
        ssize_t w = send(s.fd, s.out.data + s.out.sent, s.out.backlog(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0)
            s.out.sent += size_t(w);
    }
    s.doomed = true;
}

void web_set_rest_handler(WebRestHandler handler) { rest_handler = handler; }

int web_slots_in_use() { return slots_open; }

uint64_t web_slots_refused() { return slots_refused; }

std::optional<std::string> web_query_param(std::string_view query, const char* name)
{
    std::string_view want(name);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        size_t eq = pair.find('=');
        if (pair.substr(0, eq) != want)
            continue;
        std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto hex = [](char h) {
            char l = char(h | 0x20);
            return h >= '0' && h <= '9' ? h - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
        };
        std::string out;
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
                out += char(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
                i += 2;
            } else {
                out += raw[i] == '+' ? ' ' : raw[i];
            }
        }
        return out;
    }
    return std::nullopt;
}

int web_add_route(const char* method, const char* path, WebRouteHandler handler, bool changes)
{
    if (!handler || route_count >= MAX_ROUTES)
        return -1;
    routes[route_count++] = Route{method, path, handler, changes};
    return 0;
}

bool web_cross_site(std::string_view head)
{
    if (auto origin = web_header(head, "Origin"))
        return !names_host(*origin, head, false);
    if (auto referer = web_header(head, "Referer"))
        return !names_host(*referer, head, true);
    return false;
}

void web_serve_file(int c, const std::string& path)
{
    if (open_slot(c))
        serve_static(c, path);
}

std::optional<std::string> web_read_file(const std::string& path) { return read_regular_file(webroot + path); }

void web_add_close_hook(WebCloseHook hook)
{
    if (hook && close_hook_count < MAX_CLOSE_HOOKS)
        close_hooks[close_hook_count++] = hook;
}

const std::string& web_root() { return webroot; }

std::string web_format(const char* fmt, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return {};
    if (size_t(n) < sizeof small)
        return std::string(small, size_t(n));
    std::string out(size_t(n), '\0');
    va_start(ap, fmt);
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

std::optional<std::string> web_header(std::string_view head, const char* name)
{
    size_t name_len = strlen(name);
    if (size_t pos = header_line(head, name, 0); pos != std::string_view::npos) {
        size_t v = pos + 2 + name_len + 1;
        while (v < head.size() && head[v] == ' ')
            v++;
        size_t end = head.find("\r\n", v);
        if (end == std::string_view::npos)
            end = head.size();
        std::string value(head.substr(v, end - v));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (value.size() > MAX_HEADER_VALUE)
            value.resize(MAX_HEADER_VALUE);
        return value;
    }
    return std::nullopt;
}

std::optional<size_t> web_content_length(std::string_view value, size_t limit)
{
    if (value.empty())
        return std::nullopt;
    size_t n = 0;
    for (char ch : value) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        n = n * 10 + size_t(ch - '0');
        if (n > limit) // checked per digit, so n never overflows
            return std::nullopt;
    }
    return n;
}

void web_reset_for_test(const char* root)
{
    for (int c = 0; c < WEB_SLOTS; c++)
        slot_close(c);
    listener.reset();
    ready = Readiness{};
    webroot = std::string(root ? root : "").substr(0, MAX_WEBROOT);
    cache_clear();
    cache_settle_ns = CACHE_SETTLE_NS;
    rest_handler = nullptr;
    for (int i = 0; i < route_count; i++)
        routes[i] = Route{};
    route_count = 0;
    close_hook_count = 0;
    request_timeout_ms = REQUEST_TIMEOUT_MS;
    slots_refused = 0;
}

int web_adopt_for_test(int fd)
{
    uint8_t peer[16];
    peer_of(fd, peer);
    return slot_take(fd, peer);
}

void web_feed_for_test(int c, const void* bytes, size_t len)
{
    if (!open_slot(c))
        return;
    WebConn& s = slots[c];
    if (!web_buf_grow(s.in, len + 1)) {
        slot_close(c);
        return;
    }
    memcpy(s.in.data + s.in.len, bytes, len);
    s.in.len += len;
    s.in.data[s.in.len] = 0;
    process_input(c);
    if (s.fd >= 0 && s.doomed)
        slot_close(c);
}

void web_close_for_test(int c)
{
    if (open_slot(c))
        slot_close(c);
}

void web_set_request_timeout_for_test(int64_t ms) { request_timeout_ms = ms; }

void web_set_file_settle_for_test(int64_t ns) { cache_settle_ns = ns; }
