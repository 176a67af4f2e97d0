// The controller preview image: the newest 320 × 240 JPEG handed over by the capture
// threads, sent to the box in "J"/"D" records, and the box's 320-column "F" spectrum line.
#include "controller/ctrl_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "controller/ctrl_firmware.h"
#include "controller/link.h"
#include "core/cfg.h"
#include "core/mem.h"
#include "rx/lnb.h"
#include "rx/receiver.h"
#include "rx/rx_keys.h"

namespace {

constexpr int64_t PICTURE_VALID_MS = 3000;
constexpr int64_t SPECTRUM_VALID_MS = 1500;
constexpr size_t PICTURE_MAX = 40960;
constexpr size_t PIECE = 2048;
constexpr size_t GROW_SLACK = 16384;
constexpr int COLUMNS = 320;

// Shared with the capture threads under the preview lock.
struct HandOver {
    std::mutex lock;
    std::vector<uint8_t> jpeg;
    size_t len = 0;
    int width = 0, height = 0;
    uint64_t generation = 0;
};
HandOver hand;

// The transfer, main thread only.
struct Transfer {
    std::vector<uint8_t> copy;
    size_t total = 0, sent = 0;
    uint64_t taken = 0;
    uint64_t end_mark = 0;
};
Transfer tx;
double smoothed_db = NAN;

// Grows buf to need + 16 KiB when smaller; false when that fails (buf is then emptied).
bool grow(std::vector<uint8_t>& buf, size_t need)
{
    if (buf.size() >= need)
        return true;
    try {
        buf.resize(need + GROW_SLACK);
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(buf);
        return false;
    }
    return true;
}

bool request_valid(int64_t t, int64_t valid_ms) { return t != 0 && ctrl_pass_ms() - t < valid_ms; }

unsigned sum16(const uint8_t* p, size_t n)
{
    unsigned s = 0;
    for (size_t i = 0; i < n; i++)
        s += p[i];
    return s & 0xffff;
}

float le_float(const uint8_t* p)
{
    float f;
    memcpy(&f, p, 4); // the message is little-endian like every target of this daemon
    return f;
}

} // namespace

bool ctrl_preview_wanted() { return ctrl_port_open() && request_valid(ctrl_picture_request_ms(), PICTURE_VALID_MS); }

int ctrl_render_request()
{
    if (!ctrl_preview_wanted())
        return 0;
    const CtrlSinks& s = ctrl_sinks();
    if (s.rtsp_video_sessions && s.rtsp_video_sessions() != 0)
        return 0;
    return ctrl_picture_source();
}

void ctrl_preview_submit(const uint8_t* jpeg, size_t len, int width, int height)
{
    std::lock_guard<std::mutex> g(hand.lock);
    if (!grow(hand.jpeg, len))
        return;
    memcpy(hand.jpeg.data(), jpeg, len);
    hand.len = len;
    hand.width = width;
    hand.height = height;
    hand.generation++;
}

bool ctrl_spectrum_wanted() { return ctrl_port_open() && request_valid(ctrl_spectrum_request_ms(), SPECTRUM_VALID_MS); }

void ctrl_picture_transfer_reset()
{
    tx.total = tx.sent = 0;
    tx.end_mark = 0;
}

//   J \t <length> \t <width> \t <height> \t <sum>   a new picture; sum: the 16-bit sum of
//                                                   its bytes, four upper-case hex digits
//   D \t <length>                                   followed by length (≤ 2048) raw bytes
void ctrl_picture_step()
{
    if (tx.sent < tx.total) {
        if (ctrl_backlog() >= PIECE)
            return;
        size_t n = std::min(tx.total - tx.sent, PIECE);
        char rec[32];
        snprintf(rec, sizeof rec, "D\t%zu", n);
        if (ctrl_send_line(rec) != 0)
            return;
        if (ctrl_send_raw(tx.copy.data() + tx.sent, n) != 0) {
            // The record is queued without its bytes: the box resynchronises on the next "J".
            tx.total = tx.sent = 0;
            return;
        }
        tx.sent += n;
        if (tx.sent == tx.total)
            tx.end_mark = ctrl_ring_written();
        return;
    }
    if (!ctrl_port_open() || !request_valid(ctrl_picture_request_ms(), PICTURE_VALID_MS))
        return;
    if (ctrl_ring_read() < tx.end_mark)
        return;
    int width = 0, height = 0;
    {
        std::lock_guard<std::mutex> g(hand.lock);
        if (hand.generation == tx.taken)
            return;
        tx.taken = hand.generation;
        if (hand.len == 0 || hand.len > PICTURE_MAX)
            return;
        if (!grow(tx.copy, hand.len))
            return;
        memcpy(tx.copy.data(), hand.jpeg.data(), hand.len);
        tx.total = hand.len;
        width = hand.width;
        height = hand.height;
    }
    tx.sent = 0;
    char rec[64];
    snprintf(rec, sizeof rec, "J\t%zu\t%d\t%d\t%04X", tx.total, width, height, sum16(tx.copy.data(), tx.total));
    if (ctrl_send_line(rec) != 0)
        tx.total = 0;
}

