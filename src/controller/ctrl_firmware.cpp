// The controller firmware update: an ESP32 application image checked, sent to the box in
// checksummed chunks with answers and retries, and the "ctrlfw" status message.
#include "controller/ctrl_firmware.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "controller/link.h"
#include "core/log.h"
#include "core/version.h"

namespace {

constexpr size_t MERGED_MIN = 65792;       // longer than this may be a whole flash image
constexpr size_t MERGED_APP_OFFSET = 65536; // boot loader and partition table before it
constexpr size_t BOOT_MAGIC_AT = 4096;
constexpr uint8_t ESP_MAGIC = 0xE9;
constexpr size_t IMAGE_MIN = 4096;
constexpr size_t IMAGE_MAX = 1310720; // 0x140000, the application partition
constexpr const char MARKER[] = "ORB-RX-Controller V";
// Without the terminating zero that sizeof counts, so the comparison stops at the V and the
// version digits follow directly.
constexpr size_t MARKER_LEN = sizeof MARKER - 1;
constexpr size_t VERSION_DIGITS = 14;
constexpr size_t CHUNK = 4096;
constexpr int RETRIES_MAX = 5;
constexpr int64_t ANNOUNCE_TIMEOUT_MS = 20000;
constexpr int64_t CHUNK_TIMEOUT_MS = 1000;
constexpr int64_t END_TIMEOUT_MS = 5000;
constexpr int64_t RESTART_MS = 150000;
constexpr int64_t HELLO_FRESH_MS = 2999;
constexpr size_t STATUS_MAX = 127;

const char* const NOT_ESP32 = "This is not an ESP32 firmware file (.bin)";

// One transfer at a time. State 1 announces, 2 sends chunks, 3 sends the end record, 4 waits for
// the restarted box, 5 is a failure and 0 is idle or finished. offset counts the bytes the box has
// confirmed and chunk is the length last sent, so offset moves only on a matching answer. waiting
// is true from sending a record until its answer or timeout. retries counts over the whole
// transfer, in_row since the last accepted answer.
struct Update {
    int state = 0;
    std::vector<uint8_t> image;
    size_t offset = 0, chunk = 0;
    bool link_test = false;
    std::string version; // "V" and the digits
    bool waiting = false;
    int64_t sent_ms = 0;
    int retries = 0, in_row = 0;
    int64_t start_ms = 0, done_ms = 0;
    std::string text;
};

Update up;
CtrlFwServerSink server;

// Swapping with an empty vector gives the memory back; clear() would keep the capacity of an image
// of up to 1.25 MB.
void free_image() { std::vector<uint8_t>().swap(up.image); }

std::string elapsed(int64_t now)
{
    // Adding 500 rounds to the nearest second: 12499 ms gives 12 s, 12600 ms gives 13 s.
    char t[80];
    long long s = (now - up.start_ms + 500) / 1000;
    if (up.retries == 0)
        snprintf(t, sizeof t, "%lld s, no retries", s);
    else
        snprintf(t, sizeof t, "%lld s, %d retries", s, up.retries);
    return t;
}

std::string fmt(const char* f, const std::string& a)
{
    char t[256];
    snprintf(t, sizeof t, f, a.c_str());
    return t;
}

// Sends nothing itself: with waiting cleared and offset unchanged, ctrl_fw_step builds the same
// record again. The sixth failure in a row ends the transfer in state 5, so a chunk that is never
// answered goes out six times. Callers must look at the state afterwards.
void retry(const char* text)
{
    up.retries++;
    up.in_row++;
    if (up.in_row > RETRIES_MAX) {
        ctrl_fw_set_status(5, fmt(text, ""));
        up.waiting = false;
        return;
    }
    up.waiting = false;
}

// "V1.2.3" → 1002003; nothing when it has no major.minor.
std::string skip_v(const std::string& v) { return !v.empty() && v[0] == 'V' ? v.substr(1) : v; }

} // namespace

void ctrl_fw_set_server_sink(const CtrlFwServerSink& sink) { server = sink; }

