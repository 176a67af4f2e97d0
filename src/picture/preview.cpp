// Preview delivery and stream settings: the settings turned into capture parameters each
// tick, the CPU balancing, the noise-reduction level, the web preview and the two D1 workers.
#include "picture/preview.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/mem.h"
#include "core/thread.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/capture.h"
#include "picture/convert.h"
#include "picture/noise.h"
#include "picture/picture_settings.h"
#include "picture/render.h"
#include "picture/scope.h"
#include "picture/wss.h"
#include "rx/am_assist.h"
#include "rx/lnb.h"
#include "rx/measure.h"
#include "rx/receiver.h"
#include "rx/rx_settings.h"
#include "rx/search.h"
#include "rx/tune.h"

namespace {

constexpr const char* SIZE_NAMES[4] = {"d1", "cif", "qcif", "qvga"};
constexpr int QVGA = 3;
constexpr int CTRL_MAX_QUALITY = 65;
constexpr int64_t BALANCE_PERIOD_MS = 100;
constexpr int64_t SCOPE_KEEPALIVE_MS = 1000;
constexpr int64_t WSS_POLL_MS = 200;
constexpr int LOAD_SAMPLES = 5;
constexpr int LOAD_MARGIN = 100;  // per mille
constexpr int SKIP_STEP = 50;     // per mille
constexpr int SKIP_TOP = 899;
constexpr int ENC_WINDOW = 50;    // pictures
constexpr int D1_W = 720, D1_H = 576, CIF_W = 352, CIF_H = 288, CIF_PITCH = 704;
constexpr double TNR_UP_DB[3] = {10, 6, 2}; // step up from level L while q < T[L]
constexpr double TNR_HYSTERESIS_DB = 2;

struct CpuSample {
    unsigned long long total, busy;
};

struct Balance {
    CpuSample ring[2][LOAD_SAMPLES] = {};
    int samples = 0, head = 0;
    int64_t next_ms = 0;
};
Balance bal;
CpuCountersSource cpu_source = nullptr;

struct Config {
    int size_index = 0;
    int tnr_level = 0;
    int64_t next_keepalive_ms = 0;
};
Config conf;
std::atomic<int> tnr_published{0};

struct D1Worker {
    pthread_t thread{};
    std::mutex lock;
    std::condition_variable wake;
    int state = 0; // 0 idle, 1 job posted, 2 result ready
    bool ok = false;
    EncPicture pic;
    bool have_pic = false;
    const uint8_t* src = nullptr;
    int quality = 90, slot = 2;
    bool raw = false;
    uint32_t seq = 0;
    uint32_t picture = 0; // sequence counter of src
    int64_t start_ms = 0;
};
D1Worker workers[2];

struct D1 {
    std::atomic<bool> running{false};
    std::atomic<bool> quit{false};
    std::atomic<int> next_number{0};
    int started = 0;
    bool fail_for_test = false;
    uint32_t next_job = 0, next_send = 0;
    uint32_t last_dispatched = 0x10000;
    int countdown = 0;
    std::optional<int> client;
};
D1 d1;

struct Delivery {
    int64_t next_wss_ms = 0;
    uint32_t last_counter = 0;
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

// ---- stream settings -------------------------------------------------------------

int size_index_of(const std::string& name)
{
    for (int i = 0; i < 4; i++)
        if (name == SIZE_NAMES[i])
            return i;
    return -1;
}

int render_mode_of(const std::string& src)
{
    if (src == "spectrum")
        return 1;
    if (src == "waveform")
        return 2;
    if (src == "vectorscope")
        return 3;
    return 0;
}

// The counters of CPU 0 and 1; false unless both are known.
bool read_cpu_samples(CpuSample out[2])
{
    CpuCounters c[2];
    if (!cpu_source || !cpu_source(c))
        return false;
    for (int cpu = 0; cpu < 2; cpu++) {
        if (c[cpu].count < 4)
            return false;
        unsigned long long total = 0;
        for (unsigned long long x : c[cpu].ticks)
            total += x;
        out[cpu] = {total, total - c[cpu].ticks[3] - c[cpu].ticks[4]}; // idle and iowait are fields 4 and 5
    }
    return true;
}

// Moves share of the pictures away from the capture thread on the busier CPU.
void shift_load(int busy_cpu)
{
    int other = 1 - busy_cpu;
    int other_rate = capture_skip_rate(other);
    if (other_rate > 0) {
        capture_set_skip_rate(other, std::max(0, other_rate - SKIP_STEP));
    } else {
        int rate = capture_skip_rate(busy_cpu);
        if (rate <= SKIP_TOP)
            capture_set_skip_rate(busy_cpu, rate + SKIP_STEP);
    }
}

void balance()
{
    CpuSample now[2];
    if (!read_cpu_samples(now))
        return;
    for (int c = 0; c < 2; c++)
        bal.ring[c][bal.head] = now[c];
    bal.head = (bal.head + 1) % LOAD_SAMPLES;
    bal.samples = std::min(bal.samples + 1, LOAD_SAMPLES);
    if (bal.samples < LOAD_SAMPLES)
        return;
    int load[2];
    for (int c = 0; c < 2; c++) {
        const CpuSample& oldest = bal.ring[c][bal.head]; // the slot written next
        unsigned long long dt = now[c].total - oldest.total;
        load[c] = dt == 0 ? -1 : int((now[c].busy - oldest.busy) * 1000 / dt);
    }
    if (load[0] - load[1] > LOAD_MARGIN)
        shift_load(0);
    else if (load[1] - load[0] > LOAD_MARGIN)
        shift_load(1);
}

int tnr_choose(double q)
{
    if (dac_tnr_present())
        return 0;
    std::string s = cfg_str(KEY_PREV_TNR);
    if (s == "licht")
        return 1;
    if (s == "middel")
        return 2;
    if (s == "sterk")
        return 3;
    if (s != "auto")
        return 0;
    if (search_active())
        return 0;
    if (std::isnan(q))
        return conf.tnr_level;
    int level = conf.tnr_level;
    while (level < 3 && q < TNR_UP_DB[level])
        level++;
    while (level > 0 && q > TNR_UP_DB[level - 1] + TNR_HYSTERESIS_DB)
        level--;
    return level;
}

void tnr_publish(int level)
{
    conf.tnr_level = level;
    tnr_published.store(level);
    picture_nr_set_level(level);
}

void renderer_inputs(int64_t now, int mode, bool rtsp_playing)
{
    RendererInputs in;
    std::optional<Lnb> lnb = lnb_active();
    in.lnb_selected = lnb.has_value();
    in.lnb_above = lnb_above();
    in.nc585 = cfg_bool(KEY_NC585);
    in.am = tune_am_active();
    in.ms = cfg_bool(KEY_MS);
    in.clamp = cfg_bool(KEY_CLAMP);
    in.ms_osd = cfg_bool(KEY_MS_OSD);
    in.scope_line = scope_line();
    in.lnb_lo_mhz = lnb_lo();
    in.filter_mhz = active_filter_mhz();
    in.f1_mhz = cfg_num(KEY_F1);
    in.f2_mhz = cfg_num(KEY_F2);
    renderer_set_inputs(in);
    if (now >= conf.next_keepalive_ms) {
        conf.next_keepalive_ms = now + SCOPE_KEEPALIVE_MS;
        if (mode != 1 && rtsp_playing)
            scope_keepalive(mode == 3);
    }
}

// ---- D1 workers ------------------------------------------------------------------

void wss_blank(EncPicture& p)
{
    if (wss_check_line(p.y.data(), p.width)) {
        memset(p.y.data(), 0, size_t(p.width));
        memset(p.cb.data(), 128, size_t(p.width / 2));
        memset(p.cr.data(), 128, size_t(p.width / 2));
    }
}

void* d1_thread(void*)
{
    setpriority(PRIO_PROCESS, pid_t(gettid()), 5);
    D1Worker& w = workers[d1.next_number.fetch_add(1) & 1];
    for (;;) {
        std::unique_lock<std::mutex> g(w.lock);
        w.wake.wait(g, [&] { return w.state == 1 || d1.quit.load(); });
        if (d1.quit.load())
            return nullptr;
        const uint8_t* src = w.src;
        const uint32_t picture = w.picture;
        const int slot = w.slot, quality = w.quality;
        const bool raw = w.raw;
        g.unlock();

        EncPicture& p = w.pic;
        p.width = D1_W;
        p.height = D1_H;
        p.jpeg_len = 0;
        bool ok = frame_copy(p, src, CAPTURE_PITCH) == 0 && frame_intact(picture);
        if (ok) {
            wss_blank(p);
            if (slot == 2)
                chroma_vfilter(p, true);
            picture_nr(p.y.data(), p.cb.data(), p.cr.data(), p.width, p.height, slot);
            if (!raw)
                ok = jpeg_encode_422(p, quality) == 0 && p.jpeg_len > 0;
        }
        g.lock();
        w.ok = ok;
        w.state = 2;
    }
}

// ---- delivery --------------------------------------------------------------------

void stats_count_picture(int64_t now)
{
    dl.fps_count++;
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
    const size_t plane = size_t(p.width) * size_t(p.height);
    if (type == 5) {
        const CapturePiece parts[4] = {{head, 8}, {p.y.data(), plane}, {p.cb.data(), plane / 2}, {p.cr.data(), plane / 2}};
        web.broadcast_parts(parts, 4);
    } else {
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

// Collect in job order: a result waits while the other worker still makes an older one.
void d1_collect()
{
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < 2; i++) {
            D1Worker& w = workers[i];
            D1Worker& other = workers[1 - i];
            int other_state;
            uint32_t other_seq;
            {
                std::lock_guard<std::mutex> g(other.lock);
                other_state = other.state;
                other_seq = other.seq;
            }
            {
                std::lock_guard<std::mutex> g(w.lock);
                if (w.state != 2 || (other_state != 0 && int32_t(other_seq - w.seq) < 0))
                    continue;
            }
            // State 2: the worker leaves its picture alone until the next job.
            if (w.ok && int32_t(w.seq - d1.next_send) >= 0) {
                send_picture(w.pic, w.raw ? 5 : 2);
                stats_delivered(w.start_ms);
                d1.next_send = w.seq + 1;
            }
            std::lock_guard<std::mutex> g(w.lock);
            w.state = 0;
        }
    }
}

// The frame buffer of a picture the FPGA has newly finished, nullptr when there is none
// or the start-up countdown still skips it.
// The newest picture's buffer once per picture, with its sequence counter in *seq.
const uint8_t* new_picture(uint32_t* seq)
{
    uint32_t status = reg_read(reg::PICTURE);
    uint32_t c = status & reg::PICTURE_SEQ_MASK;
    *seq = c;
    if (c == d1.last_dispatched)
        return nullptr;
    d1.last_dispatched = c;
    if (d1.countdown > 0) {
        d1.countdown--;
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
    for (D1Worker& w : workers) {
        std::unique_lock<std::mutex> g(w.lock);
        if (w.state != 0)
            continue;
        w.src = src;
        w.picture = seq;
        w.quality = int(cfg_num(KEY_STREAM_Q));
        w.raw = cfg_str(KEY_STREAM_FMT) == "raw";
        w.slot = 2;
        w.seq = d1.next_job++;
        w.start_ms = now;
        w.state = 1;
        picture_nr_set_level(conf.tnr_level);
        g.unlock();
        w.wake.notify_one();
        return;
    }
    // both busy: this picture is not encoded for the preview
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
    wss_blank(p);
    chroma_vfilter(p, false);
    int slot = cfg_num(KEY_PREV_FPS) >= 40 ? int(d1.last_dispatched & 1) : 0;
    picture_nr(p.y.data(), p.cb.data(), p.cr.data(), p.width, p.height, slot);
    if (jpeg_encode_422(p, int(cfg_num(KEY_STREAM_Q))) != 0 || p.jpeg_len == 0)
        return;
    send_picture(p, 1);
    stats_delivered(now);
}

// The first line's WSS, for the status even while no picture thread looks at it.
void wss_poll()
{
    uint32_t status = reg_read(reg::PICTURE);
    const uint8_t* src = frame_buffer(int(status >> reg::PICTURE_BUF_SHIFT & 3));
    if (!src)
        return;
    alignas(64) uint8_t raw[CAPTURE_PITCH];
    uint8_t line[D1_W];
    if (status & reg::PICTURE_PLANAR) {
        frame_copy(raw, src, 768); // one planar Y line, 64-byte blocks
        memcpy(line, raw, D1_W);
    } else {
        frame_copy(raw, src, CAPTURE_PITCH);
        for (int i = 0; i < D1_W; i++)
            line[i] = raw[2 * i]; // Y0 Cb Y1 Cr
    }
    wss_check_line(line, D1_W);
}

void workers_stop()
{
    d1.quit.store(true);
    for (D1Worker& w : workers) {
        std::lock_guard<std::mutex> g(w.lock);
        w.wake.notify_all();
    }
    for (int i = 0; i < d1.started; i++)
        pthread_join(workers[i].thread, nullptr);
    d1.started = 0;
    d1.running.store(false);
    d1.next_number.store(0);
    d1.quit.store(false);
    for (D1Worker& w : workers) {
        std::lock_guard<std::mutex> g(w.lock);
        w.state = 0;
        w.ok = false;
        w.src = nullptr;
        w.seq = 0;
    }
}

} // namespace

void stream_config_tick()
{
    const int64_t now = now_ms();
    const CaptureStreamSink& rtsp = capture_stream_sink();

    const std::string res = cfg_str(KEY_STREAM_RES);
    if (int i = size_index_of(res); i >= 0)
        conf.size_index = i;
    CaptureParams p;
    p.size_index = conf.size_index;
    double q = cfg_num(KEY_STREAM_Q);
    p.quality = std::isnan(q) ? 90 : int(q);
    const bool raw_wanted = cfg_str(KEY_STREAM_FMT) == "raw";
    double fps = cfg_num(KEY_PREV_FPS);
    p.fps25 = !(fps >= 40);
    p.chroma_filter = cfg_bool(KEY_PREV_CFILT);
    chroma_vfilter_set_enabled(p.chroma_filter);
    p.render_mode = res == "d1" ? render_mode_of(cfg_str(KEY_STREAM_SRC)) : 0;

    if (now >= bal.next_ms) {
        bal.next_ms = now + BALANCE_PERIOD_MS;
        balance();
    }

    const bool jpeg_forced = rtsp.jpeg_forced && rtsp.jpeg_forced();
    p.raw = raw_wanted && !jpeg_forced;
    capture_set_stream_format(p.size_index, p.raw, p.render_mode);

    const int sessions = rtsp.video_sessions ? rtsp.video_sessions() : 0;
    const CaptureControllerSink& ctrl = capture_controller_sink();
    if (ctrl.preview_wanted && ctrl.preview_wanted() && sessions == 0) {
        p.ctrl_wanted = true;
        p.ctrl_throttle = search_active() && sessions == 0 && !capture_preview_wanted();
        p.ctrl_raw_web = p.raw;
        p.render_mode = ctrl.render_request && ctrl.render_request() ? 1 : 0;
        p.size_index = QVGA;
        p.raw = false;
        p.quality = std::min(p.quality, CTRL_MAX_QUALITY);
    }

    const int level = tnr_choose(tune_am_active() ? am_snr() : measure_cn_video(now));
    tnr_publish(level);
    p.nr_level = level;
    capture_set_params(p);

    if (p.render_mode != 0)
        renderer_inputs(now, p.render_mode, sessions > 0);
}

void preview_tick()
{
    if (!bank_present()) {
        capture_set_preview_wanted(false);
        return;
    }
    const int64_t now = now_ms();
    if (now >= dl.next_wss_ms && d1.running.load()) {
        dl.next_wss_ms = now + WSS_POLL_MS;
        wss_poll();
    }
    const CaptureWebSink& web = capture_web_sink();
    if (!cfg_bool(KEY_PREV) || !web.client_count || web.client_count() == 0) {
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
    if (d1.running.load()) {
        d1_collect();
        d1_dispatch(now);
    } else {
        cif_fallback(now);
    }
}

int d1_workers_start()
{
    if (d1.running.load())
        return 0;
    if (!bank_present() || d1.fail_for_test)
        return -1;
    for (D1Worker& w : workers)
        if (!w.have_pic)
            w.have_pic = enc_picture_alloc(w.pic, D1_W, D1_H, CAPTURE_PITCH) == 0;
    if (!workers[0].have_pic || !workers[1].have_pic)
        return -1;
    while (d1.started < 2 && thread_start_worker(&workers[d1.started].thread, d1_thread) == 0)
        d1.started++;
    d1.running.store(d1.started == 2);
    return d1.running.load() ? 0 : -1;
}

bool d1_workers_running() { return d1.running.load(); }

void preview_d1_set(std::optional<int> client, bool on)
{
    if (on && client) {
        if (d1_workers_start() != 0)
            return;
        d1.client = client;
    } else {
        d1.client.reset();
    }
    d1.countdown = 2;
    if (bank_present())
        picture_regs_apply();
}

std::optional<int> preview_d1_client() { return d1.client; }

PreviewStats preview_stats() { return dl.figures; }
int preview_tnr_level() { return tnr_published.load(); }

void preview_set_cpu_source(CpuCountersSource source) { cpu_source = source; }
void preview_balance_step() { balance(); }

int preview_tnr_step(double quality_db)
{
    tnr_publish(tnr_choose(quality_db));
    return conf.tnr_level;
}

void preview_fail_workers_for_test(bool fail) { d1.fail_for_test = fail; }

void preview_reset_for_test()
{
    workers_stop();
    d1.fail_for_test = false;
    d1.next_job = d1.next_send = 0;
    d1.last_dispatched = 0x10000;
    d1.countdown = 0;
    d1.client.reset();
    bal = Balance{};
    cpu_source = nullptr;
    conf = Config{};
    tnr_published.store(0);
    dl.next_wss_ms = 0;
    dl.last_counter = 0;
    dl.enc_sum_ms = 0;
    dl.enc_count = 0;
    dl.fps_count = 0;
    dl.fps_window_ms = 0;
    dl.figures = {};
}
