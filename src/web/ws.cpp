// WebSocket channels on the slots of the HTTP server: the handshake, frames in both
// directions, the send operations with their backlog rules, REST channel envelopes.
#include "web/ws.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/base64.h"
#include "core/cfg.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "hw/board.h"
#include "rx/rx_keys.h"
#include "web/http.h"
#include "web/sha1.h"

namespace {

// Fixed by RFC 6455: every server appends this same text to the client's key, so changing one
// character makes clients refuse the handshake.
constexpr const char* WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t MAX_MESSAGE = 1048576;  // one frame or one reassembled message
constexpr size_t MAX_FRAME_HEADER = 14;  // 2 + 8 length bytes + 4 mask bytes
// Unconsumed input may hold one whole frame of the largest legal size.
constexpr size_t MAX_UNCONSUMED = MAX_MESSAGE + MAX_FRAME_HEADER;
// Messages without a backlog class (settings, notices) still stop here.
constexpr size_t OUT_CEILING = 4u << 20;
// Limits in queued bytes: 256 KiB for pictures and rate-limited REST messages, 2 MiB for bulk data
// and for sound sent over a page socket, 64 KiB for a socket that carries sound alone. Going over
// one skips a message, except in the unlimited branch of ws_publish, which closes the connection.
constexpr size_t PICTURE_BACKLOG = 262144;
constexpr size_t BULK_BACKLOG = 2097152;
constexpr size_t AUDIO_SOCKET_BACKLOG = 65536;
// Messages per second a REST client may ask for; ws_publish turns them into gaps of 5 ms at 200
// and 10000 ms at 0.1.
constexpr int MAX_API_RATE = 200;
constexpr double MIN_API_RATE = 0.1;

enum Opcode { OP_CONT = 0, OP_TEXT = 1, OP_BINARY = 2, OP_CLOSE = 8, OP_PING = 9, OP_PONG = 10 };
constexpr uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16_t CLOSE_INVALID_DATA = 1007;
constexpr size_t MAX_CONTROL_PAYLOAD = 125;
constexpr uint8_t RSV_BITS = 0x70; // no extension is ever negotiated

// Indexed by WsChannel, so the order must follow that enum. Clients subscribe by these exact
// strings and get them back in each envelope.
constexpr const char* CHANNEL_NAMES[WS_CHANNELS] = {
    "status", "settings", "memories", "notices", "firmware", "system", "spectrum", "scopes/waveform",
    "scopes/vectorscope",
};

constexpr const char* NO_BANK_NOTE =
    "{\"t\":\"note\",\"txt\":\"This firmware has no register bank (old card): orbd leaves the board "
    "alone\",\"bad\":true}";

WsPageHandler page_handler = nullptr;
// Hooks of other modules; a null entry is skipped, so a module that registers nothing costs only
// its own message.
WsGreeter greeters[WS_GREETINGS] = {};
WsSnapshot snapshots[WS_CHANNELS] = {};
uint32_t iface_addr[2] = {};

// A socket that may still be sent to.
WebConn* live(int c)
{
    // A doomed connection is already dropped, and a closing one has had its close frame queued,
    // after which no further frame may follow. The broadcasts and counts go through here, so both
    // kinds vanish from them at once.
    WebConn* s = web_conn(c);
    return s && !s->doomed && !s->closing ? s : nullptr;
}

// Whether a send skips s for its backlog above limit. The transport closes a socket that
// stays skipped for its stall time; a send that goes through ends the count.
bool over_limit(WebConn& s, size_t limit)
{
    // Exactly the limit still passes. over_since_ms keeps the moment of the first skip, so
    // repeated skips do not restart the stall time; one call below the limit clears it. Call this
    // only when a send really depends on the answer.
    if (s.out.backlog() > limit) {
        if (!s.over_since_ms)
            s.over_since_ms = now_ms();
        return true;
    }
    s.over_since_ms = 0;
    return false;
}

// Frame header as the daemon sends it (RFC 6455 section 5.2), never masked:
// | offset | size | content                                                    |
// | 0      | 1    | 0x80 (FIN, no fragmentation) | opcode                      |
// | 1      | 1    | payload length < 126; 126: u16 follows; 127: u64 follows   |
// | 2      | 0/2/8| extended payload length, big-endian                        |
size_t frame_header(uint8_t out[10], int opcode, size_t len)
{
    // A text frame starts with 0x81, a binary one with 0x82.
    out[0] = uint8_t(0x80 | opcode);
    if (len < 126) {
        out[1] = uint8_t(len);
        return 2;
    }
    // A length of 300 (0x012C) goes out as 126, 0x01, 0x2C.
    if (len < 65536) {
        out[1] = 126;
        out[2] = uint8_t(len >> 8);
        out[3] = uint8_t(len);
        return 4;
    }
    // A length of 65536 goes out as 127 followed by 00 00 00 00 00 01 00 00. The widening to 64
    // bits keeps the shift by 56 defined where size_t has 32 bits.
    out[1] = 127;
    for (int i = 0; i < 8; i++)
        out[2 + i] = uint8_t(uint64_t(len) >> (56 - 8 * i));
    return 10;
}

// Queues one whole frame, or drops the connection when it cannot take it: a client
// must never be left with half a frame.
bool queue_frame(int c, int opcode, std::span<const WsPiece> pieces)
{
    WebConn* s = web_conn(c);
    if (!s || s->doomed)
        return false;
    // The header carries the length of the whole payload, so the pieces are summed before anything
    // is queued.
    size_t total = 0;
    for (const WsPiece& p : pieces)
        total += p.len;
    uint8_t head[10];
    size_t head_len = frame_header(head, opcode, total);
    // Room for header and payload together is claimed before the first byte is queued, so a
    // shortage shows up while the stream still ends on a frame boundary. The ceiling counts what
    // is already waiting: with 4 MiB queued, even a two-byte frame closes the connection.
    if (s->out.backlog() + head_len + total > OUT_CEILING || web_reserve(c, head_len + total) != 0) {
        log_warn("web: verbinding %d gesloten: uitvoer van %zu bytes past niet", c, s->out.backlog() + total);
        web_drop(c);
        return false;
    }
    web_queue(c, head, head_len);
    for (const WsPiece& p : pieces)
        web_queue(c, p.data, p.len);
    return true;
}

// Returns false when the slot is gone or was dropped by this very call, so callers must not count
// on the connection afterwards.
bool queue_bytes(int c, int opcode, const void* data, size_t len)
{
    WsPiece piece{data, len};
    return queue_frame(c, opcode, {&piece, 1});
}

// text itself when it is valid UTF-8, else a repaired copy in scratch.
const std::string& valid_text(const std::string& text, std::string& scratch)
{
    // Browsers and other clients close a connection on a text frame with invalid UTF-8, so
    // outgoing text is checked here. The result may refer to scratch, which has to outlive its
    // use.
    if (utf8_valid(text.data(), text.size()))
        return text;
    scratch = utf8_repair(text.data(), text.size());
    return scratch;
}

// seq counts per connection and over all its channels together, and rises only when an envelope is
// built, so a skipped message leaves no gap in the numbers. data is pasted in as it is and must
// already be JSON. The longest channel name with the widest numbers stays well under the 128 bytes
// of prefix.
std::string envelope(WebConn& s, int channel, const std::string& data)
{
    char prefix[128];
    int n = snprintf(prefix, sizeof prefix, "{\"channel\":\"%s\",\"seq\":%u,\"tMs\":%lld,\"data\":",
                     CHANNEL_NAMES[channel], ++s.seq, (long long)now_ms());
    std::string out(prefix, size_t(n));
    out += data;
    out += '}';
    return out;
}

// Queues a close frame with the code in big-endian order (1002 becomes 0x03 0xEA) and marks the
// connection closing, which stops both input and later sends. The slot is looked up again because
// queueing may have dropped it.
void fail(int c, uint16_t code)
{
    uint8_t payload[2] = {uint8_t(code >> 8), uint8_t(code)};
    queue_bytes(c, OP_CLOSE, payload, 2);
    if (WebConn* s = web_conn(c))
        s->closing = 1;
}

// A client that does not mask is not read any further: the close frame goes out as far
// as the socket takes it now, and the connection closes at once.
void fail_at_once(int c, uint16_t code)
{
    uint8_t payload[2] = {uint8_t(code >> 8), uint8_t(code)};
    if (queue_bytes(c, OP_CLOSE, payload, 2))
        web_drop_after_write(c);
    else
        web_drop(c);
}

// Status codes a peer may send (RFC 6455 section 7.4 and the IANA registry): 1004-1006
// and 1015 are reserved and never sent, 1016-2999 are unassigned.
bool close_code_valid(unsigned code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A frame header a server must refuse before the payload is read: reserved bits or
// opcodes, or a control frame that is fragmented or longer than 125 bytes.
bool header_acceptable(bool fin, uint8_t byte0, int opcode, uint64_t len)
{
    if (byte0 & RSV_BITS)
        return false;
    // Opcodes 3 to 7 and 11 to 15 are reserved.
    if ((opcode > OP_BINARY && opcode < OP_CLOSE) || opcode > OP_PONG)
        return false;
    // len is still the raw 7-bit field here. The markers 126 and 127 exceed 125 too, so a control
    // frame with an extended length is refused without reading that length.
    if (opcode >= OP_CLOSE && (!fin || len > MAX_CONTROL_PAYLOAD))
        return false;
    return true;
}

// Handles {"op":"subscribe","channels":[...],"maxRate":n} from a REST socket; anything else is
// ignored without an answer. The list replaces the earlier subscription, so an empty list ends
// them all, and unknown names are passed over.
void subscribe(int c, const char* text, size_t len)
{
    JsonPtr msg(cJSON_ParseWithLength(text, len));
    const cJSON* op = cJSON_GetObjectItemCaseSensitive(msg.get(), "op");
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(msg.get(), "channels");
    if (!cJSON_IsString(op) || strcmp(op->valuestring, "subscribe") != 0 || !cJSON_IsArray(list))
        return;
    uint32_t mask = 0;
    const cJSON* item;
    cJSON_ArrayForEach(item, list)
    {
        if (!cJSON_IsString(item))
            continue;
        for (int ch = 0; ch < WS_CHANNELS; ch++)
            if (strcmp(item->valuestring, CHANNEL_NAMES[ch]) == 0)
                mask |= 1u << ch;
    }
    const cJSON* max_rate = cJSON_GetObjectItemCaseSensitive(msg.get(), "maxRate");
    // Without a numeric maxRate the stored setting applies. The result is never zero or NaN, which
    // the division in ws_publish relies on.
    double rate = cJSON_IsNumber(max_rate) ? max_rate->valuedouble : cfg_num(KEY_RATE);
    if (!(rate >= MIN_API_RATE)) // NaN too
        rate = MIN_API_RATE;
    if (rate > MAX_API_RATE)
        rate = MAX_API_RATE;
    WebConn* s = web_conn(c);
    // Snapshots go out for newly added channels only: going from status and settings (binary 011)
    // to settings and memories (110) leaves 100, so just memories is sent.
    uint32_t added = mask & ~s->channels;
    s->channels = mask;
    s->max_rate = rate;
    // Zero makes both timers due, so the first rate-limited message after a subscribe is not held
    // back by the old rate.
    s->next_status_ms = 0;
    s->next_channel_ms = 0;
    for (int ch : {WS_CH_SETTINGS, WS_CH_MEMORIES, WS_CH_FIRMWARE, WS_CH_SYSTEM}) {
        if (!(added & (1u << ch)) || !snapshots[ch])
            continue;
        // A builder may return nothing, and then no message goes out. ws_send_channel looks the
        // slot up itself on each round, since an earlier snapshot can have closed the connection.
        if (std::optional<std::string> data = snapshots[ch]())
            ws_send_channel(c, ch, *data);
    }
}

// Web page text messages go to the action dispatcher once it is connected.
void ws_page_message(int c, const char* text, size_t len)
{
    if (page_handler)
        page_handler(c, text, len);
}

// A whole text message; text[len] is NUL.
void deliver(int c, const char* text, size_t len)
{
    // Sockets of the other kinds, such as sound sockets, may send text, but it is discarded here.
    WebConn* s = web_conn(c);
    if (s->kind == WEB_PAGE)
        ws_page_message(c, text, len);
    else if (s->kind == WEB_API)
        subscribe(c, text, len);
}

// Collects fragments of a text message up to 1 MiB in total. One byte more than the data is asked
// for, so the NUL that deliver promises fits. On false the callers drop the connection.
bool frag_append(WebConn& s, const uint8_t* data, size_t len)
{
    if (s.frag.len + len > MAX_MESSAGE || !web_buf_grow(s.frag, len + 1))
        return false;
    memcpy(s.frag.data + s.frag.len, data, len);
    s.frag.len += len;
    s.frag.data[s.frag.len] = 0;
    return true;
}

// One complete client frame, payload unmasked and followed by a writable byte.
void handle_frame(int c, bool fin, int opcode, uint8_t* payload, size_t len)
{
    WebConn& s = *web_conn(c);
    switch (opcode) {
    case OP_CLOSE:
        // An empty close payload is legal; a single byte is not, because a code takes two. 0x03
        // 0xE8 gives 1000, a normal close.
        if (len == 1 || (len >= 2 && !close_code_valid(unsigned(payload[0]) << 8 | payload[1]))) {
            fail(c, CLOSE_PROTOCOL_ERROR);
            return;
        }
        if (len > 2 && !utf8_valid(reinterpret_cast<const char*>(payload) + 2, len - 2)) {
            fail(c, CLOSE_INVALID_DATA);
            return;
        }
        // The reply echoes the peer's code without its reason text. closing is set after queueing,
        // and from then on live() hides the connection.
        queue_bytes(c, OP_CLOSE, payload, len >= 2 ? 2 : 0);
        s.closing = 1;
        return;
    case OP_PING:
        // The pong must carry the ping's payload unchanged. Pings may come between the fragments
        // of a message, so the fragment state is left alone.
        queue_bytes(c, OP_PONG, payload, len);
        return;
    case OP_CONT:
        // frag_opcode is 0 when no fragmented message is open; it can serve as that mark because 0
        // is the continuation opcode, which never starts a message.
        if (s.frag_opcode == 0) {
            fail(c, CLOSE_PROTOCOL_ERROR); // continuation without a start
            return;
        }
        // Fragments of a binary message are not stored, but the open message is still tracked so
        // that the order of frames stays checked.
        if (s.frag_opcode == OP_TEXT && !frag_append(s, payload, len)) {
            web_drop(c);
            return;
        }
        if (fin) {
            bool text = s.frag_opcode == OP_TEXT;
            // Closed before delivery, so the next frame finds no open message whatever the handler
            // does.
            s.frag_opcode = 0;
            // Checked whole: a character may be split between fragments.
            if (text && !utf8_valid(reinterpret_cast<const char*>(s.frag.data), s.frag.len)) {
                fail(c, CLOSE_INVALID_DATA);
                return;
            }
            if (text)
                deliver(c, reinterpret_cast<const char*>(s.frag.data), s.frag.len);
            // The handler may have dropped the connection, so the slot is looked up again. Only
            // the length is reset; the buffer stays for the next message.
            if (WebConn* again = web_conn(c))
                again->frag.len = 0;
        }
        return;
    case OP_TEXT:
    case OP_BINARY:
        if (s.frag_opcode != 0) {
            fail(c, CLOSE_PROTOCOL_ERROR); // new message inside an open one
            return;
        }
        if (!fin) {
            s.frag_opcode = opcode;
            s.frag.len = 0;
            if (opcode == OP_TEXT && !frag_append(s, payload, len))
                web_drop(c);
            return;
        }
        if (opcode == OP_TEXT && !utf8_valid(reinterpret_cast<const char*>(payload), len)) {
            fail(c, CLOSE_INVALID_DATA);
            return;
        }
        if (opcode == OP_TEXT) {
            // The byte after the payload may be the first of the next frame in the same input
            // buffer. It is borrowed for the NUL and put back, or that frame would be read with a
            // broken header.
            uint8_t saved = payload[len];
            payload[len] = 0;
            deliver(c, reinterpret_cast<const char*>(payload), len);
            payload[len] = saved;
        }
        return;
    default: // pong; reserved opcodes were refused with the header
        return;
    }
}

} // namespace

const char* ws_channel_name(int channel)
{
    return channel >= 0 && channel < WS_CHANNELS ? CHANNEL_NAMES[channel] : nullptr;
}

void ws_notice(bool bad, const char* text)
{
    // The REST form is built only when somebody subscribes. Both forms go out without a rate
    // limit, so a notice is not skipped for a backlog.
    if (ws_subscribed(WS_CH_NOTICES)) {
        JsonPtr data(cJSON_CreateObject());
        cJSON_AddStringToObject(data.get(), "text", text);
        cJSON_AddBoolToObject(data.get(), "bad", bad);
        ws_publish(WS_CH_NOTICES, json_print(data.get()), false);
    }
    JsonPtr msg(cJSON_CreateObject());
    cJSON_AddStringToObject(msg.get(), "t", "note");
    cJSON_AddStringToObject(msg.get(), "txt", text);
    cJSON_AddBoolToObject(msg.get(), "bad", bad);
    ws_broadcast(json_print(msg.get()), false);
}

std::string ws_accept_value(const std::string& key)
{
    // The 20-byte digest becomes 28 base64 characters.
    std::string joined = key + WS_GUID;
    uint8_t digest[SHA1_DIGEST_BYTES];
    sha1(joined.data(), joined.size(), digest);
    return base64_encode(digest, sizeof digest);
}

void ws_accept(int c, int kind, const std::string& key)
{
    WebConn* s = web_conn(c);
    if (!s)
        return;
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       ws_accept_value(key) + "\r\n\r\n";
    // The response is queued ahead of any frame, because the client reads frames only after the
    // blank line.
    if (web_queue(c, head.data(), head.size()) != 0) {
        web_drop(c);
        return;
    }
    // Small frames leave at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before the first messages: ws_send refuses a socket whose kind is not WEB_PAGE.
    s->kind = kind;
    if (kind == WEB_AUDIO) {
        s->audio = true;
    } else if (kind == WEB_PAGE) {
        cfg_send(c);
        JsonPtr msg(cJSON_CreateObject());
        cJSON_AddStringToObject(msg.get(), "t", "defaults");
        // Added by reference, so freeing the message leaves the defaults tree intact. The
        // const_cast is needed for the cJSON signature only.
        if (const cJSON* defaults = cfg_defaults())
            cJSON_AddItemReferenceToObject(msg.get(), "cfg", const_cast<cJSON*>(defaults));
        ws_send(c, json_print(msg.get()));
        // Each greeter may send enough to get the connection dropped, hence the test before every
        // one.
        for (int g = 0; g < WS_GREETINGS; g++)
            if (greeters[g] && live(c))
                greeters[g](c);
        if (!bank_present())
            ws_send(c, NO_BANK_NOTE);
    }
}

// Client frames (RFC 6455 section 5.2), always masked:
// | offset   | size  | content                                              |
// | 0        | 1     | bit 7 FIN, bits 0-3 opcode                           |
// | 1        | 1     | bit 7 mask (must be set), bits 0-6 length or 126/127 |
// | 2        | 0/2/8 | extended length, big-endian (at most 1 MiB)          |
// | 2/4/10   | 4     | masking key; payload byte i ^= key[i % 4]            |
void ws_process_input(int c)
{
    WebConn* s = web_conn(c);
    if (!s)
        return;
    uint8_t* d = s->in.data;
    size_t n = s->in.len, pos = 0;
    // Takes frames for as long as the connection is open and not on hold; on hold the input stays
    // buffered for a later call. Two bytes are the least that tell the length form.
    while (!s->closing && !s->doomed && !s->hold_until_ms && n - pos >= 2) {
        uint8_t* f = d + pos;
        bool fin = f[0] & 0x80;
        int opcode = f[0] & 0x0F;
        uint64_t len = f[1] & 0x7F;
        size_t head = 2;
        if (!(f[1] & 0x80)) {
            fail_at_once(c, CLOSE_PROTOCOL_ERROR);
            return;
        }
        // Refused on the first two bytes, without waiting for the rest of the frame.
        if (!header_acceptable(fin, f[0], opcode, len)) {
            fail(c, CLOSE_PROTOCOL_ERROR);
            break;
        }
        // In both extended forms an incomplete header just ends the loop; the bytes stay and are
        // parsed again from the frame's start when more has arrived.
        if (len == 126) {
            if (n - pos < 4)
                break;
            len = uint64_t(f[2]) << 8 | f[3];
            head = 4;
        } else if (len == 127) {
            if (n - pos < 10)
                break;
            len = 0;
            for (int i = 0; i < 8; i++)
                len = len << 8 | f[2 + i];
            head = 10;
            // Only the 64-bit form can exceed 1 MiB. Checking before the payload arrives avoids
            // buffering it and keeps the size sum below from overflowing.
            if (len > MAX_MESSAGE) {
                web_drop(c);
                return;
            }
        }
        // Nothing is unmasked until the frame is complete, since a second pass over the same bytes
        // would mask them again. A 5-byte text needs 2 + 4 + 5 = 11 bytes.
        if (n - pos < head + 4 + len)
            break;
        uint8_t* mask = f + head;
        uint8_t* payload = mask + 4;
        for (size_t i = 0; i < len; i++)
            payload[i] ^= mask[i % 4];
        handle_frame(c, fin, opcode, payload, size_t(len));
        if (s->doomed)
            return;
        pos += head + 4 + size_t(len);
    }
    // The unfinished tail moves to the front, so the next call starts on a frame boundary. The
    // buffer must have one byte to spare beyond its data for the NUL.
    memmove(d, d + pos, n - pos);
    s->in.len = n - pos;
    d[s->in.len] = 0;
    // An incomplete legal frame is always shorter than MAX_UNCONSUMED, so the drop below is
    // reached only by input piling up while the connection is on hold.
    if (s->closing)
        s->in.len = 0; // nothing is read after a close
    else if (s->in.len >= MAX_UNCONSUMED)
        web_drop(c);
}

void ws_send(int c, const std::string& text)
{
    WebConn* s = live(c);
    if (!s || s->kind != WEB_PAGE)
        return;
    std::string scratch;
    const std::string& t = valid_text(text, scratch);
    queue_bytes(c, OP_TEXT, t.data(), t.size());
}

void ws_broadcast(const std::string& text, bool limited)
{
    // Repaired once before the loop, so every page gets the same text and the check is not
    // repeated per socket.
    std::string scratch;
    const std::string& t = valid_text(text, scratch);
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        if (!s || s->kind != WEB_PAGE || (limited && over_limit(*s, BULK_BACKLOG)))
            continue;
        queue_bytes(c, OP_TEXT, t.data(), t.size());
    }
}