// Only checks and copies the image; the first record goes out on a later ctrl_fw_step. The
// caller's buffer is not needed after the return.
std::optional<std::string> ctrl_fw_start(const uint8_t* image, size_t len, bool link_test)
{
    // State 4 is not refused: a new transfer may replace one whose box is still restarting.
    if (up.state >= 1 && up.state <= 3)
        return std::string("An update is already running");
    if (!ctrl_port_open() || !ctrl_box_present())
        return std::string("No controller connected (it has to be on and linked to this receiver)");
    if (!image)
        return std::string(NOT_ESP32);
    // The length test comes first because it keeps both reads inside the buffer. A 100000-byte
    // flash image with both magic bytes is cut to its last 34464 bytes, the application; the size
    // limits below then apply to that part only.
    if (len > MERGED_MIN && image[BOOT_MAGIC_AT] == ESP_MAGIC && image[MERGED_APP_OFFSET] == ESP_MAGIC) {
        image += MERGED_APP_OFFSET;
        len -= MERGED_APP_OFFSET;
    }
    if (len < IMAGE_MIN || image[0] != ESP_MAGIC)
        return std::string(NOT_ESP32);
    if (len > IMAGE_MAX)
        return std::string("File too big for the controller (max. 1,25 MB)");
    std::optional<size_t> at;
    // The bound leaves at least two bytes after the marker, and adding on the left avoids the
    // unsigned wrap that len minus the marker length could give. The first match counts.
    for (size_t i = 0; i + MARKER_LEN + 2 <= len; i++)
        if (memcmp(image + i, MARKER, MARKER_LEN) == 0) {
            at = i;
            break;
        }
    if (!at)
        return std::string("This is not an ORB RX controller firmware");
    std::string version = "V";
    // Takes digits and dots up to the first other byte, at most 14 of them, so the text "1.4.2"
    // followed by a zero byte gives "V1.4.2".
    for (size_t i = *at + MARKER_LEN; i < len && version.size() < 1 + VERSION_DIGITS; i++) {
        char ch = char(image[i]);
        if (!((ch >= '0' && ch <= '9') || ch == '.'))
            break;
        version += ch;
    }
    try {
        up.image.assign(image, image + len);
    } catch (const std::bad_alloc&) {
        return std::string("Out of memory");
    }
    up.offset = up.chunk = 0;
    up.retries = up.in_row = 0;
    up.waiting = false;
    up.link_test = link_test;
    up.version = version;
    up.start_ms = ctrl_pass_ms();
    up.done_ms = 0;
    ctrl_requests_reset();
    ctrl_fw_set_status(1, fmt(link_test ? "Link test with %s (nothing is written)..." : "Sending %s to the controller...",
                              version));
    log_info("ctrl: kastje-update naar %s (%lu bytes)", version.c_str(), static_cast<unsigned long>(len));
    return std::nullopt;
}

