// The controller serial protocol: the box's port, the framed records through the 128 KiB
// output ring, the box's JSON lines and the records sent on the box's requests.
#include "controller/link.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controller/ctrl_firmware.h"
#include "controller/ctrl_picture.h"
#include "controller/serial.h"
#include "core/cfg.h"
#include "core/core_keys.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/utf8.h"
#include "core/version.h"

namespace {

// Works in passes: ctrl_step opens the port when needed, reads what came in, cuts it into lines,
// acts on each JSON message and then queues and flushes the records that are due. Requests from
// the box mostly leave a time or a subscription behind, and later passes compare these with their
// own time to decide what to send. Outgoing bytes enter the ring through ring_put and leave it
// through ctrl_flush, which closes the port when a write fails. L and the ring have no lock and
// must stay on the thread that runs ctrl_step; the atomics carry what other threads ask for.
constexpr const char* DEFAULT_DEVICE = "/dev/ttyPS1";
constexpr int64_t OPEN_RETRY_MS = 10000;
constexpr unsigned FAST_BAUD = 5000000;
// A power of two, so a free-running 64-bit counter taken modulo this size stays in step even where
// the counter wraps.
constexpr size_t RING_SIZE = 131072;
constexpr size_t INPUT_MAX = 1023;          // input bytes per line
// Counts the four framing bytes too, so the text of a record may be 795 bytes at most.
constexpr size_t RECORD_MAX = 799;         // framed output line
// Compared with "less than": a box whose last hello is exactly 5000 ms old counts as gone.
constexpr int64_t ALIVE_MS = 5000;
constexpr int64_t PICTURE_VALID_MS = 3000;
constexpr int64_t P_PERIOD_MS = 20;
constexpr int64_t K_PERIOD_MS = 1000;
constexpr int64_t K_SEARCH_PERIOD_MS = 200;
// The box must repeat its "sub" within this time. After that the slot keeps its keys but sends
// nothing until it is renewed.
constexpr int64_t SUB_LIFETIME_MS = 5000;
constexpr int SUB_SLOTS = 4;
constexpr size_t SUB_KEYS_MAX = 599;
constexpr size_t VERSION_MAX = 15;
constexpr size_t VERB_LOGGED_MAX = 40;
constexpr size_t KEY_MAX = 63;
constexpr size_t COMPONENT_MAX = 47;
constexpr size_t VALUE_MAX = 95;
// With framing, a record of this size is 604 bytes, which stays below RECORD_MAX.
constexpr size_t K_SPLIT = 600;
// Split at the spaces by k_records; k_key picks the source of each value.
constexpr const char* STANDARD_KEYS = "frf cfg.mem_act mn rssi cfg.ms msl sn zoek heet t_zynq cfg.snd src nc.lock rtsp";

// One slot of keys the box wants repeatedly. It sends while keys is filled, the last renewal is
// younger than SUB_LIFETIME_MS and next_ms has been reached; assigning {} frees it.
struct Subscription {
    std::string keys; // empty: unused
    int64_t period_ms = 200;
    // 0 makes the slot due on the first pass that looks at it.
    int64_t next_ms = 0;
    int64_t renewed_ms = 0;
};

// The link's state between passes. Closing the port resets fd alone; version, subscriptions and
// times stay for the next opening.
struct Link {
    int fd = -1;
    // 0 lets the very first step try the device.
    int64_t next_open_ms = 0;
    // One byte longer than the longest line, for the zero split puts behind it.
    char line[INPUT_MAX + 1] = {};
    size_t line_len = 0;
    bool discarding = false; // an over-long line is dropped up to its line feed
    std::string version;
    bool have_version = false;
    int64_t last_hello_ms = 0;
    Subscription subs[SUB_SLOTS];
    int64_t p_next_ms = 0, k_next_ms = 0, web_next_ms = 0;
    // The last status text built for the web pages, so that an unchanged one is not sent again.
    std::string last_web;
    int64_t now = 0; // the running pass's time
};

Link L;
CtrlSinks sinks;
uint8_t ring[RING_SIZE];
// Free-running counters: their difference is the number of waiting bytes, from 0 up to RING_SIZE,
// and modulo RING_SIZE they give the place in the ring. Equal counters mean empty, so a full ring
// needs no spare byte to be told apart.
uint64_t ring_wr = 0, ring_rd = 0;
// Read by the capture and spectrum threads through the `_wanted` questions.
std::atomic<int> port_fd{-1};
// Set when a read ends in anything but EAGAIN; ctrl_wake_fd then hides the descriptor from the
// main loop's poll, while ctrl_step goes on reading it.
std::atomic<bool> port_hung{false};
// The pass time of the box's last request, 0 for none or withdrawn.
std::atomic<int64_t> pic_ms{0}, spec_ms{0};
std::atomic<int> pic_src{0};
std::atomic<int64_t> hello_ms{0};
std::atomic<int64_t> pass_now{0}; // the last pass's time, for the questions of other threads
// Makes the next web_status ignore both its waiting time and the comparison with the last text.
bool web_now = false;

void ring_reset() { ring_wr = ring_rd = 0; }

// Also works with no port open. The next opening waits for the time the last open_port set; if
// that has passed, the next step tries at once.
void port_close()
{
    if (L.fd >= 0)
        close(L.fd);
    L.fd = -1;
    port_fd.store(-1);
    // Waiting bytes may start in the middle of a record, so they must not reach the next port that
    // opens.
    ring_reset();
    ctrl_picture_transfer_reset();
}

// Takes the whole block or nothing, so a record is not cut by a full ring. With 131000 bytes
// waiting, 72 are free and a block of 100 gives -1.
int ring_put(const void* bytes, size_t len)
{
    if (L.fd < 0 || RING_SIZE - size_t(ring_wr - ring_rd) < len)
        return -1;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // Runs twice at most: a block crossing the end is split there. At position 131070, five bytes
    // go as two at the end and three at the start.
    for (size_t done = 0; done < len;) {
        size_t at = size_t(ring_wr % RING_SIZE);
        size_t n = std::min(len - done, RING_SIZE - at);
        memcpy(ring + at, b + done, n);
        done += n;
        ring_wr += n;
    }
    return 0;
}

// Text from the box made fit for logs, notices and web frames: valid UTF-8, every control
// character (C0, DEL and C1, which a terminal showing the log would obey) as a space, cut
// to max bytes.
std::string box_text(const char* s, size_t max)
{
    // Repaired before the loop, because the test for a C1 character reads the byte after 0xC2 and
    // relies on one being there.
    std::string repaired = utf8_repair(s, strlen(s));
    std::string t;
    for (size_t i = 0; i < repaired.size(); i++) {
        auto c = static_cast<unsigned char>(repaired[i]);
        // Repaired text has a continuation byte after 0xC2; below 0xA0 it is U+0080..U+009F.
        bool c1 = c == 0xC2 && static_cast<unsigned char>(repaired[i + 1]) < 0xA0;
        if (c < 0x20 || c == 0x7f || c1) {
            t += ' ';
            // Skips the second byte of a C1 character, so that the pair C2 85 gives one space and
            // no stray continuation byte.
            i += c1;
        } else {
            t += char(c);
        }
    }
    t.resize(utf8_cut(t.data(), t.size(), max));
    return t;
}

// A value placed inside a record: the framing's "*", CR, tab and LF become spaces.
std::string clean(std::string v, size_t max)
{
    // One byte for one byte, so the length stays. Bytes of multi-byte UTF-8 characters are 0x80 or
    // higher and match none of these.
    for (char& ch : v)
        if (ch == '*' || ch == '\r' || ch == '\t' || ch == '\n')
            ch = ' ';
    if (v.size() > max)
        v.resize(utf8_cut(v.data(), v.size(), max));
    return v;
}

// Decides in ctrl_step between the P and standard K records, sent while this holds, and the
// subscriptions, sent otherwise. The test for 0 matters while the clock is still below 3000, when
// "no request" would look like a recent one.
bool picture_valid(int64_t now)
{
    int64_t t = pic_ms.load();
    return t != 0 && now - t < PICTURE_VALID_MS;
}

// A "v" asking for something: true or a non-zero number.
bool asks(const cJSON* v) { return cJSON_IsTrue(v) || (cJSON_IsNumber(v) && v->valuedouble != 0); }

// Without the sink or an address this is empty, and the record then holds "ip=" with nothing
// behind it, not "-".
std::string eth0_ipv4()
{
    if (!sinks.interface_ipv4)
        return "";
    return sinks.interface_ipv4("eth0").value_or("");
}

// ---- K record ------------------------------------------------------------------------
//
//   K \t key=value \t key=value ...          one record at most 600 bytes before framing
//
// key: as asked, or "key.n", "key.<i>", "key.<member>" for arrays and objects;
// value: "-" missing/null/infinite, "1"/"0" booleans, "%.10g" numbers, text (cleaned,
// at most 95 bytes).
struct KRecord {
    std::string rec = "K";
    bool has_pair = false;

