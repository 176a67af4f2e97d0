// The two D1 workers: threads that make the full-size 720 × 576 pictures of the web
// preview from frame memory (copy, WSS blanking, filters, JPEG) and hand them back in order.
#include "picture/d1_workers.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/thread.h"
#include "hw/board.h"
#include "picture/capture.h"
#include "picture/wss.h"

namespace {

constexpr int D1_W = 720, D1_H = 576;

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
};
D1 d1;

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
            wss_blank_line(p.y.data(), p.cb.data(), p.cr.data(), p.width);
            // Without noise reduction between them, the filter rides along in the encoder's
            // input instead of a pass of its own over the copied planes.
            if (!raw && slot == 2 && !picture_nr_active()) {
                ok = jpeg_encode_422_filtered(p, quality, true) == 0 && p.jpeg_len > 0;
            } else {
                if (slot == 2)
                    chroma_vfilter(p, true);
                picture_nr(p.y.data(), p.cb.data(), p.cr.data(), p.width, p.height, slot);
                if (!raw)
                    ok = jpeg_encode_422(p, quality) == 0 && p.jpeg_len > 0;
            }
        }
        g.lock();
        w.ok = ok;
        w.state = 2;
    }
}

} // namespace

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

bool d1_workers_post(const uint8_t* src, uint32_t picture_seq, int quality, bool raw, int64_t now)
{
    for (D1Worker& w : workers) {
        std::unique_lock<std::mutex> g(w.lock);
        if (w.state != 0)
            continue;
        w.src = src;
        w.picture = picture_seq;
        w.quality = quality;
        w.raw = raw;
        w.slot = 2;
        w.seq = d1.next_job++;
        w.start_ms = now;
        w.state = 1;
        g.unlock();
        w.wake.notify_one();
        return true;
    }
    return false;
}

void d1_workers_collect(D1Deliver deliver)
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
                deliver(w.pic, w.raw, w.start_ms);
                d1.next_send = w.seq + 1;
            }
            std::lock_guard<std::mutex> g(w.lock);
            w.state = 0;
        }
    }
}

void d1_workers_fail_for_test(bool fail) { d1.fail_for_test = fail; }

void d1_workers_reset_for_test()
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
    d1.fail_for_test = false;
    d1.next_job = d1.next_send = 0;
}