void ws_broadcast_binary(const void* bytes, size_t len, int mode)
{
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        if (!s || s->kind != WEB_PAGE)
            continue;
        if ((mode == WS_BIN_PICTURE && over_limit(*s, PICTURE_BACKLOG)) ||
            (mode == WS_BIN_BULK && over_limit(*s, BULK_BACKLOG)))
            continue;
        queue_bytes(c, OP_BINARY, bytes, len);
    }
    // The second pass serves REST subscribers of the scopes. Unlimited messages never reach them,
    // and a message shorter than the header has no type byte to read.
    if (mode == WS_BIN_UNLIMITED || len < ORB_HEADER_BYTES)
        return;
    uint8_t type = static_cast<const uint8_t*>(bytes)[3];
    // Everything from ORB_WAVEFORM through ORB_VSYNC_STRETCH counts as waveform, so the numeric
    // order of those types matters. The vectorscope is tested first; other types give 0 and go to
    // pages alone.
    uint32_t bit = type == ORB_VECTORSCOPE                                       ? 1u << WS_CH_VECTORSCOPE
                   : type >= ORB_WAVEFORM && type <= ORB_VSYNC_STRETCH ? 1u << WS_CH_WAVEFORM
                                                                               : 0;
    if (!bit)
        return;
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        if (s && s->kind == WEB_API && (s->channels & bit) && !over_limit(*s, PICTURE_BACKLOG))
            queue_bytes(c, OP_BINARY, bytes, len);
    }
}