    // Adds one pair, first sending the record so far if the pair no longer fits. The tab and "="
    // take two of the three extra bytes, so a record of 500 bytes takes a key of 10 with a value
    // of 87 and ends at 599; a value of 88 starts a new record.
    void pair(const std::string& key, const std::string& value)
    {
        std::string k = clean(key, 4 * K_SPLIT);
        std::string v = clean(value, VALUE_MAX);
        if (rec.size() + k.size() + v.size() + 3 > K_SPLIT) {
            finish();
        }
        rec += '\t';
        rec += k;
        rec += '=';
        rec += v;
        has_pair = true;
    }
    // Sends what has been gathered and starts afresh. Without a pair nothing goes out, so an empty
    // key list gives no bare "K".
    void finish()
    {
        if (has_pair)
            ctrl_send_line(rec);
        rec = "K";
        has_pair = false;
    }
    // Goes down into arrays and objects and makes one pair for each plain value. An array [5,6]
    // under "a" gives a.n=2, a.0=5 and a.1=6; an empty array still gives a.n=0, an empty object
    // gives no pair at all.
    void value(const std::string& key, const cJSON* j)
    {
        if (!j || cJSON_IsNull(j)) {
            pair(key, "-");
        } else if (cJSON_IsBool(j)) {
            pair(key, cJSON_IsTrue(j) ? "1" : "0");
        } else if (cJSON_IsNumber(j)) {
            char num[32];
            // Ten significant digits: 101.5 stays "101.5", while 1234567890123 becomes
            // "1.23456789e+12".
            if (std::isfinite(j->valuedouble))
                snprintf(num, sizeof num, "%.10g", j->valuedouble);
            else
                snprintf(num, sizeof num, "-");
            pair(key, num);
        } else if (cJSON_IsString(j)) {
            pair(key, j->valuestring);
        } else if (cJSON_IsArray(j)) {
            pair(key + ".n", std::to_string(cJSON_GetArraySize(j)));
            int i = 0;
            // Follows the child list itself, since cJSON_GetArrayItem would start from the head
            // for every index.
            for (const cJSON* e = j->child; e; e = e->next, i++)
                value(key + "." + std::to_string(i), e);
        } else if (cJSON_IsObject(j)) {
            for (const cJSON* m = j->child; m; m = m->next)
                value(key + "." + (m->string ? m->string : ""), m);
        } else {
            pair(key, "-");
        }
    }
};

// The value at a "."-separated path below root; a final "n" on an array is its size,
// held in scratch.
const cJSON* walk(const cJSON* root, const std::string& path, JsonPtr& scratch)
{
    const cJSON* at = root;
    size_t pos = 0;
    // The "<=" lets an empty last component be looked up too. For "a.b" pos goes 0, 2, 4, and 4 is
    // past the length of 3, which ends the loop.
    while (at && pos <= path.size()) {
        size_t dot = path.find('.', pos);
        bool last = dot == std::string::npos;
        std::string comp = path.substr(pos, last ? std::string::npos : dot - pos).substr(0, COMPONENT_MAX);
        pos = last ? path.size() + 1 : dot + 1;
        if (cJSON_IsObject(at)) {
            at = cJSON_GetObjectItemCaseSensitive(at, comp.c_str());
        } else if (cJSON_IsArray(at)) {
            // Only as the last component: "n.x" on an array fails the digit test below. The number
            // belongs to scratch, which must outlive the returned pointer.
            if (comp == "n" && last) {
                scratch.reset(cJSON_CreateNumber(cJSON_GetArraySize(at)));
                return scratch.get();
            }
            // Nine digits at most keep atoi within an int.
            if (comp.empty() || comp.size() > 9 || comp.find_first_not_of("0123456789") != std::string::npos)
                return nullptr;
            // An index past the end gives null, which ends the loop and shows as "-" in the
            // record.
            at = cJSON_GetArrayItem(at, atoi(comp.c_str()));
        } else {
            return nullptr;
        }
    }
    return at;
}

// Adds the pairs of one asked key. The fixed words come first, so a status member called "ip" or
// "fw" cannot be reached under that name. A null status gives "-" for keys that live in the
// status.
void k_key(KRecord& k, const std::string& key, const cJSON* status)
{
    if (key == "fw") {
        k.pair(key, FIRMWARE_VERSION);
    } else if (key == "ip") {
        k.pair(key, eth0_ipv4());
    } else if (key == "rtsp") {
        k.pair(key, std::to_string(sinks.rtsp_video_sessions ? sinks.rtsp_video_sessions() : 0));
    } else if (key == "mn") {
        // The setting counts from 1 and the list from 0, so 3 reads item 2. A setting outside 1 to
        // 31, or an entry without a text name, gives an empty value.
        double act = cfg_num(KEY_MEM_ACT);
        std::string name;
        if (std::isfinite(act) && act >= 1 && act <= 31) {
            const cJSON* m = cJSON_GetArrayItem(mem_doc(), int(act) - 1);
            const cJSON* n = cJSON_GetObjectItemCaseSensitive(m, "naam");
            if (cJSON_IsString(n))
                name = n->valuestring;
        }
        k.pair(key, name);
    } else if (key.rfind("cfg.", 0) == 0) {
        std::string path = key.substr(4);
        // The name tested against the API key is the very string looked up below, and
        // "cfg.api_key.x" is caught as well.
        std::string first = path.substr(0, path.find('.')).substr(0, COMPONENT_MAX);
        // The key never goes down the line.
        if (first == "api_key") {
            k.pair(key, "-");
            return;
        }
        // A copy of the setting; v points into it or into scratch, so both must live until the
        // pairs are made.
        JsonPtr setting = cfg_get_json(first.c_str());
        JsonPtr scratch;
        size_t dot = path.find('.');
        const cJSON* v = dot == std::string::npos ? setting.get() : walk(setting.get(), path.substr(dot + 1), scratch);
        k.value(key, v);
    } else {
        JsonPtr scratch;
        k.value(key, status ? walk(status, key, scratch) : nullptr);
    }
}

// Cuts the list at its spaces and gathers all keys in one KRecord, so that several pairs share a
// line; the closing finish sends the last, partly filled one.
void k_records(const char* keys, const cJSON* status)
{
    KRecord k;
    const char* p = keys;
    while (*p) {
        while (*p == ' ')
            p++;
        const char* start = p;
        while (*p && *p != ' ')
            p++;
        // False after trailing spaces, where no key follows.
        if (p > start)
            k_key(k, std::string(start, std::min(size_t(p - start), KEY_MAX)), status);
    }
    k.finish();
}

// ---- messages from the box -------------------------------------------------------------

void on_mems()
{
    const cJSON* doc = mem_doc();
    int i = 0;
    for (const cJSON* m = doc ? doc->child : nullptr; m; m = m->next) {
        // Counted before the check, so a skipped entry still uses up its number and M records
        // agree with the places "mn" reads.
        i++;
        if (!cJSON_IsObject(m))
            continue;
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(m, "naam");
        const cJSON* frf = cJSON_GetObjectItemCaseSensitive(m, "frf");
        const cJSON* f = cJSON_GetObjectItemCaseSensitive(m, "f");
        // "frf" goes before "f"; without a number in either the frequency is 0.
        double mhz = cJSON_IsNumber(frf) ? frf->valuedouble : cJSON_IsNumber(f) ? f->valuedouble : 0;
        char text[96];
        snprintf(text, sizeof text, "M\t%d\t%s\t%.3f", i, clean(cJSON_IsString(n) ? n->valuestring : "", 15).c_str(),
                 std::isfinite(mhz) ? mhz : 0.0);
        ctrl_send_line(text);
    }
    // Sent for an empty list too, so the box can tell that the list is complete.
    ctrl_send_line("M\tend");
}

// Without a numeric "g", or with -1, all slots are freed; 0 to 3 picks one slot, which an empty or
// missing "k" frees. Anything else sets or renews that slot.
void on_sub(const cJSON* msg, int64_t now)
{
    const cJSON* g = cJSON_GetObjectItemCaseSensitive(msg, "g");
    if (!cJSON_IsNumber(g) || g->valuedouble == -1) {
        for (Subscription& s : L.subs)
            s = {};
        return;
    }
    double slot = g->valuedouble;
    // Exact comparisons refuse 1.5 and NaN before the value is turned into an index.
    if (!(slot == 0 || slot == 1 || slot == 2 || slot == 3))
        return;
    Subscription& s = L.subs[int(slot)];
    const cJSON* k = cJSON_GetObjectItemCaseSensitive(msg, "k");
    if (!cJSON_IsString(k) || !*k->valuestring) {
        s = {};
        return;
    }
    std::string keys = std::string(k->valuestring).substr(0, SUB_KEYS_MAX);
    const cJSON* ms = cJSON_GetObjectItemCaseSensitive(msg, "ms");
    // NaN must go here: std::clamp would pass it on, and its conversion to an integer is
    // undefined.
    double period = cJSON_IsNumber(ms) && !std::isnan(ms->valuedouble) ? ms->valuedouble : 200;
    // A request of 5 ms becomes 20, one of 60000 becomes 10000.
    period = std::clamp(period, 20.0, 10000.0);
    // A renewal with the same keys keeps its rhythm; a changed list is due straight away.
    if (keys != s.keys)
        s.next_ms = 0;
    s.keys = keys;
    s.period_ms = int64_t(period);
    s.renewed_ms = now;
}

// The box holds no API key: with one stored, what a page must unlock first stays closed
// to it, settings and verbs alike.
bool key_stored() { return sinks.key_stored && sinks.key_stored(); }

void on_set(const cJSON* msg)
{
    const cJSON* k = cJSON_GetObjectItemCaseSensitive(msg, "k");
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(msg, "v");
    if (!cJSON_IsString(k) || !v)
        return;
    const SettingDesc* d = cfg_setting(k->valuestring);
    if (d && d->needs_key && key_stored())
        return;
    // What gets stored is the value validation returns, not the one the box sent. A refused value
    // leaves the setting as it was, and cfg_set_json also applies an accepted one.
    if (JsonPtr clean_value = cfg_validate(k->valuestring, v))
        cfg_set_json(k->valuestring, clean_value.get());
}

void on_act(const cJSON* msg)
{
    const cJSON* a = cJSON_GetObjectItemCaseSensitive(msg, "a");
    if (cJSON_IsString(a) && key_stored() && (!sinks.action_needs_key || sinks.action_needs_key(a->valuestring))) {
        log_warn("ctrl: actie %s van het kastje geweigerd, er is een API-sleutel ingesteld",
                 box_text(a->valuestring, VERB_LOGGED_MAX).c_str());
        return;
    }
    if (sinks.action)
        sinks.action(msg);
}

void on_line(const char* text, int64_t now)
{
    // The false allows text behind the JSON value; it is ignored.
    JsonPtr msg(cJSON_ParseWithOpts(text, nullptr, false));
    if (!cJSON_IsObject(msg.get()))
        return;
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(msg.get(), "t");
    if (!cJSON_IsString(t))
        return;
    std::string type = t->valuestring;
    if (type == "set" || type == "act") {
        // Only a box that has said hello may change the receiver.
        if (!ctrl_box_present())
            return;
        if (type == "set")
            on_set(msg.get());
        else
            on_act(msg.get());
        return;
    }
    if (type != "ctrl")
        return;
    const cJSON* a = cJSON_GetObjectItemCaseSensitive(msg.get(), "a");
    if (!cJSON_IsString(a))
        return;
    std::string verb = a->valuestring;
    int fw = ctrl_fw_state();
    // In states 1 to 3 ctrl_step sends no picture, P or K records, so requests for them are
    // ignored. A hello still counts for the box's presence and "ota" still reaches ctrl_fw_answer.
    if (fw >= 1 && fw <= 3 && verb != "hello" && verb != "ota")
        return;
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(msg.get(), "v");
    if (verb == "hello") {
        if (cJSON_IsString(v)) {
            std::string ver = box_text(v->valuestring, VERSION_MAX);
            // A hello comes again and again; the log line is written for the first one and for a
            // changed version.
            if (!L.have_version || ver != L.version) {
                L.version = ver;
                L.have_version = true;
                log_info("ctrl: bedienkastje V%s gevonden", ver.c_str());
            }
        }
        L.last_hello_ms = now;
        hello_ms.store(now);
    } else if (verb == "mems") {
        on_mems();
    } else if (verb == "spec") {
        spec_ms.store(asks(v) ? now : 0);
    } else if (verb == "pic") {
        // Asked before pic_ms is stored; afterwards the new request itself would make the picture
        // valid and the log line would not appear.
        bool anew = !picture_valid(now);
        const cJSON* src = cJSON_GetObjectItemCaseSensitive(msg.get(), "src");
        // Stored before the request time, so a thread that sees the new time also finds the source
        // that came with it.
        pic_src.store(cJSON_IsNumber(src) && (src->valuedouble == 1 || src->valuedouble == 2) ? int(src->valuedouble) : 0);
        pic_ms.store(asks(v) ? now : 0);
        if (anew && asks(v))
            log_info("ctrl: kastje vraagt beeld (320 x 240)");
    } else if (verb == "sub") {
        on_sub(msg.get(), now);
    } else if (verb == "ota") {
        ctrl_fw_answer(msg.get());
    }
}

//   box → daemon: one JSON object per line, LF-ended; CR ignored; at most 1023 bytes,
//   a longer line is dropped up to and including its LF; no checksum.
void split(const uint8_t* bytes, size_t n, int64_t now)
{
    // The partial line and the discarding flag are kept in L, so one line may arrive over several
    // reads.
    for (size_t i = 0; i < n; i++) {
        char b = char(bytes[i]);
        if (L.discarding) {
            if (b == '\n')
                L.discarding = false;
            continue;
        }
        if (b == '\r')
            continue;
        if (b == '\n') {
            L.line[L.line_len] = 0;
            if (L.line_len > 0)
                on_line(L.line, now);
            L.line_len = 0;
            continue;
        }
        // Reached by the 1024th byte of a line; a line of exactly 1023 bytes still passes.
        if (L.line_len >= INPUT_MAX) {
            L.line_len = 0;
            L.discarding = true;
            continue;
        }
        L.line[L.line_len++] = b;
    }
}

// Opens the device and puts ring, picture transfer and input line back to their starting state, so
// nothing of an earlier connection mixes with the new one.
void open_port(int64_t now)
{
    // Set before the attempt, so a failed opening also waits the full ten seconds.
    L.next_open_ms = now + OPEN_RETRY_MS;
    const char* env = getenv("RUZO_CTRL_TTY");
    const char* dev = env && *env ? env : DEFAULT_DEVICE;
    int fd = ctrl_serial_open(dev);
    if (fd < 0)
        return; // missing or not a terminal: quietly again later
    const char* speed = "5 Mbaud";
    // A refused rate is logged and the port stays in use.
    if (int err = ctrl_serial_set_speed(fd, FAST_BAUD); err != 0) {
        log_warn("ctrl: 5 Mbaud lukt niet (%s), blijft 4 Mbaud", strerror(err));
        speed = "4 Mbaud";
    }
    // Drops what came in or was queued before the speed was settled.
    tcflush(fd, TCIOFLUSH);
    ring_reset();
    ctrl_picture_transfer_reset();
    L.fd = fd;
    port_fd.store(fd);
    port_hung.store(false);
    L.line_len = 0;
    L.discarding = false;
    log_info("ctrl: bedienkastje op %s (%s)", dev, speed);
}

// Builds the status at most once a second, or four times a second in states 1 to 3, and sends it
// to the pages when its text has changed or ctrl_web_status_now asked for it.
void web_status(int64_t now)
{
    if (now < L.web_next_ms && !web_now)
        return;
    int fw = ctrl_fw_state();
    L.web_next_ms = now + (fw >= 1 && fw <= 3 ? 250 : 1000);
    bool forced = web_now;
    web_now = false;
    JsonPtr s = ctrl_fw_status();
    if (!s)
        return;
    std::string text = json_print(s.get());
    if ((text != L.last_web || forced) && sinks.broadcast)
        sinks.broadcast(text);
    L.last_web = text;
}

// Sends the four values in tenths, rounded: 3.27 goes as 33 and -12.34 as -123. A missing or
// infinite value goes as -999, which is also the lowest sent; without "vu" there is no record.
void p_record(const cJSON* status)
{
    const cJSON* vu = cJSON_GetObjectItemCaseSensitive(status, "vu");
    if (!vu)
        return;
    int v[4];
    const char* names[4] = {"nl", "nr", "fl", "fr"};
    for (int i = 0; i < 4; i++) {
        const cJSON* x = cJSON_GetObjectItemCaseSensitive(vu, names[i]);
        double d = cJSON_IsNumber(x) ? x->valuedouble : NAN;
        // The clamp comes before the conversion and keeps the number within an int.
        v[i] = std::isfinite(d) ? int(std::clamp(std::round(d * 10), -999.0, 1e9)) : -999;
    }
    char text[64];
    snprintf(text, sizeof text, "P\t%d\t%d\t%d\t%d", v[0], v[1], v[2], v[3]);
    ctrl_send_line(text);
}

} // namespace

