// Frame capture and encoder threads: two threads share the pictures of the frame memory,
// make the stream, preview, controller and snapshot pictures and hand them up in ticket order.
#include "picture/capture.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/thread.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/convert.h"
#include "picture/d1_workers.h"
#include "picture/render.h"
#include "picture/wss.h"

namespace {

constexpr int FULL_W = 720, FULL_H = 576, FIELD_H = 288;
constexpr int FIELD_PITCH = 2 * CAPTURE_PITCH; // every second line: one field
constexpr size_t SCRATCH_BYTES = 414720;       // 720 × 576: one horizontally scaled plane
constexpr size_t SNAPSHOT_BYTES = 1048576;
constexpr int SNAPSHOT_QUALITY = 85;
constexpr int64_t RENDER_PERIOD_MS = 40;
constexpr int64_t CTRL_THROTTLE_MS = 160;
constexpr int CTRL_QUALITY_W = 320, CTRL_H = 240;
constexpr size_t PREVIEW_HEADROOM = 65536;
constexpr int64_t STATS_WINDOW_MS = 1000;
constexpr uint32_t NONE_TAKEN = 0x10000; // above every 16-bit sequence counter
// Waiting for the FPGA's next picture, a period after the newest: the thread that did not
// take the newest looks this much after that time, then every millisecond; the one that
// took it looks this much later, for a picture the other skipped. A look this recent
// before a new picture pins the time it came.
constexpr int64_t LOOK_WATCH_US = 500, LOOK_TAKER_US = 1500, PINNED_US = 1500;

struct Size {
    int w, h;
};
// Index 0 is converted from the whole frame; the others are scaled from one field of 288 lines.
constexpr Size SIZES[4] = {{720, 576}, {352, 288}, {176, 144}, {320, 240}};

// The capture threads read the sinks without a lock, so set them while no thread is running.
CaptureStreamSink stream_sink;
CaptureControllerSink controller_sink;
CaptureWebSink web_sink;

// Capture parameters of the stream settings, one word each.
struct Params {
    std::atomic<int> size_index{0}, quality{90}, render_mode{0}, nr_level{0};
    std::atomic<bool> raw{false}, fps25{true}, chroma_filter{false};
    std::atomic<bool> ctrl_wanted{false}, ctrl_throttle{false}, ctrl_raw_web{false};
    std::atomic<int> skip_rate[2] = {0, 0};
    std::atomic<bool> preview_wanted{false};
    // for `stream_format`
    std::atomic<int> fmt_size_index{0}, fmt_render_mode{0};
    std::atomic<bool> fmt_raw{false};
    std::atomic<int> work_delay_us[2] = {0, 0};
    std::atomic<void (*)(int)> after_copy{nullptr};
};
Params params;

// Which picture comes next; held only around that choice, never during pixel work.
struct FrameTake {
    std::mutex lock;
    uint32_t last_taken = NONE_TAKEN;
    uint32_t tickets = 0;
    int64_t next_render_ms = 0;
    // The newest picture either thread saw, when it came (µs), the last look, who took it.
    uint32_t newest = NONE_TAKEN;
    int64_t newest_us = 0, looked_us = 0;
    int taker = -1;
};
FrameTake take;
// The ticket that may deliver now. It starts level with take.tickets, and each Turn moves it on by
// one.
std::atomic<uint32_t> publish_ticket{0};

// The newest web preview message; `preview_tick` sends it.
struct PreviewBuffer {
    std::mutex lock;
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0, len = 0;
    uint32_t counter = 0;
};
PreviewBuffer preview;

// Requests are numbered so that a late picture of a request given up can never stand in
// for a newer one; writers and the request itself are serialised by the lock.
struct Snapshot {
    std::mutex lock;
    std::atomic<uint32_t> request{0}; // number of the pending request, 0 = none
    uint32_t current = 0;             // number of the latest request
    std::unique_ptr<uint8_t[]> buf;   // 1 MB, allocated on first use and kept
    // Nonzero means that a finished JPEG waits in buf; it is set only after the bytes have been
    // copied.
    std::atomic<size_t> len{0};
};
Snapshot snap;

struct Stats {
    std::mutex lock; // the window: both threads add to it
    int64_t window_start_ms = 0;
    int64_t sum_ms = 0;
    int count = 0;
    std::atomic<int> width{0}, height{0}, fps10{0}, enc10{0};
};
Stats stats;

struct Threads {
    std::atomic<int> next_number{0};
    std::atomic<bool> quit{false};
    pthread_t handle[2] = {};
    // Threads created so far; exactly handle[0] to handle[started - 1] can be joined.
    int started = 0;
    bool running = false;
};
Threads threads;

// Capture threads with nothing to make wait here, not in a timed sleep: whoever comes to
// want pictures (a viewer, the web preview, the controller, a snapshot) calls wake.
struct Rest {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t wakes = 0; // under lock
};
Rest rest;

uint64_t rest_wakes()
{
    std::lock_guard<std::mutex> g(rest.lock);
    return rest.wakes;
}

// Until a wake after seen, or the threads are stopped.
void rest_until_wake(uint64_t seen)
{
    std::unique_lock<std::mutex> g(rest.lock);
    rest.cv.wait(g, [&] { return rest.wakes != seen || threads.quit.load(); });
}

// The per-thread pictures and skip state; each capture thread owns one.
struct Worker {
    int k = 0;
    // full holds the 720 x 576 picture and also the scaled result. field holds the 720 x 288
    // source for scaling, or the controller's reduced rendered picture. combined is allocated only
    // when a full-size raw preview and a smaller controller picture are wanted together.
    EncPicture full, field, combined;
    bool have_combined = false;
    std::unique_ptr<uint8_t[]> scratch;
    uint32_t last_seen = NONE_TAKEN;
    // Running sum of the skip rate; at 1000 one picture is left out and 1000 is subtracted.
    int skip_acc = 0;
    bool skip = false;
    int64_t last_ctrl_ms = -1000000;
};

void sleep_us(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

int64_t monotonic_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits its turn in ticket order, then lets the next ticket deliver: whatever path a
// picture takes after its ticket, the turn is always passed on.
class Turn {
public:
    explicit Turn(uint32_t t) : t_(t) {}
    ~Turn()
    {
        // The destructor waits too, so a picture abandoned early cannot pass the turn on while an
        // older ticket is still delivering. After a successful wait the ticket is still current
        // and this returns at once.
        wait();
        publish_ticket.store(t_ + 1);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // False only when the threads are being stopped (tests): then nothing is delivered.
    bool wait()
    {
        while (publish_ticket.load() != t_) {
            if (threads.quit.load())
                return false;
            sleep_us(200);
        }
        return true;
    }

private:
    uint32_t t_;
};

// Adds one pass to the window; its time runs from start_ms to now, including any wait for the
// turn. Passes that were throttled or failed count as well, and hand back the old size.
void stats_add(int64_t start_ms, int width, int height)
{
    int64_t now = now_ms();
    std::lock_guard<std::mutex> g(stats.lock);
    stats.sum_ms += now - start_ms;
    stats.count++;
    int64_t window = now - stats.window_start_ms;
    // Both figures are kept in tenths: 25 passes in 1000 ms give fps10 = 250, and 500 ms of summed
    // time over them gives enc10 = 200, or 20.0 ms. Neither division can meet zero, as the window
    // is at least 1000 here and count was just raised.
    if (window >= STATS_WINDOW_MS) {
        stats.fps10.store(int(int64_t(stats.count) * 10000 / window));
        stats.enc10.store(int(stats.sum_ms * 10 / stats.count));
        stats.window_start_ms = now;
        stats.sum_ms = 0;
        stats.count = 0;
    }
    stats.width.store(width);
    stats.height.store(height);
}

// Line 0 carries the widescreen signalling; it is shown black.
void wss_blank(EncPicture& p)
{
    if (wss_check_line(p.y.data(), p.width)) {
        memset(p.y.data(), 0, size_t(p.width));
        memset(p.cb.data(), 128, size_t(p.width / 2));
        memset(p.cr.data(), 128, size_t(p.width / 2));
    }
}

void black(EncPicture& p)
{
    // Luma 16 is black in video range and chroma 128 is neutral. The chroma planes have half the
    // width but the full height (4:2:2).
    memset(p.y.data(), 16, size_t(p.width) * size_t(p.height));
    memset(p.cb.data(), 128, size_t(p.width / 2) * size_t(p.height));
    memset(p.cr.data(), 128, size_t(p.width / 2) * size_t(p.height));
}

// Status 0x00021234 selects buffer 2 and carries sequence number 0x1234. Callers test the result
// for null before copying.
const uint8_t* newest_buffer(uint32_t status)
{
    return frame_buffer(int(status >> reg::PICTURE_BUF_SHIFT & 3));
}

// A copy of picture seq is used only if its buffer was not written again while it was read:
// a capture thread slowed past the buffers' turn would otherwise deliver a torn picture.
bool copied_whole(const Worker& w, uint32_t seq)
{
    if (auto hook = params.after_copy.load())
        hook(w.k);
    return frame_intact(seq);
}

// Stores the JPEG of the given request, unless a newer request came meanwhile.
void snapshot_store(uint32_t request, const EncPicture& p)
{
    // The lock makes the comparison and the copy one step against snapshot_request. The caller
    // must already have checked that the JPEG fits SNAPSHOT_BYTES.
    std::lock_guard<std::mutex> g(snap.lock);
    if (request != snap.current)
        return;
    if (!snap.buf)
        snap.buf.reset(new (std::nothrow) uint8_t[SNAPSHOT_BYTES]);
    // Without memory the request is dropped quietly; len stays 0 and snapshot_take returns null.
    if (!snap.buf)
        return;
    memcpy(snap.buf.get(), p.jpeg.get(), p.jpeg_len);
    snap.len.store(p.jpeg_len);
}

// The test's hold of one snapshot encoder between its JPEG and the store.
std::atomic<int> snap_hold{int(SnapshotHold::none)};

void snapshot_make(Worker& w, uint32_t request)
{
    const uint32_t status = reg_read(reg::PICTURE);
    const uint8_t* src = newest_buffer(status);
    // No picture yet, or one torn while copied: the next pass tries again, unless a newer
    // request came meanwhile.
    auto again = [&] {
        uint32_t none = 0;
        snap.request.compare_exchange_strong(none, request);
    };
    if (!src)
        return again();
    EncPicture& p = w.full;
    p.width = FULL_W;
    p.height = FULL_H;
    if (frame_copy(p, src, CAPTURE_PITCH) != 0)
        return;
    if (!copied_whole(w, status & reg::PICTURE_SEQ_MASK))
        return again();
    if (jpeg_encode_422_filtered(p, SNAPSHOT_QUALITY, true) != 0 || p.jpeg_len == 0 || p.jpeg_len > SNAPSHOT_BYTES)
        return;
    int armed = int(SnapshotHold::armed);
    const bool held = snap_hold.compare_exchange_strong(armed, int(SnapshotHold::waiting));
    while (held && snap_hold.load() == int(SnapshotHold::waiting) && !threads.quit.load())
        sleep_us(1000);
    snapshot_store(request, p);
    if (held)
        snap_hold.store(int(SnapshotHold::done));
}

// Web preview message, little-endian:
//   offset  size  content
//   0       3     "ORB"
//   3       1     type: 2 = JPEG with size header, 5 = raw planar YCbCr 4:2:2
//   4       2     width
//   6       2     height
//   8       rest  type 2: the JPEG file; type 5: Y (w × h), then Cb, then Cr (w/2 × h each)
void preview_build(const EncPicture& p, bool raw)
{
    const size_t plane = size_t(p.width) * size_t(p.height);
    // For a raw 720 x 576 picture, plane is 414720; Cb and Cr add half of that each, so the
    // message has 829448 bytes with its header.
    const size_t len = 8 + (raw ? plane * 2 : p.jpeg_len);
    std::lock_guard<std::mutex> g(preview.lock);
    if (preview.capacity < len) {
        // The old block is released before the new one is requested, so the two never occupy
        // memory together. Its content is not needed, as the whole message is rewritten.
        preview.data.reset();
        preview.data.reset(new (std::nothrow) uint8_t[len + PREVIEW_HEADROOM]);
        preview.capacity = preview.data ? len + PREVIEW_HEADROOM : 0;
        if (!preview.data)
            return;
    }
    uint8_t* m = preview.data.get();
    memcpy(m, "ORB", 3);
    m[3] = raw ? 5 : 2;
    // Low byte first: width 720 (0x2D0) is stored as D0 02.
    m[4] = uint8_t(p.width);
    m[5] = uint8_t(p.width >> 8);
    m[6] = uint8_t(p.height);
    m[7] = uint8_t(p.height >> 8);
    if (raw) {
        memcpy(m + 8, p.y.data(), plane);
        memcpy(m + 8 + plane, p.cb.data(), plane / 2);
        memcpy(m + 8 + plane + plane / 2, p.cr.data(), plane / 2);
    } else {
        memcpy(m + 8, p.jpeg.get(), p.jpeg_len);
    }
    preview.len = len;
    preview.counter++;
}

// The three planes of src (w × h) scaled to dst (dw × dh) through the scratch plane.
void scale_planes(const EncPicture& src, EncPicture& dst, uint8_t* scratch, int dw, int dh)
{
    // Chroma is scaled with half the widths but the same heights. From 720 x 288, a 352 x 288
    // target needs only the horizontal step, while 176 x 144 needs both.
    const int sw = src.width, sh = src.height;
    struct Plane {
        const uint8_t* s;
        uint8_t* d;
        int sw, dw;
    };
    const Plane planes[3] = {{src.y.data(), dst.y.data(), sw, dw},
                             {src.cb.data(), dst.cb.data(), sw / 2, dw / 2},
                             {src.cr.data(), dst.cr.data(), sw / 2, dw / 2}};
    for (const Plane& pl : planes) {
        if (dh == sh) {
            scale_h(pl.s, pl.sw, sh, pl.d, pl.dw);
        } else {
            // Width goes first, so the scratch plane must hold dw x sh bytes: 320 x 576 = 184320
            // for the controller's rendered picture, well within SCRATCH_BYTES.
            scale_h(pl.s, pl.sw, sh, scratch, pl.dw);
            scale_v(scratch, pl.dw, sh, pl.d, dh);
        }
    }
    dst.width = dw;
    dst.height = dh;
}

void deliver_stream(const EncPicture& p, bool raw, uint32_t frame, int ts_step)
{
    StreamFormat f = stream_format();
    if (f.raw != raw || f.width != p.width || f.height != p.height)
        return; // the settings changed under this picture
    if (raw) {
        if (stream_sink.send_raw)
            stream_sink.send_raw(p.y.data(), p.cb.data(), p.cr.data(), p.width, p.height, frame, ts_step);
    } else if (p.jpeg_len > 0 && stream_sink.send_jpeg) {
        stream_sink.send_jpeg(p.jpeg.get(), p.jpeg_len, p.width, p.height, frame, ts_step);
    }
}

// A sink without this callback counts as having no sessions.
int video_sessions() { return stream_sink.video_sessions ? stream_sink.video_sessions() : 0; }

void render_picture(Worker& w, int mode, bool ctrl, int sessions)
{
    int64_t start;
    uint32_t t;
    {
        std::unique_lock<std::mutex> g(take.lock);
        start = now_ms();
        if (start < take.next_render_ms) {
            const int64_t wait_ms = take.next_render_ms - start;
            g.unlock();
            sleep_us(int(std::min(wait_ms, RENDER_PERIOD_MS)) * 1000);
            return;
        }
        take.next_render_ms = start + RENDER_PERIOD_MS;
        t = take.tickets++;
    }
    Turn turn(t);
    const bool raw = params.raw.load();
    const int quality = params.quality.load();
    EncPicture& p = w.full;
    p.width = FULL_W;
    p.height = FULL_H;
    p.jpeg_len = 0;
    if (render_scope_picture(mode, p.y.data(), p.cb.data(), p.cr.data(), ctrl) != 0)
        black(p);
    EncPicture& c = w.field;
    c.jpeg_len = 0;
    if (ctrl) {
        scale_planes(p, c, w.scratch.get(), CTRL_QUALITY_W, CTRL_H);
        jpeg_encode_420(c, quality);
    }
    if (!raw && sessions > 0)
        jpeg_encode_422(p, quality);
    if (int d = params.work_delay_us[w.k].load())
        sleep_us(d);
    if (!turn.wait())
        return;
    if (ctrl) {
        if (c.jpeg_len > 0 && controller_sink.preview_submit)
            controller_sink.preview_submit(c.jpeg.get(), c.jpeg_len, c.width, c.height);
    } else {
        deliver_stream(p, raw, t, 3600);
    }
    stats_add(start, FULL_W, FULL_H);
}

// The camera picture of one ticket: steps after the take, up to the hand-over.
void camera_picture(Worker& w, uint32_t c, uint32_t t, const uint8_t* src, int64_t start, bool web, bool ctrl)
{
    Turn turn(t);
    if (params.ctrl_throttle.load()) {
        if (start - w.last_ctrl_ms < CTRL_THROTTLE_MS) {
            stats_add(start, stats.width.load(), stats.height.load());
            return;
        }
        w.last_ctrl_ms = start;
    }
    const int size_index = std::clamp(params.size_index.load(), 0, 3);
    const Size size = SIZES[size_index];
    const bool raw = params.raw.load();
    const int quality = params.quality.load();
    const bool nr = params.nr_level.load() > 0;
    const bool combined = web && ctrl && params.ctrl_raw_web.load() && size_index != 0;
    bool full_raw = false;
    EncPicture* out = &w.full;
    bool made = false;
    if (src) {
        if (size_index == 0) {
            EncPicture& p = w.full;
            p.width = FULL_W;
            p.height = FULL_H;
            if (frame_copy(p, src, CAPTURE_PITCH) == 0 && copied_whole(w, c)) {
                wss_blank(p);
                chroma_vfilter(p, true);
                made = true;
            }
        } else {
            EncPicture& f = w.field;
            f.width = FULL_W;
            f.height = FIELD_H;
            bool copied = false;
            if (combined) {
                if (!w.have_combined)
                    w.have_combined = enc_picture_alloc(w.combined, FULL_W, FULL_H, CAPTURE_PITCH) == 0;
                EncPicture& cp = w.combined;
                if (w.have_combined) {
                    cp.width = FULL_W;
                    cp.height = FULL_H;
                    if (frame_copy(cp, src, CAPTURE_PITCH) == 0 && copied_whole(w, c)) {
                        wss_blank(cp);
                        for (int y = 0; y < FIELD_H; y++) {
                            memcpy(&f.y[size_t(y) * FULL_W], &cp.y[size_t(2 * y) * FULL_W], FULL_W);
                            memcpy(&f.cb[size_t(y) * FULL_W / 2], &cp.cb[size_t(2 * y) * FULL_W / 2], FULL_W / 2);
                            memcpy(&f.cr[size_t(y) * FULL_W / 2], &cp.cr[size_t(2 * y) * FULL_W / 2], FULL_W / 2);
                        }
                        chroma_vfilter(cp, true);
                        if (nr)
                            picture_nr(cp.y.data(), cp.cb.data(), cp.cr.data(), FULL_W, FULL_H, 2);
                        full_raw = true;
                        copied = true;
                    }
                }
            } else if (frame_copy(f, src, FIELD_PITCH) == 0 && copied_whole(w, c)) {
                wss_blank(f);
                copied = true;
            }
            if (copied) {
                chroma_vfilter(f, false);
                scale_planes(f, w.full, w.scratch.get(), size.w, size.h);
                made = true;
            }
        }
    }
    if (!made) {
        stats_add(start, stats.width.load(), stats.height.load());
        return;
    }
    if (nr)
        picture_nr(out->y.data(), out->cb.data(), out->cr.data(), out->width, out->height, 5);
    out->jpeg_len = 0;
    bool jpeg_ok = false;
    if (!raw)
        jpeg_ok = (ctrl && size.w == CTRL_QUALITY_W ? jpeg_encode_420(*out, quality) : jpeg_encode_422(*out, quality)) ==
                      0 &&
                  out->jpeg_len > 0;
    if (int d = params.work_delay_us[w.k].load())
        sleep_us(d);

    if (!turn.wait())
        return;
    if (!ctrl)
        deliver_stream(*out, raw, c, params.fps25.load() ? 3600 : 1800);
    if (web) {
        if (full_raw)
            preview_build(w.combined, true);
        else if (raw)
            preview_build(*out, true);
        else if (jpeg_ok)
            preview_build(*out, false);
    }
    if (jpeg_ok && ctrl && controller_sink.preview_submit)
        controller_sink.preview_submit(out->jpeg.get(), out->jpeg_len, out->width, out->height);
    stats_add(start, out->width, out->height);
}

// One pass of the endless loop.
void capture_pass(Worker& w)
{
    // Taken before anything is asked, so that a wish that comes after the questions below
    // finds its wake counted.
    const uint64_t wakes = rest_wakes();
    if (uint32_t request = snap.request.exchange(0))
        snapshot_make(w, request);

    const bool web = params.preview_wanted.load();
    const bool ctrl = params.ctrl_wanted.load();
    const int sessions = video_sessions();
    if (sessions == 0 && !web && !ctrl) {
        stats.fps10.store(0);
        if (snap.request.load() != 0)
            sleep_us(1000); // a snapshot waits for the first picture, or one not torn
        else
            rest_until_wake(wakes);
        return;
    }
    if (int mode = params.render_mode.load()) {
        render_picture(w, mode, ctrl, sessions);
        return;
    }

    uint32_t c, t, status;
    {
        std::unique_lock<std::mutex> g(take.lock);
        status = reg_read(reg::PICTURE);
        c = status & reg::PICTURE_SEQ_MASK;
        const int64_t now_us = monotonic_us();
        const int64_t period_us = params.fps25.load() ? 40000 : 20000;
        if (c != take.newest) {
            // It came after the last look: then, when that look was recent; else a period
            // after the one before when that time lies in between, so the estimate keeps
            // to the FPGA's pace; else now.
            const int64_t due_us = take.newest_us + period_us;
            const bool pinned = now_us - take.looked_us <= PINNED_US;
            take.newest_us = !pinned && due_us > take.looked_us && due_us <= now_us ? due_us : now_us;
            take.newest = c;
        }
        take.looked_us = now_us;
        bool leave = false;
        if (c == take.last_taken) {
            leave = true;
        } else if (c != w.last_seen) {
            w.last_seen = c;
            w.skip_acc += params.skip_rate[w.k].load();
            w.skip = w.skip_acc >= 1000;
            if (w.skip) {
                w.skip_acc -= 1000; // the other thread takes this one
                leave = true;
            }
        } else if (w.skip) {
            leave = true;
        }
        if (leave) {
            // Nothing new comes before the FPGA's next picture: sleeping until about then
            // spares the looks every millisecond in between, each a wake-up that cost a
            // viewer more than its picture's sends. Past that time, or with no picture
            // coming, it looks every millisecond.
            const int64_t wake_us = take.newest_us + period_us + (take.taker == w.k ? LOOK_TAKER_US : LOOK_WATCH_US);
            g.unlock();
            sleep_us(int(std::clamp<int64_t>(wake_us - now_us, 1000, period_us)));
            return;
        }
        take.last_taken = c;
        take.taker = w.k;
        t = take.tickets++;
    }
    camera_picture(w, c, t, newest_buffer(status), now_ms(), web, ctrl);
}

// May be called again after a failure; it succeeds only when the scratch plane and both pictures
// exist.
bool worker_alloc(Worker& w)
{
    w.scratch.reset(new (std::nothrow) uint8_t[SCRATCH_BYTES]);
    return w.scratch && enc_picture_alloc(w.full, FULL_W, FULL_H, CAPTURE_PITCH) == 0 &&
           enc_picture_alloc(w.field, FULL_W, FULL_H, CAPTURE_PITCH) == 0;
}

void* capture_thread(void*)
{
    // On Linux the nice value belongs to a thread, so this lowers only the calling thread and not
    // the whole process.
    setpriority(PRIO_PROCESS, pid_t(gettid()), 5);
    auto w = std::make_unique<Worker>();
    // The number picks the CPU as well as this thread's skip rate and test delay.
    w->k = threads.next_number.fetch_add(1) & 1;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(w->k, &cpus);
    pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus); // one CPU only: shares it
    // Without its pictures the thread waits for memory rather than end: it has taken no
    // ticket yet, so the other thread carries on alone meanwhile.
    while (!worker_alloc(*w) && !threads.quit.load())
        sleep_us(1000000);
    while (!threads.quit.load())
        capture_pass(*w);
    return nullptr;
}

} // namespace

void capture_set_stream_sink(const CaptureStreamSink& sink) { stream_sink = sink; }
void capture_set_controller_sink(const CaptureControllerSink& sink) { controller_sink = sink; }
void capture_set_web_sink(const CaptureWebSink& sink) { web_sink = sink; }
const CaptureStreamSink& capture_stream_sink() { return stream_sink; }
const CaptureControllerSink& capture_controller_sink() { return controller_sink; }
const CaptureWebSink& capture_web_sink() { return web_sink; }

// Returns 0 when already running, and also when just one of the two threads could be created,
// since one can do all the work alone. It returns -1 without the register bank or the D1 workers.
int capture_start()
{
    if (threads.running)
        return 0;
    if (!bank_present())
        return -1;
    if (d1_workers_start() != 0) {
        log_warn("stream: geen D1-werkthreads");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(stats.lock);
        // Starts the first window now; from 0 it would span all the time before the start and give
        // a rate near zero.
        stats.window_start_ms = now_ms();
    }
    // Must be cleared before the threads are created, as they leave their loop as soon as they see
    // it set.
    threads.quit.store(false);
    for (int i = threads.started; i < 2; i++) {
        if (thread_start_worker(&threads.handle[i], capture_thread) != 0)
            break;
        threads.started = i + 1;
    }
    threads.running = threads.started > 0;
    return threads.running ? 0 : -1;
}

bool capture_running() { return threads.running; }

void capture_wake()
{
    {
        std::lock_guard<std::mutex> g(rest.lock);
        rest.wakes++;
    }
    rest.cv.notify_all();
}

void capture_set_params(const CaptureParams& p)
{
    params.size_index.store(std::clamp(p.size_index, 0, 3));
    params.quality.store(p.quality);
    params.raw.store(p.raw);
    params.render_mode.store(p.render_mode);
    params.fps25.store(p.fps25);
    params.chroma_filter.store(p.chroma_filter);
    params.nr_level.store(p.nr_level);
    if (!params.ctrl_wanted.exchange(p.ctrl_wanted) && p.ctrl_wanted)
        capture_wake();
    params.ctrl_throttle.store(p.ctrl_throttle);
    params.ctrl_raw_web.store(p.ctrl_raw_web);
}

CaptureParams capture_params()
{
    CaptureParams p;
    p.size_index = params.size_index.load();
    p.quality = params.quality.load();
    p.raw = params.raw.load();
    p.render_mode = params.render_mode.load();
    p.fps25 = params.fps25.load();
    p.chroma_filter = params.chroma_filter.load();
    p.nr_level = params.nr_level.load();
    p.ctrl_wanted = params.ctrl_wanted.load();
    p.ctrl_throttle = params.ctrl_throttle.load();
    p.ctrl_raw_web = params.ctrl_raw_web.load();
    return p;
}

void capture_set_stream_format(int size_index, bool raw, int render_mode)
{
    params.fmt_size_index.store(std::clamp(size_index, 0, 3));
    params.fmt_raw.store(raw);
    params.fmt_render_mode.store(render_mode);
}

void capture_set_skip_rate(int thread, int per_mille)
{
    // The ceiling of 900 makes each thread still take at least one in ten of the pictures it finds
    // free. Other thread numbers are ignored.
    if (thread == 0 || thread == 1)
        params.skip_rate[thread].store(std::clamp(per_mille, 0, 900));
}

int capture_skip_rate(int thread) { return thread == 0 || thread == 1 ? params.skip_rate[thread].load() : 0; }
void capture_set_preview_wanted(bool on)
{
    if (!params.preview_wanted.exchange(on) && on)
        capture_wake();
}
bool capture_preview_wanted() { return params.preview_wanted.load(); }

// Each receiver keeps its own counter and gets only the newest message; those built in between are
// lost to it. send runs with the preview lock held, so it must not call back in here, and a slow
// one delays the capture thread that builds the next preview.
bool capture_preview_send(uint32_t* last_counter, void (*send)(const uint8_t* msg, size_t len))
{
    std::lock_guard<std::mutex> g(preview.lock);
    if (preview.counter == *last_counter || preview.len == 0)
        return false;
    *last_counter = preview.counter;
    send(preview.data.get(), preview.len);
    return true;
}

StreamFormat stream_format()
{
    StreamFormat f;
    f.raw = params.fmt_raw.load();
    // Rendered pictures are always 720 x 576, whatever size is set. The index was clamped when
    // stored.
    Size s = params.fmt_render_mode.load() != 0 ? SIZES[0] : SIZES[params.fmt_size_index.load()];
    f.width = s.w;
    f.height = s.h;
    return f;
}

void snapshot_request()
{
    std::lock_guard<std::mutex> g(snap.lock);
    snap.len.store(0);
    if (++snap.current == 0)
        snap.current = 1;
    snap.request.store(snap.current);
    capture_wake();
}

const uint8_t* snapshot_take(size_t* len)
{
    // The exchange hands out each picture once; later calls return null until a new one is stored.
    // The buffer stays owned here and keeps its content until a later request is stored or the
    // test reset frees it.
    size_t n = snap.len.exchange(0);
    if (len)
        *len = n;
    return n ? snap.buf.get() : nullptr;
}

bool spectrum_streaming() { return params.render_mode.load() == 1 && video_sessions() > 0; }

CaptureFigures capture_figures()
{
    CaptureFigures f;
    // The picture register is read only when the bank is present; the remaining figures come from
    // the statistics.
    if (bank_present()) {
        uint32_t st = reg_read(reg::PICTURE);
        f.colour = st & reg::PICTURE_COLOUR;
        f.burst = st & reg::PICTURE_BURST;
    }
    f.width = stats.width.load();
    f.height = stats.height.load();
    f.fps = stats.fps10.load() / 10.0;
    f.enc_ms = stats.enc10.load() / 10.0;
    return f;
}

void capture_set_work_delay_for_test(int thread, int us)
{
    if (thread == 0 || thread == 1)
        params.work_delay_us[thread].store(us);
}

void capture_set_after_copy_for_test(void (*hook)(int thread)) { params.after_copy.store(hook); }

void capture_snapshot_hold_for_test(SnapshotHold s) { snap_hold.store(int(s)); }
SnapshotHold capture_snapshot_hold_for_test() { return SnapshotHold(snap_hold.load()); }

void capture_reset_for_test()
{
    threads.quit.store(true);
    capture_wake();
    for (int i = 0; i < threads.started; i++)
        pthread_join(threads.handle[i], nullptr);
    threads.started = 0;
    threads.running = false;
    threads.next_number.store(0);
    threads.quit.store(false);
    snap_hold.store(int(SnapshotHold::none));
    stream_sink = {};
    controller_sink = {};
    web_sink = {};
    capture_set_params({});
    params.quality.store(90);
    params.fps25.store(true);
    capture_set_stream_format(0, false, 0);
    params.skip_rate[0].store(0);
    params.skip_rate[1].store(0);
    params.preview_wanted.store(false);
    params.work_delay_us[0].store(0);
    params.work_delay_us[1].store(0);
    params.after_copy.store(nullptr);
    {
        std::lock_guard<std::mutex> g(take.lock);
        take.last_taken = NONE_TAKEN;
        take.tickets = 0;
        take.next_render_ms = 0;
        take.newest = NONE_TAKEN;
        take.newest_us = take.looked_us = 0;
        take.taker = -1;
    }
    publish_ticket.store(0);
    {
        std::lock_guard<std::mutex> g(preview.lock);
        preview.data.reset();
        preview.capacity = preview.len = 0;
        preview.counter = 0;
    }
    {
        std::lock_guard<std::mutex> g(snap.lock);
        snap.request.store(0);
        snap.current = 0;
        snap.buf.reset();
        snap.len.store(0);
    }
    {
        std::lock_guard<std::mutex> g(stats.lock);
        stats.window_start_ms = 0;
        stats.sum_ms = 0;
        stats.count = 0;
    }
    stats.width.store(0);
    stats.height.store(0);
    stats.fps10.store(0);
    stats.enc10.store(0);
}
