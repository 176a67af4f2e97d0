// The channel measurements of the analysis thread, read by the supervisor, the seek and
// the status message from the main thread.
#include "rx/measure.h"

#include <mutex>

namespace {

// Holds the latest channel measurements so that one thread can post them while another reads. C/N
// and level share one lock and expire on reading; the AM carrier and peak list share a second lock
// and are returned as copies with their time stamps, which the reader must judge.
struct Published {
    double cn27 = NAN, cnv = NAN, level = NAN;
    int64_t cn27_ms = 0, cnv_ms = 0, level_ms = 0;
};
std::mutex published_lock;
Published published;

std::mutex peak_lock; // the AM seek reads the peaks while the next job runs
SpecAmCarrier am_carrier;
SpecPeakList am_peaks;

// A value exactly 3000 ms old still counts; at 3001 ms it reads as NaN. Time 0 means nothing was
// posted.
double expired_or(double v, int64_t at_ms, int64_t now)
{
    return at_ms != 0 && now - at_ms <= SPEC_EXPIRY_MS ? v : NAN;
}

} // namespace

void measure_post_cn(double cn27, int64_t cn27_ms, double cn_video, int64_t cn_video_ms)
{
    std::lock_guard<std::mutex> g(published_lock);
    published.cn27 = cn27;
    published.cn27_ms = cn27_ms;
    published.cnv = cn_video;
    published.cnv_ms = cn_video_ms;
}

void measure_post_level(double dbuv, int64_t at_ms)
{
    std::lock_guard<std::mutex> g(published_lock);
    published.level = dbuv;
    published.level_ms = at_ms;
}

void measure_post_am(std::optional<double> carrier_hz, int64_t at_ms, const SpecPeakList* list)
{
    std::lock_guard<std::mutex> g(peak_lock);
    // A job without a carrier leaves the previous one and its time in place, so readers see it age
    // instead of vanish.
    if (carrier_hz) {
        am_carrier.offset_hz = *carrier_hz;
        am_carrier.at_ms = at_ms;
    }
    if (list)
        am_peaks = *list;
}

double measure_cn27(int64_t now)
{
    std::lock_guard<std::mutex> g(published_lock);
    return expired_or(published.cn27, published.cn27_ms, now);
}

double measure_cn_video(int64_t now)
{
    std::lock_guard<std::mutex> g(published_lock);
    return expired_or(published.cnv, published.cnv_ms, now);
}

double measure_level_dbuv(int64_t now)
{
    std::lock_guard<std::mutex> g(published_lock);
    return expired_or(published.level, published.level_ms, now);
}

SpecAmCarrier measure_am_carrier()
{
    std::lock_guard<std::mutex> g(peak_lock);
    return am_carrier;
}

SpecPeakList measure_am_peaks()
{
    std::lock_guard<std::mutex> g(peak_lock);
    return am_peaks;
}

void measure_reset_for_test()
{
    {
        // The inner block releases this lock before the second is taken, so the two are not held
        // together.
        std::lock_guard<std::mutex> g(published_lock);
        published = Published{};
    }
    std::lock_guard<std::mutex> g(peak_lock);
    am_carrier = SpecAmCarrier{};
    am_peaks = SpecPeakList{};
}