// Copied, so the caller's structure need not outlive the call.
void ctrl_set_sinks(const CtrlSinks& s) { sinks = s; }
const CtrlSinks& ctrl_sinks() { return sinks; }

// One pass in a fixed order: open, read, answer, then the status for the web, the update or the
// picture, and last the timed records. The port is tested again after steps that may close it.
void ctrl_step(int64_t now)
{
    L.now = now;
    // Before the reading, because "set" and "act" ask ctrl_box_present, which measures the hello's
    // age against this time.
    pass_now.store(now);
    if (L.fd < 0 && now >= L.next_open_ms)
        open_port(now);
    if (L.fd < 0)
        return;
    uint8_t buf[256];
    for (;;) {
        ssize_t n = read(L.fd, buf, sizeof buf);
        // Read errors and end of file are no failures of the port, but a hung-up port
        // would wake the main loop's poll on every pass: it is read only by the steps then.
        if (n <= 0) {
            // errno counts only after a failed read; an n of 0 is end of file and does not set it.
            port_hung.store(n == 0 || errno != EAGAIN);
            break;
        }
        port_hung.store(false);
        split(buf, size_t(n), now);
        if (L.fd < 0)
            return;
    }
    ctrl_flush();
    web_status(now);
    int fw = ctrl_fw_state();
    if (fw >= 1 && fw <= 3) {
        ctrl_fw_step(now);
        ctrl_flush();
        return;
    }
    // State 4 still gets its step, but the picture and the records go on beside it.
    if (fw == 4)
        ctrl_fw_step(now);
    ctrl_picture_step();
    ctrl_flush();
    // The flush above closes the port when a write fails.
    if (L.fd < 0)
        return;

    bool pic = picture_valid(now);
    bool p_due = pic && now >= L.p_next_ms;
    bool k_due = pic && now >= L.k_next_ms;
    bool sub_due[SUB_SLOTS] = {};
    bool any = p_due || k_due;
    // A valid picture request holds the subscriptions back; they stay stored and go on when it
    // lapses, if still renewed.
    if (!pic)
        for (int i = 0; i < SUB_SLOTS; i++) {
            const Subscription& s = L.subs[i];
            sub_due[i] = !s.keys.empty() && now - s.renewed_ms < SUB_LIFETIME_MS && now >= s.next_ms;
            any = any || sub_due[i];
        }
    // Most of the cost lies in fetching and parsing the status, so a pass with nothing due stops
    // here.
    if (!any)
        return;
    std::optional<std::string> text = sinks.last_status ? sinks.last_status() : std::nullopt;
    JsonPtr status(text ? cJSON_Parse(text->c_str()) : nullptr);
    if (p_due) {
        // Counted from now and not from the planned time, so a late pass is not followed by a
        // burst to catch up.
        L.p_next_ms = now + P_PERIOD_MS;
        if (status)
            p_record(status.get());
    }
    if (k_due) {
        const cJSON* zoek = cJSON_GetObjectItemCaseSensitive(status.get(), "zoek");
        bool searching = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(zoek, "act"));
        L.k_next_ms = now + (searching ? K_SEARCH_PERIOD_MS : K_PERIOD_MS);
        // Goes out without a status too: settings and fixed words keep their values, status keys
        // show "-".
        k_records(STANDARD_KEYS, status.get());
    }
    for (int i = 0; i < SUB_SLOTS; i++)
        if (sub_due[i]) {
            L.subs[i].next_ms = now + L.subs[i].period_ms;
            k_records(L.subs[i].keys.c_str(), status.get());
        }
    status.reset();
    ctrl_flush();
    ctrl_picture_step();
    ctrl_flush();
}