void ws_broadcast_parts(std::span<const WsPiece> pieces)
{
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        if (s && s->kind == WEB_PAGE && !over_limit(*s, PICTURE_BACKLOG))
            queue_frame(c, OP_BINARY, pieces);
    }
}

void ws_send_audio(const void* bytes, size_t len)
{
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        if (!s || s->kind == WEB_HTTP || !s->audio)
            continue;
        // The small limit bounds how far a sound-only listener can lag: beyond 64 KiB it loses
        // blocks instead. A page socket shares its queue with pictures and status, so it gets the
        // wider limit.
        size_t limit = s->kind == WEB_AUDIO ? AUDIO_SOCKET_BACKLOG : BULK_BACKLOG;
        if (!over_limit(*s, limit))
            queue_bytes(c, OP_BINARY, bytes, len);
    }
}

void ws_set_audio(int c, bool on)
{
    // Only a page can switch its sound; a sound socket keeps the flag it got in ws_accept.
    WebConn* s = web_conn(c);
    if (s && s->kind == WEB_PAGE)
        s->audio = on;
}

void ws_publish(int channel, const std::string& json, bool rate_limited)
{
    if (channel < 0 || channel >= WS_CHANNELS)
        return;
    std::string scratch;
    const std::string& data = valid_text(json, scratch);
    int64_t now = now_ms();
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        if (!s || s->kind != WEB_API || !(s->channels & (1u << channel)))
            continue;
        if (rate_limited) {
            // Status has a timer of its own, so a busy channel cannot hold it back. All other
            // rate-limited channels share one: after one of them is sent, the next waits out the
            // same gap.
            int64_t& next = channel == WS_CH_STATUS ? s->next_status_ms : s->next_channel_ms;
            if (now < next || over_limit(*s, PICTURE_BACKLOG))
                continue;
            // Counted from now, so missed turns are not made up in a burst; 25 per second gives 40
            // ms and 3 gives 333. A message skipped for backlog does not move the timer, and the
            // next one may go at once.
            next = now + int64_t(1000.0 / s->max_rate);
        } else if (s->out.backlog() > BULK_BACKLOG) {
            // A message without a rate limit is not silently skipped: the client could not tell
            // from seq that it missed one. Closing makes the loss visible.
            log_warn("web: API-verbinding %d gesloten: achterstand van %zu bytes", c, s->out.backlog());
            web_drop(c);
            continue;
        }
        // Built per connection, because each has its own seq.
        std::string env = envelope(*s, channel, data);
        queue_bytes(c, OP_TEXT, env.data(), env.size());
    }
}

