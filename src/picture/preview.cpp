// The web preview: the pictures for the pages from the capture threads, the two D1 workers
// or the main loop's small fallback, the "d1" client and the preview statistics.
#include "picture/preview.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/cfg.h"
#include "core/clock.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/capture.h"
#include "picture/convert.h"
#include "picture/d1_workers.h"
#include "picture/noise.h"
#include "picture/picture_settings.h"
#include "picture/stream_picture.h"
#include "picture/wss.h"

namespace {

constexpr int64_t WSS_POLL_MS = 200;
constexpr int ENC_WINDOW = 50; // pictures
constexpr int D1_W = 720, CIF_W = 352, CIF_H = 288, CIF_PITCH = 704;

struct Delivery {
    bool enabled = true; // "prev"
    int64_t next_wss_ms = 0;
    uint32_t last_counter = 0;
    // the newest picture of frame memory taken, and how many the start-up countdown still skips
    uint32_t last_dispatched = 0x10000;
    int countdown = 0;
    std::optional<int> d1_client;
    EncPicture cif;
    bool have_cif = false;
    // statistics
    int64_t enc_sum_ms = 0;
    int enc_count = 0;
    int fps_count = 0;
    int64_t fps_window_ms = 0;
    PreviewStats figures;
};
Delivery dl;

void stats_count_picture(int64_t now)
{
    dl.fps_count++;
    // Divides by the real elapsed time, as the window closes on a picture and not exactly at one
    // second: 26 pictures in 1040 ms give 25.0.
    int64_t elapsed = now - dl.fps_window_ms;
    if (elapsed >= 1000) {
        dl.figures.fps = dl.fps_count * 1000.0 / double(elapsed);
        dl.fps_count = 0;
        dl.fps_window_ms = now;
    }
}

void stats_delivered(int64_t start_ms)
{
    int64_t now = now_ms();
    // Runs from dispatch to delivery, so time spent waiting for collection counts too. The mean is
    // renewed once per 50 pictures.
    dl.enc_sum_ms += now - start_ms;
    if (++dl.enc_count == ENC_WINDOW) {
        dl.figures.enc_ms = double(dl.enc_sum_ms) / ENC_WINDOW;
        dl.enc_sum_ms = 0;
        dl.enc_count = 0;
    }
    stats_count_picture(now);
}

void put_le16(uint8_t* p, int v)
{
    // Low byte first: 720 is 0x02D0 and goes out as D0 02.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// A picture to the pages as one message, little-endian:
//   offset  size  content
//   0       3     "ORB"
//   3       1     type: 1 = JPEG (no size), 2 = JPEG with size, 5 = raw YCbCr 4:2:2 planes
//   4       2     width  (types 2 and 5)
//   6       2     height (types 2 and 5)
//   4 or 8  rest  the JPEG file, or Y (w × h), Cb (w/2 × h), Cr (w/2 × h)
void send_picture(const EncPicture& p, int type)
{
    const CaptureWebSink& web = capture_web_sink();
    if (!web.broadcast_parts)
        return;
    uint8_t head[8] = {'O', 'R', 'B', uint8_t(type)};
    put_le16(head + 4, p.width);
    put_le16(head + 6, p.height);
    // For 720 × 576 the Y plane is 414720 bytes and each chroma plane half that, 207360.
    const size_t plane = size_t(p.width) * size_t(p.height);
    if (type == 5) {
        const CapturePiece parts[4] = {{head, 8}, {p.y.data(), plane}, {p.cb.data(), plane / 2}, {p.cr.data(), plane / 2}};
        web.broadcast_parts(parts, 4);
    } else {
        // Type 1 sends just the first four header bytes; the size already written behind them is
        // left out.
        const CapturePiece parts[2] = {{head, type == 1 ? size_t(4) : size_t(8)}, {p.jpeg.get(), p.jpeg_len}};
        web.broadcast_parts(parts, 2);
    }
}

void preview_to_pages(const uint8_t* msg, size_t len)
{
    const CaptureWebSink& web = capture_web_sink();
    if (web.broadcast_binary)
        web.broadcast_binary(msg, len);
}

void d1_deliver(const EncPicture& pic, bool raw, int64_t start_ms)
{
    send_picture(pic, raw ? 5 : 2);
    stats_delivered(start_ms);
}

// The newest picture's buffer once per picture, with its sequence counter in *seq; nullptr
// when there is none new or the start-up countdown still skips it.
const uint8_t* new_picture(uint32_t* seq)
{
    uint32_t status = reg_read(reg::PICTURE);
    uint32_t c = status & reg::PICTURE_SEQ_MASK;
    *seq = c;
    if (c == dl.last_dispatched)
        return nullptr;
    dl.last_dispatched = c;
    if (dl.countdown > 0) {
        dl.countdown--;
        return nullptr;
    }
    return frame_buffer(int(status >> reg::PICTURE_BUF_SHIFT & 3));
}

void d1_dispatch(int64_t now)
{
    uint32_t seq;
    const uint8_t* src = new_picture(&seq);
    if (!src)
        return;
    const StreamPictureSettings s = stream_picture_settings();
    // both busy: this picture is not encoded for the preview
    d1_workers_post(src, seq, s.quality, s.raw, now);
}

// Without workers the main loop makes a small JPEG itself.
void cif_fallback(int64_t now)
{
    uint32_t seq;
    const uint8_t* src = new_picture(&seq);
    if (!src)
        return;
    if (!dl.have_cif)
        dl.have_cif = enc_picture_alloc(dl.cif, CIF_W, CIF_H, CIF_PITCH) == 0;
    if (!dl.have_cif)
        return;
    EncPicture& p = dl.cif;
    p.width = CIF_W;
    p.height = CIF_H;
    if (frame_copy(p, src, CIF_PITCH) != 0 || !frame_intact(seq))
        return;
    wss_blank_line(p.y.data(), p.cb.data(), p.cr.data(), p.width);
    chroma_vfilter(p, false);
    const StreamPictureSettings s = stream_picture_settings();
    int slot = s.fps25 ? 0 : int(dl.last_dispatched & 1);
    picture_nr(p.y.data(), p.cb.data(), p.cr.data(), p.width, p.height, slot);
    if (jpeg_encode_422(p, s.quality) != 0 || p.jpeg_len == 0)
        return;
    send_picture(p, 1);
    stats_delivered(now);
}

// The first line's WSS, for the status even while no picture thread looks at it.
void wss_poll()
{
    // Reads the register directly and not through new_picture(), which would mark the picture as
    // taken and withhold it from the encoder.
    uint32_t status = reg_read(reg::PICTURE);
    const uint8_t* src = frame_buffer(int(status >> reg::PICTURE_BUF_SHIFT & 3));
    if (!src)
        return;
    alignas(64) uint8_t raw[CAPTURE_PITCH];
    uint8_t line[D1_W];
    if (status & reg::PICTURE_PLANAR) {
        // The 720 luma bytes are rounded up to 768, twelve whole blocks; the surplus is not copied
        // on.
        frame_copy(raw, src, 768); // one planar Y line, 64-byte blocks
        memcpy(line, raw, D1_W);
    } else {
        frame_copy(raw, src, CAPTURE_PITCH);
        for (int i = 0; i < D1_W; i++)
            line[i] = raw[2 * i]; // Y0 Cb Y1 Cr
    }
    wss_check_line(line, D1_W);
}

} // namespace

void preview_apply() { dl.enabled = cfg_bool(KEY_PREV); }

void preview_tick()
{
    if (!bank_present()) {
        capture_set_preview_wanted(false);
        return;
    }
    const int64_t now = now_ms();
    if (now >= dl.next_wss_ms && d1_workers_running()) {
        dl.next_wss_ms = now + WSS_POLL_MS;
        wss_poll();
    }
    const CaptureWebSink& web = capture_web_sink();
    if (!dl.enabled || !web.client_count || web.client_count() == 0) {
        capture_set_preview_wanted(false);
        return;
    }
    // The capture threads make the preview of the camera picture; only with them running.
    if (capture_params().render_mode == 0 && capture_running()) {
        capture_set_preview_wanted(true);
        if (capture_preview_send(&dl.last_counter, preview_to_pages)) {
            dl.figures.enc_ms = capture_figures().enc_ms;
            stats_count_picture(now);
        }
        return;
    }
    capture_set_preview_wanted(false);
    if (d1_workers_running()) {
        d1_workers_collect(d1_deliver);
        d1_dispatch(now);
    } else {
        cif_fallback(now);
    }
}

void preview_d1_set(std::optional<int> client, bool on)
{
    if (on && client) {
        if (d1_workers_start() != 0)
            return;
        dl.d1_client = client;
    } else {
        dl.d1_client.reset();
    }
    dl.countdown = 2;
    if (bank_present())
        picture_regs_apply();
}

std::optional<int> preview_d1_client() { return dl.d1_client; }

PreviewStats preview_stats() { return dl.figures; }

void preview_reset_for_test()
{
    dl.enabled = true;
    dl.next_wss_ms = 0;
    dl.last_counter = 0;
    dl.last_dispatched = 0x10000;
    dl.countdown = 0;
    dl.d1_client.reset();
    dl.enc_sum_ms = 0;
    dl.enc_count = 0;
    dl.fps_count = 0;
    dl.fps_window_ms = 0;
    dl.figures = {};
}