//   daemon → box: <record>*<XX>\n, XX the XOR of the record's bytes in upper-case hex;
//   fields separated by tabs; the line 1..799 bytes or dropped whole.
int ctrl_send_line(const std::string& text)
{
    if (L.fd < 0)
        return -1;
    // For "M\tend" the bytes 4D 09 65 6E 64 give 2B, so the line is "M\tend*2B" and a line feed.
    uint8_t x = 0;
    for (char ch : text)
        x ^= uint8_t(ch);
    char tail[5];
    snprintf(tail, sizeof tail, "*%02X\n", x);
    std::string line = text + tail;
    if (line.size() > RECORD_MAX)
        return -1;
    return ring_put(line.data(), line.size());
}

// No checksum and no length limit but the room in the ring; a block that does not fit is refused
// whole.
int ctrl_send_raw(const uint8_t* bytes, size_t len) { return ring_put(bytes, len); }

size_t ctrl_backlog()
{
    if (L.fd < 0)
        return 0;
    int queued = 0;
    if (ioctl(L.fd, TIOCOUTQ, &queued) != 0 || queued < 0)
        queued = 0;
    return size_t(queued) + size_t(ring_wr - ring_rd);
}

// Writes until the ring is empty or the port takes no more; what remains waits for the next call.
int ctrl_flush()
{
    if (L.fd < 0)
        return -1;
    int total = 0;
    while (ring_wr != ring_rd) {
        size_t at = size_t(ring_rd % RING_SIZE);
        // Stops at the end of the array; bytes that wrapped to its start go in the next round.
        size_t n = std::min(size_t(ring_wr - ring_rd), RING_SIZE - at);
        ssize_t w = write(L.fd, ring + at, n);
        if (w == 0)
            break;
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN)
                break;
            log_warn("ctrl: schrijven mislukt (%s), poort dicht", strerror(errno));
            // Any other error counts as a lost port: waiting bytes are dropped, and a later
            // ctrl_step opens the device again.
            port_close();
            return -1;
        }
        ring_rd += uint64_t(w);
        total += int(w);
    }
    return total;
}