// Checks neither the subscription nor the timers; subscribe calls it for channels just added.
void ws_send_channel(int c, int channel, const std::string& json)
{
    WebConn* s = live(c);
    if (!s || s->kind != WEB_API || channel < 0 || channel >= WS_CHANNELS)
        return;
    std::string scratch;
    std::string env = envelope(*s, channel, valid_text(json, scratch));
    queue_bytes(c, OP_TEXT, env.data(), env.size());
}

void cfg_send(std::optional<int> c)
{
    // The key is blanked in a private copy, so the stored settings keep it.
    JsonPtr doc = cfg_copy();
    if (!doc)
        return;
    const cJSON* key = cJSON_GetObjectItemCaseSensitive(doc.get(), "api_key");
    // Read before the replacement below, which frees the item key points to.
    bool key_set = cJSON_IsString(key) && key->valuestring[0] != '\0';
    if (key)
        cJSON_ReplaceItemInObjectCaseSensitive(doc.get(), "api_key", cJSON_CreateString(""));
    else
        cJSON_AddStringToObject(doc.get(), "api_key", "");
    // Any item already named api_key_set is removed first, so the object holds that name once.
    cJSON_DeleteItemFromObjectCaseSensitive(doc.get(), "api_key_set");
    cJSON_AddBoolToObject(doc.get(), "api_key_set", key_set);
    JsonPtr msg(cJSON_CreateObject());
    cJSON_AddStringToObject(msg.get(), "t", "cfg");
    // release() hands the tree to msg, which then frees it; keeping it in doc as well would free
    // it twice.
    cJSON_AddItemToObject(msg.get(), "cfg", doc.release());
    std::string text = json_print(msg.get());
    if (c)
        ws_send(*c, text);
    else
        ws_broadcast(text, false);
}