//   \n U \t begin|test \t <size>                 announce
//   \n O \t <offset> \t <length> \t <sum>        then length (≤ 4096) raw bytes; sum: the
//                                              16-bit sum of them, four upper-case hex digits
//   \n U \t end                                  check, and for an update write and restart
void ctrl_fw_step(int64_t now)
{
    // Nothing is sent in this state. Success needs a hello at most 2999 ms old that names the new
    // version, compared without a leading V on either side; otherwise the wait ends as a failure
    // 150 s after done_ms. now must run on the clock of ctrl_pass_ms, which set start_ms and
    // done_ms.
    if (up.state == 4) {
        std::optional<std::string> box = ctrl_box_version();
        if (box && skip_v(*box) == skip_v(up.version) && ctrl_last_hello_ms() != 0 &&
            now - ctrl_last_hello_ms() <= HELLO_FRESH_MS) {
            std::string e = elapsed(now);
            ctrl_fw_set_status(0, fmt("Done: the controller runs %s", up.version) + " (sent in " + e + ")");
            free_image();
        } else if (now - up.done_ms > RESTART_MS) {
            ctrl_fw_set_status(5, fmt("The controller did not come back with %s (it may have gone back to its previous "
                                      "version)",
                                      up.version));
            free_image();
        }
        return;
    }
    if (up.state < 1 || up.state > 3)
        return;
    if (!ctrl_port_open()) {
        ctrl_fw_set_status(5, "Serial port closed");
        return;
    }
    // After a timeout that still allows a retry, control falls through and the record is repeated
    // in this same call.
    if (up.waiting) {
        int64_t timeout = up.state == 1 ? ANNOUNCE_TIMEOUT_MS : up.state == 2 ? CHUNK_TIMEOUT_MS : END_TIMEOUT_MS;
        if (now - up.sent_ms < timeout)
            return;
        retry("The controller does not answer%s");
        if (up.state == 5)
            return;
    }
    // sent_ms is set only once a record is queued, so time spent waiting for the backlog to empty
    // does not count towards the answer timeout.
    if (ctrl_backlog() != 0)
        return;
    const uint8_t lf = '\n';
    ctrl_send_raw(&lf, 1);
    char rec[64];
    if (up.state == 1) {
        snprintf(rec, sizeof rec, "U\t%s\t%lu", up.link_test ? "test" : "begin", static_cast<unsigned long>(up.image.size()));
        ctrl_send_line(rec);
    } else if (up.state == 2) {
        // The last chunk is shorter: 10000 bytes go as 4096, 4096 and 1808. The length is kept
        // because the "ok" answer is checked against it.
        up.chunk = std::min(up.image.size() - up.offset, CHUNK);
        unsigned sum = 0;
        for (size_t i = 0; i < up.chunk; i++)
            sum += up.image[up.offset + i];
        snprintf(rec, sizeof rec, "O\t%lu\t%lu\t%04X", static_cast<unsigned long>(up.offset),
                 static_cast<unsigned long>(up.chunk), sum & 0xffff);
        ctrl_send_line(rec);
        ctrl_send_raw(up.image.data() + up.offset, up.chunk);
    } else {
        ctrl_send_line("U\tend");
    }
    // The send results are not examined: a record that could not be queued gets no answer and is
    // repeated after the timeout.
    up.waiting = true;
    up.sent_ms = now;
}

void ctrl_fw_answer(const cJSON* msg)
{
    const cJSON* st = cJSON_GetObjectItemCaseSensitive(msg, "st");
    // An answer that comes when no record is outstanding, such as a late duplicate, is dropped
    // here.
    if (!cJSON_IsString(st) || !up.waiting || up.state < 1 || up.state > 3)
        return;
    std::string a = st->valuestring;
    const cJSON* o = cJSON_GetObjectItemCaseSensitive(msg, "o");
    // The box's offset, when it is a whole number within the image.
    std::optional<size_t> off;
    // The range is tested before the cast, since converting a double that size_t cannot hold is
    // undefined. A missing or fractional offset leaves off empty, which matches neither "ok" nor
    // "again".
    if (cJSON_IsNumber(o) && std::isfinite(o->valuedouble) && o->valuedouble >= 0 &&
        o->valuedouble <= double(up.image.size()) && o->valuedouble == std::floor(o->valuedouble))
        off = size_t(o->valuedouble);
    int64_t now = ctrl_pass_ms();
    // An error from the box ends the transfer in any of the three states, without a retry.
    if (a == "err") {
        const cJSON* m = cJSON_GetObjectItemCaseSensitive(msg, "m");
        std::string text = "error";
        if (cJSON_IsString(m) && *m->valuestring) {
            // The box's text goes to web pages and logs: valid UTF-8, printable, short.
            std::string t;
            for (const char* p = m->valuestring; *p && t.size() < 100; p++) {
                unsigned char ch = static_cast<unsigned char>(*p);
                t += ch < 0x20 || ch >= 0x7f ? '?' : char(ch);
            }
            text = t;
        }
        ctrl_fw_set_status(5, "Controller: " + text);
        up.waiting = false;
    } else if (up.state == 1 && a == "ready") {
        up.in_row = 0;
        up.offset = 0;
        up.waiting = false;
        up.state = 2;
        ctrl_web_status_now();
    } else if (up.state == 2 && a == "ok" && off && *off == up.offset + up.chunk) {
        // The box confirms with the offset after the chunk: 4096 bytes sent from 8192 are accepted
        // by 12288. Any other offset is ignored and the timeout repeats the chunk.
        up.offset = *off;
        up.waiting = false;
        up.in_row = 0;
        ctrl_web_status_now();
        if (up.offset >= up.image.size())
            up.state = 3;
    } else if (up.state == 2 && a == "again" && off && *off == up.offset) {
        // The box asks for the same chunk by its start offset, which saves waiting for the
        // timeout.
        retry("Too many errors on the line%s");
    } else if (up.state == 3 && a == "done") {
        std::string e = elapsed(now);
        up.waiting = false;
        // A link test has no restart to wait for, so it goes straight to state 0; an update keeps
        // its image until state 4 ends.
        if (up.link_test) {
            ctrl_fw_set_status(0, fmt("Link test done: %s", e));
            log_info("ctrl: lijntest: %s", e.c_str());
            free_image();
        } else {
            up.done_ms = now;
            ctrl_fw_set_status(4, fmt("Written and checked; the controller restarts with %s", up.version) + " (" + e + ")");
            log_info("ctrl: kastje-update verstuurd: %s", e.c_str());
        }
    }
}