// Reads atomics alone, so any thread may ask. The age is taken against the last pass, so it does
// not grow while no pass runs.
bool ctrl_box_present()
{
    int64_t h = hello_ms.load();
    return port_fd.load() >= 0 && h != 0 && pass_now.load() - h < ALIVE_MS;
}

// Stays known after the port closes.
std::optional<std::string> ctrl_box_version()
{
    if (!L.have_version)
        return std::nullopt;
    return L.version;
}
int64_t ctrl_last_hello_ms() { return L.last_hello_ms; }

// The box has to ask again for all of these; the chosen picture source stays.
void ctrl_requests_reset()
{
    for (Subscription& s : L.subs)
        s = {};
    pic_ms.store(0);
    spec_ms.store(0);
}

bool ctrl_port_open() { return port_fd.load() >= 0; }
// poll skips a negative descriptor, so -1 serves both a closed and a hung-up port.
int ctrl_wake_fd() { return port_hung.load() ? -1 : port_fd.load(); }
uint64_t ctrl_ring_written() { return ring_wr; }
uint64_t ctrl_ring_read() { return ring_rd; }
int64_t ctrl_picture_request_ms() { return pic_ms.load(); }
int ctrl_picture_source() { return pic_src.load(); }
int64_t ctrl_spectrum_request_ms() { return spec_ms.load(); }
void ctrl_web_status_now() { web_now = true; }
int64_t ctrl_pass_ms() { return pass_now.load(); }