int ws_page_count()
{
    if (web_slots_in_use() == 0)
        return 0;
    int n = 0;
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        n += s && s->kind == WEB_PAGE;
    }
    return n;
}

int ws_audio_count()
{
    if (web_slots_in_use() == 0)
        return 0;
    int n = 0;
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        // Counts sound sockets and pages with sound switched on, the same choice ws_send_audio
        // makes.
        n += s && s->kind != WEB_HTTP && s->audio;
    }
    return n;
}

bool ws_subscribed(int channel) { return ws_channel_count(1u << channel) > 0; }

int ws_channel_count(uint32_t mask)
{
    if (web_slots_in_use() == 0)
        return 0;
    int n = 0;
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        // A socket counts once, even when several of its channels are in mask.
        n += s && s->kind == WEB_API && (s->channels & mask);
    }
    return n;
}

bool ws_status_due()
{
    if (web_slots_in_use() == 0)
        return false;
    int64_t now = now_ms();
    for (int c = 0; c < WEB_SLOTS; c++) {
        WebConn* s = live(c);
        // Only looks; ws_publish moves the time on. Backlog is not considered, so a due subscriber
        // may still be skipped.
        if (s && s->kind == WEB_API && (s->channels & (1u << WS_CH_STATUS)) && now >= s->next_status_ms)
            return true;
    }
    return false;
}