//   F \t <top dB> \t <carrier column> \t <filter columns> \t <320 × "%02X">
//   0 = no data, 1 … 255 = (top − 80 dB) … top
// From the spectrum message (little-endian): N u16 @6, f0 float @8 Hz, spacing float @12 Hz,
// carrier float @24 Hz, db0 int16 @28, N values @32 in 0.5 dB above db0.
void ctrl_spectrum_submit(const uint8_t* m, size_t len)
{
    if (!ctrl_spectrum_wanted() || len < 32)
        return;
    int fw = ctrl_fw_state();
    if (fw >= 1 && fw <= 3)
        return;
    int n = m[6] | m[7] << 8;
    double f0 = le_float(m + 8), w = le_float(m + 12), c = le_float(m + 24);
    double r = int16_t(uint16_t(m[28] | m[29] << 8));
    if (n < COLUMNS || size_t(n) + 31 >= len || !std::isfinite(f0) || !std::isfinite(c) || !(w > 0) || !std::isfinite(w))
        return;
    const uint8_t* values = m + 32;
    double h_d = std::round(40000000.0 / w);
    double s_d = std::round((c - 20000000.0 - f0) / w);
    if (h_d < COLUMNS || h_d > 1e7 || std::fabs(s_d) > 1e7)
        return;
    long h = long(h_d), s = long(s_d);
    int col[COLUMNS];
    int peak = -1;
    for (int k = 0; k < COLUMNS; k++) {
        long from = s + long(k) * h / COLUMNS, to = s + long(k + 1) * h / COLUMNS;
        int best = -1;
        for (long i = std::max(from, 0L); i < to && i < n; i++)
            best = std::max(best, int(values[i]));
        col[k] = best;
        peak = std::max(peak, best);
    }
    if (peak >= 0) {
        double p = peak * 0.5 + r;
        smoothed_db = std::isnan(smoothed_db) ? p : smoothed_db + (p - smoothed_db) * 0.1;
    }
    double level = std::isnan(smoothed_db) ? r : smoothed_db;
    int top = int(std::ceil((level + 3) / 10) * 10);
    int carrier = int(std::lround((c - (f0 + double(s) * w)) / (double(h) * w) * COLUMNS));
    double bw = active_filter_mhz();
    if (!(bw > 0))
        bw = atof(cfg_str(KEY_FILTER).c_str());
    int filter_cols = int(std::lround(bw * 1e6 / (double(h) * w) * COLUMNS));
    bool mirrored = lnb_above();
    if (mirrored)
        carrier = 319 - carrier;
    char head[64];
    snprintf(head, sizeof head, "F\t%d\t%d\t%d\t", top, carrier, filter_cols);
    std::string rec = head;
    static const char HEX[] = "0123456789ABCDEF";
    for (int k = 0; k < COLUMNS; k++) {
        int v = col[mirrored ? COLUMNS - 1 - k : k];
        int out = 0;
        if (v >= 0)
            out = std::clamp(int(std::lround((r + v * 0.5 - (top - 80)) * 255 / 80)), 1, 255);
        rec += HEX[out >> 4];
        rec += HEX[out & 15];
    }
    ctrl_send_line(rec);
}

void ctrl_picture_reset_for_test()
{
    {
        std::lock_guard<std::mutex> g(hand.lock);
        std::vector<uint8_t>().swap(hand.jpeg);
        hand.len = 0;
        hand.width = hand.height = 0;
        hand.generation = 0;
    }
    tx = Transfer{};
    smoothed_db = NAN;
}