std::string ctrl_k_records_for_test(const char* status_text, const char* keys)
{
    // Built through a private ring so that the port need not be open.
    int saved = L.fd;
    // The ordinary ring is used: its counters are noted here and put back at the end, which takes
    // the test's records out again. Bytes already waiting stay, as ring_put writes to free space
    // alone.
    uint64_t wr = ring_wr, rd = ring_rd;
    // Any descriptor of 0 or more lets ring_put accept bytes; nothing is written to it here.
    L.fd = saved >= 0 ? saved : 0;
    JsonPtr status(status_text ? cJSON_Parse(status_text) : nullptr);
    k_records(keys ? keys : STANDARD_KEYS, status.get());
    std::string out;
    for (uint64_t i = wr; i < ring_wr; i++)
        out += char(ring[i % RING_SIZE]);
    ring_wr = wr;
    ring_rd = rd;
    L.fd = saved;
    return out;
}

void ctrl_link_reset_for_test()
{
    // Must come before L is replaced, which would lose the open descriptor.
    port_close();
    L = Link{};
    sinks = {};
    pic_ms.store(0);
    spec_ms.store(0);
    pic_src.store(0);
    hello_ms.store(0);
    pass_now.store(0);
    web_now = false;
    ctrl_serial_set_ioctl(nullptr);
}

void ctrl_adopt_port_for_test(int fd)
{
    port_close();
    L.fd = fd;
    // Keeps ctrl_step from opening the real device, even after this descriptor has been closed by
    // a failed write.
    L.next_open_ms = INT64_MAX;
    L.line_len = 0;
    L.discarding = false;
    port_fd.store(fd);
    port_hung.store(false);
}