void ws_set_iface_addr(int iface, uint32_t addr_v4)
{
    if (iface == 0 || iface == 1)
        iface_addr[iface] = addr_v4;
}

int ws_iface_of_socket(int fd)
{
    uint32_t local = web_local_ipv4(fd);
    // 0 means no address on either side. Without the test, an unknown local address would match an
    // interface that has none.
    for (int i = 0; i < 2; i++)
        if (local != 0 && local == iface_addr[i])
            return i;
    return -1;
}

void ws_iface_counts(int iface, int* pages, int* audio)
{
    // Both results are written even for an unknown interface or one without an address, as zeros;
    // either pointer may be null. A page with sound on counts in both.
    int p = 0, a = 0;
    if ((iface == 0 || iface == 1) && iface_addr[iface] != 0) {
        for (int c = 0; c < WEB_SLOTS; c++) {
            WebConn* s = live(c);
            if (!s || s->kind == WEB_HTTP || s->local_v4 != iface_addr[iface])
                continue;
            p += s->kind == WEB_PAGE;
            a += s->audio;
        }
    }
    if (pages)
        *pages = p;
    if (audio)
        *audio = a;
}

// A null handler unplugs the module, and text from pages is then ignored.
void ws_set_page_handler(WsPageHandler handler) { page_handler = handler; }

void ws_set_greeter(int which, WsGreeter greeter)
{
    if (which >= 0 && which < WS_GREETINGS)
        greeters[which] = greeter;
}

void ws_set_snapshot(int channel, WsSnapshot build)
{
    // subscribe asks only the builders for settings, memories, firmware and system; null removes
    // one.
    if (channel >= 0 && channel < WS_CHANNELS)
        snapshots[channel] = build;
}

void ws_reset_for_test()
{
    page_handler = nullptr;
    for (auto& g : greeters)
        g = nullptr;
    for (auto& s : snapshots)
        s = nullptr;
    iface_addr[0] = iface_addr[1] = 0;
}