void ctrl_fw_set_status(int state, const std::string& text)
{
    // Changes only the state and text, not the image, offset or waiting. The board update also
    // reports through here, while no transfer is in states 1 to 4.
    up.state = state;
    up.text = text.substr(0, STATUS_MAX);
    ctrl_web_status_now();
    if (state == 4)
        log_info("ctrl: kastje-update: %s", up.text.c_str());
    else if (state == 5)
        log_warn("ctrl: kastje-update: %s", up.text.c_str());
}

int ctrl_fw_state() { return up.state; }

JsonPtr ctrl_fw_status()
{
    JsonPtr o(cJSON_CreateObject());
    cJSON* j = o.get();
    std::string box = ctrl_box_version().value_or("");
    // Both callbacks may be null until the app registers them; the status then shows an empty
    // server version and no download.
    std::optional<std::string> srv = server.server_version ? server.server_version() : std::nullopt;
    bool downloading = server.downloading && server.downloading();
    cJSON_AddStringToObject(j, "t", "ctrlfw");
    cJSON_AddBoolToObject(j, "aanwezig", ctrl_box_present());
    cJSON_AddStringToObject(j, "versie", box.c_str());
    cJSON_AddBoolToObject(j, "busy", (up.state >= 1 && up.state <= 4) || downloading);
    cJSON_AddStringToObject(j, "server", srv.value_or("").c_str());
    std::optional<long> so = srv ? version_order(*srv) : std::nullopt;
    std::optional<long> bo = version_order(box);
    // Unknown on either side orders nothing: a box that has not said hello is not offered an "update".
    cJSON_AddBoolToObject(j, "nieuwer", so && bo && *so > *bo);
    cJSON_AddBoolToObject(j, "bad", up.state == 5);
    // Confirmed bytes only: 40960 of 100000 gives 40. After success the state is 0 again, so 100
    // is recognised by the text starting with "Done"; rewording that message in ctrl_fw_step would
    // break this.
    int progress = 0;
    if ((up.state == 2 || up.state == 3) && !up.image.empty())
        progress = int(up.offset * 100 / up.image.size());
    else if (up.state == 4 || (up.state == 0 && up.text.rfind("Done", 0) == 0))
        progress = 100;
    cJSON_AddNumberToObject(j, "progress", progress);
    cJSON_AddStringToObject(j, "msg", up.text.c_str());
    return o;
}

void ctrl_fw_reset_for_test()
{
    // This drops the registered callbacks too, so they have to be connected again afterwards, as
    // app_wire does.
    up = Update{};
    server = {};
}
