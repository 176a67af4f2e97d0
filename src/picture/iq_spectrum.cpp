// The analysis thread and its per-tick scheduler: IQ capture from the AD936x, the IF and
// baseband spectra with their "ORB" message and JSON, and the channel measurements of the IF job.
#include "picture/iq_spectrum.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/cfg.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/orb.h"
#include "core/thread.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "picture/fft.h"
#include "picture/picture_keys.h"
#include "rx/receiver.h"
#include "rx/rx_keys.h"
#include "rx/tune.h"

namespace {

// One bin of the 2048-point transform at 54 MS/s. A message value averages two neighbouring bins,
// so 1024 values cover the whole 54 MHz.
constexpr double IF_BIN_HZ = 54e6 / 2048;          // 26367.1875
constexpr double IF_VALUE_HZ = 2 * IF_BIN_HZ;      // 52734.375
// Both ways of making the baseband spectrum land on this spacing: 27 MS/s over 2048 points and 54
// MS/s over 4096 points each give 13183.59375 Hz per bin, so a value index is also a bin index.
constexpr double BB_VALUE_HZ = 13.5e6 / SPEC_VALUES; // 13183.59375
// A complex tone of amplitude 2048 on a bin centre, through the 2048-point Hann window
// (coefficient sum 1024), peaks at 2^21; its square is 2^42.
constexpr double IF_FULL_SCALE = 4398046511104.0;  // 2^42: power of a full-scale block
constexpr double IF_DBUV_OFFSET = 111.5;
constexpr double BB_HZ_PER_CODE = 411.9873;        // deviation per demodulator code
// Turns the phase step between two samples into a frequency: a step of pi gives 27 MHz, the
// largest deviation the demodulator can express.
constexpr double HZ_PER_RADIAN = 8594367;          // 54 MHz / 2 pi
constexpr double MEDIAN_SMOOTHING = 0.3;
constexpr int64_t REST_FRESH_MS = 1000;
constexpr size_t STORED_MAX = 2048;

// ---- tables and working buffers (built once) ----

struct Tables {
    FftTables fft2048, fft4096;
    std::vector<float> hann2048, hann4096;
    // Scratch of whoever runs a job: the analysis thread, or a test in its place.
    std::vector<float> in_re, in_im, out_re, out_im, demod;
    std::vector<double> power;
    std::vector<float> power_f;
};
// Has no lock: jobs run one at a time, and two at once would overwrite each other's scratch
// arrays.
Tables tables;
std::once_flag tables_once;

// Divides by n and not n - 1, which gives the periodic form of the window: w[0] is 0, w[n/2] is 1
// and the coefficients sum to n/2. The level references of both analyses rest on that sum.
void build_hann(std::vector<float>& w, int n)
{
    w.resize(size_t(n));
    for (int i = 0; i < n; i++)
        w[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
}

// Called by engine_start and again by each analysis, so that an analysis also works without the
// thread. The first call is the slow one, because fft_init times the transform paths; later calls
// return at once.
void ensure_tables()
{
    std::call_once(tables_once, [] {
        fft_init(tables.fft2048, 2048);
        fft_init(tables.fft4096, 4096);
        build_hann(tables.hann2048, 2048);
        build_hann(tables.hann4096, 4096);
        // Sized for the larger transform; the 2048-point one uses the first half.
        for (auto* v : {&tables.in_re, &tables.in_im, &tables.out_re, &tables.out_im})
            v->assign(4096, 0.0f);
        tables.demod.assign(size_t(SPEC_CAPTURE_SAMPLES), 0.0f);
        tables.power.assign(4096, 0.0);
        tables.power_f.assign(4096, 0.0f);
    });
}

// ---- measurements ----

// A running median of the last five values followed by first-order smoothing; the
// window restarts and the smoothing is skipped once the value has gone stale.
struct Smoothed {
    double window[5] = {};
    // Valid entries of window, which stay in order of arrival with the oldest first.
    int count = 0;
    double value = NAN;
    // Time of the last feed; 0 means never fed, which smoothed_feed treats as stale.
    int64_t at_ms = 0;
};

// Returns the new smoothed value. Fed 10, 20 and 30 in quick succession, the medians are 10, 15
// and 20, and the value goes 10, then 10 + 0.3 x 5 = 11.5, then 11.5 + 0.3 x 8.5 = 14.05.
double smoothed_feed(Smoothed& s, double x, int64_t now)
{
    bool fresh = s.at_ms != 0 && now - s.at_ms <= SPEC_EXPIRY_MS;
    if (!fresh)
        s.count = 0;
    if (s.count == 5) {
        std::memmove(s.window, s.window + 1, 4 * sizeof(double));
        s.count = 4;
    }
    s.window[s.count++] = x;
    // Insertion sort into a copy: sorting the window itself would lose the order of arrival that
    // decides which value drops out next.
    double sorted[5] = {};
    for (int i = 0; i < s.count; i++) {
        int k = i;
        for (; k > 0 && sorted[k - 1] > s.window[i]; k--)
            sorted[k] = sorted[k - 1];
        sorted[k] = s.window[i];
    }
    double med = s.count % 2 ? sorted[s.count / 2] : (sorted[s.count / 2 - 1] + sorted[s.count / 2]) / 2;
    // The value can be NaN while the window is still fresh, because measure_cn sets it so when it
    // cannot measure. Smoothing from NaN would stay NaN for good, so the median is taken as it is.
    s.value = fresh && !std::isnan(s.value) ? s.value + (med - s.value) * MEDIAN_SMOOTHING : med;
    s.at_ms = now;
    return s.value;
}

// Working state of the IF measurements: only the job runner touches it.
Smoothed cn27_work, cnv_work, level_work;

// What the main thread reads: copied under the analysis lock so a reader never sees a
// torn double or a value with the wrong time (32-bit ARM stores doubles in two words).
double median_of(std::vector<double>& v)
{
    // v must not be empty, and its elements are reordered; callers check the size first or pass a
    // list they no longer need in order.
    size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + long(mid), v.end());
    double m = v[mid];
    // After nth_element nothing before mid is larger than v[mid], so the lower middle value is the
    // maximum of that part. For {4, 1, 3, 2} this gives (3 + 2) / 2 = 2.5.
    if (v.size() % 2 == 0)
        m = (m + *std::max_element(v.begin(), v.begin() + long(mid))) / 2;
    return m;
}

// ---- analysis thread and job record ----

std::mutex analysis_lock;
std::condition_variable analysis_cv;
// The main thread moves it from 0 to 1 (post_job) and from 2 to 0 (spectrum_tick), the analysis
// thread from 1 to 2. While it is 1 the main thread must leave job, job_result and the capture
// buffers alone.
int job_state = 0; // 0 idle, 1 posted, 2 result ready; under analysis_lock
bool thread_stop = false;
// engine_off is set when the start fails and is not retried: spectrum_tick then returns at once
// until the reset for tests.
bool engine_started = false, engine_off = false;
pthread_t analysis_thread;

SpecJob job;                                  // owned by the thread while posted
uint8_t spec_msg[SPEC_MSG_BYTES];
// A view and not a copy: it points into spec_msg or at what scope_job returned, so it must be used
// up before the next job is posted.
std::span<const uint8_t> job_result;          // the message of the last job, empty = none
std::unique_ptr<int16_t[]> capture_buf;       // 16384 sample pairs
std::unique_ptr<int16_t[]> vector_buf;        // 1123200 sample pairs, on first use

// Callbacks into the other modules. A null entry is skipped or counts as no, 0 or unknown.
// scope_job is called on the analysis thread, so it must not touch main-thread state unguarded.
SpecPeers peers;

// ---- scheduler and publication (main thread) ----

int64_t t_bb = 0, t_if = 0, t_scope = 0;
std::vector<uint8_t> stored_msg;
int64_t stored_ms = 0;
// Time of the last REST request, 0 for none; it keeps the spectrum running for SPEC_EXPIRY_MS even
// when no page is open.
int64_t rest_request_ms = 0;
// "spec" and "spec_src" == "bb", asked every pass.
struct SpecSettings {
    bool on = false, bb = false;
};
CfgDerived<SpecSettings> spec_settings;

bool peer_yes(bool (*f)()) { return f && f(); }
int pages_looking() { return peers.page_count ? peers.page_count() : 0; }

// ---- message ----

void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
void put_f32(uint8_t* p, float f)
{
    // The bit pattern is copied with memcpy, since reading a float through an integer pointer is
    // undefined, and then written byte by byte so that the host's byte order does not matter.
    uint32_t v;
    memcpy(&v, &f, 4);
    put_u32(p, v);
}
void put_f64(uint8_t* p, double d)
{
    uint64_t v;
    memcpy(&v, &d, 8);
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(v >> (8 * i));
}
// The top byte is widened to unsigned before its shift: as an int, a value of 128 or more shifted
// by 24 would run into the sign bit.
uint32_t get_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
float get_f32(const uint8_t* p)
{
    uint32_t v = get_u32(p);
    float f;
    memcpy(&f, &v, 4);
    return f;
}
double get_f64(const uint8_t* p)
{
    uint64_t v = get_u32(p) | uint64_t(get_u32(p + 4)) << 32;
    double d;
    memcpy(&d, &v, 8);
    return d;
}

// Spectrum message, 1056 bytes, little-endian:
//
//   offset size  field
//        0    3  "ORB"
//        3    1  type 3
//        4    1  kind: 0 IF, 1 baseband
//        5    1  0
//        6    2  number of values N = 1024
//        8    4  f0: frequency of value 0, Hz (float)
//       12    4  df: spacing of the values, Hz (float)
//       16    8  loHz: RX LO frequency, Hz (double)
//       24    4  centerHz: tuned carrier relative to the LO, Hz (float; 0 for baseband)
//       28    2  db0: level of value byte 0, dB (int16)
//       30    2  0
//       32    N  values: level = db0 + byte x 0.5 dB (0 below db0, 255 at 127.5 dB above)
void spectrum_message_write(uint8_t* msg, int kind, float f0_hz, float df_hz, double lo_hz, float center_hz,
                            int db0, const double* level_db)
{
    // Clears the reserved bytes too, so it has to come before the header and fields are written.
    memset(msg, 0, 32);
    orb_header(msg, ORB_SPECTRUM);
    msg[4] = uint8_t(kind);
    put_u16(msg + 6, SPEC_VALUES);
    put_f32(msg + 8, f0_hz);
    put_f32(msg + 12, df_hz);
    put_f64(msg + 16, lo_hz);
    put_f32(msg + 24, center_hz);
    // Goes through int16 to keep a negative level as two's complement: -110 is stored as the bytes
    // 92 FF (hex).
    put_u16(msg + 28, uint16_t(int16_t(db0)));
    for (int i = 0; i < SPEC_VALUES; i++) {
        double b = std::round((level_db[i] - db0) * 2);
        // Clamped while still a double, because converting an out-of-range double to uint8_t is
        // undefined. With db0 = -110, a level of -60.2 dB gives 99.6, rounded to byte 100, which
        // reads back as -60 dB.
        msg[32 + i] = uint8_t(b < 0 ? 0 : b > 255 ? 255 : b);
    }
}

// ---- IF measurements ----

double if_bin_hz(int k) { return (k < 1024 ? k : k - 2048) * IF_BIN_HZ; }
// The bins around the LO carry its leakage and DC offset.
bool if_bin_usable(int k) { return std::fabs(if_bin_hz(k)) >= IF_VALUE_HZ; }

// Estimates the noise per bin from the bands 15 to 20 MHz away from the carrier, then compares it
// with the power inside the video bandwidth and inside 27 MHz. p holds the summed bin powers in
// FFT order and u_scale is full scale for that number of blocks.
void measure_cn(const SpecJob& j, const double* p, double u_scale)
{
    // Where the carrier sits in this spectrum: with iq_sign -1 the spectrum is mirrored, so the
    // offset changes sign.
    const double c = j.iq_sign * double(j.carrier_hz);
    // AM jobs always leave here, as post_job gives them a video bandwidth of 0. The last 27 MHz
    // figure is posted again with its old time, so it keeps ageing, while the video figure becomes
    // NaN.
    if (!(j.video_bw_hz > 0 && j.ad_fir_off)) {
        cnv_work.value = NAN;
        measure_post_cn(cn27_work.value, cn27_work.at_ms, NAN, cnv_work.at_ms);
        return;
    }
    double sum_v = 0, sum_u = 0;
    int v = 0, u = 0;
    // Split by the side of the LO and not of the carrier. The quieter side is used further down,
    // so that a neighbouring signal in one noise band does not pass for noise.
    std::vector<double> noise_neg, noise_pos;
    for (int k = 0; k < 2048; k++) {
        if (!if_bin_usable(k))
            continue;
        double f = if_bin_hz(k), d = std::fabs(f - c);
        if (d <= j.video_bw_hz / 2) {
            sum_v += p[k];
            v++;
        }
        if (d <= 13.5e6) {
            sum_u += p[k];
            u++;
        }
        if (d >= 15e6 && d <= 20e6)
            (f <= 0 ? noise_neg : noise_pos).push_back(p[k]);
    }
    bool neg_ok = noise_neg.size() >= 16, pos_ok = noise_pos.size() >= 16;
    // With a carrier far from the LO one noise band can fall partly or wholly outside the captured
    // +-27 MHz; one side with 16 bins is enough.
    if (v < 8 || (!neg_ok && !pos_ok)) {
        cnv_work.value = NAN;
        measure_post_cn(cn27_work.value, cn27_work.at_ms, NAN, cnv_work.at_ms);
        return;
    }
    double e = INFINITY;
    if (neg_ok)
        e = std::min(e, median_of(noise_neg));
    if (pos_ok)
        e = std::min(e, median_of(noise_pos));
    // The receiver's own noise floor and the analogue filter's slope at 15..20 MHz.
    double l = e / u_scale - 1.832e-8;
    l = l > 0 ? l / 0.942 + 7.8e-9 : 7.8e-9;
    // Above 30 MHz of analogue bandwidth the corrected floor l replaces the raw median, and l is
    // at least 7.8e-9, so the division by e below is never by zero there. Narrower filters cut
    // more of the noise bands, so the raw median is scaled up instead.
    if (j.ana_bw_mhz > 30) {
        e = u_scale * l;
        if (j.ana_bw_mhz <= 40)
            e *= 1.27;
    } else {
        e *= 2.5;
    }
    // The sum over the signal bins still contains noise, so count x e is taken off first. With 100
    // bins, e = 1 and a sum of 1100 the ratio is 1000 / 100, or 10 dB. A sum at or below the noise
    // gives -10 instead of the logarithm of zero or less.
    auto cn_db = [e](double sum, int count) {
        double r = (sum - count * e) / (count * e);
        return r > 0 ? 10 * std::log10(r) : -10.0;
    };
    // Stamped with the time the job was posted and not the time it finished, so the age includes
    // the capture.
    smoothed_feed(cn27_work, cn_db(sum_u, u), j.posted_ms);
    smoothed_feed(cnv_work, cn_db(sum_v, v), j.posted_ms);
    measure_post_cn(cn27_work.value, cn27_work.at_ms, cnv_work.value, cnv_work.at_ms);
}

// Adds up the usable bins within the filter bandwidth around the carrier and refers the power to
// the input by taking off the receiver gain. A total equal to u_scale at 40 dB of gain reads 0 -
// 40 + 111.5 = 71.5.
void measure_level(const SpecJob& j, const double* p, double u_scale)
{
    const double c = j.iq_sign * double(j.carrier_hz);
    double total = 0;
    for (int k = 0; k < 2048; k++)
        if (if_bin_usable(k) && std::fabs(if_bin_hz(k) - c) <= j.filter_bw_hz / 2)
            total += p[k];
    double level = 10 * std::log10(total / u_scale + 1e-20) - j.gain_db + IF_DBUV_OFFSET;
    smoothed_feed(level_work, level, j.posted_ms);
    measure_post_level(level_work.value, level_work.at_ms);
}

// Two separate searches over the same bins: the carrier close to the tuned frequency, and a list
// of narrow peaks around the LO. Frequencies are handed on relative to the tuned carrier, with the
// mirroring undone.
void measure_am(const SpecJob& j, const double* p)
{
    const double c = j.iq_sign * double(j.carrier_hz);
    // Carrier: the strongest bin within 2 MHz, when it stands well above its surroundings.
    std::vector<double> near;
    int best = -1;
    for (int k = 0; k < 2048; k++) {
        if (!if_bin_usable(k) || std::fabs(if_bin_hz(k) - c) > 2e6)
            continue;
        near.push_back(p[k]);
        if (best < 0 || p[k] > p[best])
            best = k;
    }
    std::optional<double> carrier;
    // The size test must come first: with no usable bin in range best is still -1 and median_of
    // would get an empty list. The factor 100 asks for 20 dB above the median.
    if (near.size() > 16 && p[best] > 100 * median_of(near))
        carrier = j.iq_sign * (if_bin_hz(best) - c);

    // Peaks within 7.5 MHz of the LO, scanned from the lowest frequency upward.
    std::vector<int> band;
    for (int i = 0; i < 2048; i++) {
        // FFT order starts at 0 Hz, so the scan starts at bin 1024 (-27 MHz) and wraps to bin 0
        // halfway.
        int k = (i + 1024) % 2048;
        double af = std::fabs(if_bin_hz(k));
        if (if_bin_usable(k) && af >= 150e3 && af <= 7.5e6)
            band.push_back(k);
    }
    std::optional<SpecPeakList> list;
    if (band.size() > 16) {
        std::vector<double> powers;
        for (int k : band)
            powers.push_back(p[k]);
        // The lower bound keeps pk / m finite; with silent input no bin reaches 100 x 1e-30 and
        // the list stays empty.
        double m = std::max(median_of(powers), 1e-30);
        SpecPeakList l;
        for (int k : band) {
            // When the list is full the remaining, higher bins are dropped, however strong they
            // are.
            if (l.count == SPEC_MAX_PEAKS)
                break;
            double pk = p[k];
            if (pk < 100 * m)
                continue;
            // Keeps a bin when none of the three on either side is stronger. The comparison is
            // strict, so two equal neighbours both pass.
            bool beaten = false;
            for (int d = -3; d <= 3 && !beaten; d++) {
                int q = (k + d + 2048) % 2048;
                beaten = d != 0 && if_bin_usable(q) && p[q] > pk;
            }
            if (beaten)
                continue;
            double sum = 0;
            int n = 0;
            // Averages the bins 8 to 14 away on both sides, about 211 to 369 kHz, which lies clear
            // of the window's own width; a narrow peak must stand more than about 10 dB above
            // them.
            for (int d = 8; d <= 14; d++)
                for (int q : {(k + d) % 2048, (k - d + 2048) % 2048})
                    if (if_bin_usable(q)) {
                        sum += p[q];
                        n++;
                    }
            // A peak on the slope of a wider signal is part of that signal.
            if (n > 0 && sum / n > pk / 10)
                continue;
            l.peaks[l.count++] = {j.iq_sign * (if_bin_hz(k) - c), pk / m};
        }
        // The searched range relative to the carrier. A mirrored spectrum swaps its ends, hence
        // the min and max: iq_sign -1 with a carrier offset of 2 MHz (c = -2 MHz) gives 5.5 and
        // -9.5 MHz.
        double e1 = j.iq_sign * (-7.5e6 - c), e2 = j.iq_sign * (7.5e6 - c);
        l.edge_lo_hz = std::min(e1, e2);
        l.edge_hi_hz = std::max(e1, e2);
        l.at_ms = j.posted_ms;
        list = l;
    }
    // Posted even when nothing was found: an empty carrier and an empty list are results too.
    measure_post_am(carrier, j.posted_ms, list ? &*list : nullptr);
}

// ---- job runner ----

void run_posted_job()
{
    const bool vector = job.kind == SPEC_VECTOR;
    int16_t* buf = vector ? vector_buf.get() : capture_buf.get();
    int count = vector ? SPEC_VECTOR_SAMPLES : SPEC_CAPTURE_SAMPLES;
    // Cleared first, so that every early return below leaves no message and publish_result does
    // nothing.
    job_result = {};
    if (!buf)
        return;

    // Register 96 chooses what the capture stream carries; FPGAs without scope capture
    // do not have it.
    bool write96 = bank_present() && ((job.wfm_src && job.wfm_source) || job.scope_source);
    if (write96) {
        uint32_t source = job.wfm_src && job.wfm_source ? 1 : 3;
        uint32_t v = 0;
        switch (job.kind) {
        case SPEC_WAVEFORM: v = source | uint32_t(job.scope_line) << 2; break;
        case SPEC_VECTOR: v = source; break;
        case SPEC_BB: v = job.scope_source ? 2 : 0; break;
        default: v = 0; break;
        }
        reg_write(reg::SCOPE, v);
    }
    int mode = job.kind == SPEC_WAVEFORM || vector ? 2 : job.kind == SPEC_BB && job.scope_source ? 1 : 0;
    int n = iio_capture(buf, count, mode);
    // Put back before the sample count is checked, so a failed capture does not leave the stream
    // switched to scope data for the next job.
    if (write96)
        reg_write(reg::SCOPE, 0);
    if (n < SPEC_MIN_SAMPLES)
        return;

    switch (job.kind) {
    case SPEC_IF:
        // A length of 0 also comes from a job marked no_publish: its measurements have been posted
        // by then, but there is no message to send.
        if (size_t len = spectrum_if_job(job, buf, n, spec_msg))
            job_result = {spec_msg, len};
        break;
    case SPEC_BB:
        if (size_t len = spectrum_bb_job(job, buf, n, spec_msg))
            job_result = {spec_msg, len};
        break;
    default:
        if (peers.scope_job)
            job_result = peers.scope_job(job.kind, buf, n);
        break;
    }
}

void* analysis_main(void*)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Failing to bind is logged and otherwise harmless; the thread then runs on any CPU.
    CPU_SET(1, &set);
    if (int err = pthread_setaffinity_np(pthread_self(), sizeof set, &set))
        log_warn("spec: analysethread niet aan CPU 1 te binden (%s), draait ongebonden", strerror(err));
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(analysis_lock);
            // The condition is checked again on each wake-up, so spurious ones are harmless and a
            // job posted before the wait began is not missed.
            analysis_cv.wait(lk, [] { return job_state == 1 || thread_stop; });
            if (thread_stop)
                return nullptr;
        }
        // Runs without the lock, so the main thread can read job_state and go on during a long
        // capture; job_state 1 is what reserves the job data for this thread.
        run_posted_job();
        std::lock_guard<std::mutex> g(analysis_lock);
        // Changing the state under the lock also makes everything the job wrote visible to the
        // main thread once it reads 2.
        job_state = 2;
    }
}

// The tables and the buffer have to exist before the thread starts, because it uses them without
// checking for a later arrival.
int engine_start()
{
    ensure_tables();
    capture_buf.reset(new (std::nothrow) int16_t[size_t(SPEC_CAPTURE_SAMPLES) * 2]);
    if (!capture_buf) {
        log_err("spec: geen geheugen voor de opnamebuffer, spectrum uit");
        return -1;
    }
    if (int err = thread_start_worker(&analysis_thread, analysis_main)) {
        log_err("spec: analysethread niet gestart (%s), spectrum uit", strerror(err));
        return -1;
    }
    return 0;
}

// ---- scheduler ----

SpecDecision make(int kind, bool no_publish) { return {true, kind, no_publish}; }

// The waveform job when a scope is selected and its period has passed.
SpecDecision waveform_due(int64_t now, bool scope_fresh, bool rtsp)
{
    if (scope_fresh && now >= t_scope) {
        t_scope = now + (rtsp ? 120 : 37);
        return make(SPEC_WAVEFORM, false);
    }
    return {};
}

// An unpublished IF job every 500 ms keeps the measurements alive; else the waveform.
SpecDecision measure_or_waveform(int64_t now, bool scope_fresh, bool rtsp)
{
    if (now >= t_if) {
        t_if = now + 500;
        return make(SPEC_IF, true);
    }
    return waveform_due(now, scope_fresh, rtsp);
}

// Each call moves the timers of the job it returns, so its decision has to be carried out. Without
// baseband, every published IF job also serves the measurements and pushes t_if ahead. With
// baseband, an IF job for the measurements is slipped in every 500 ms.
SpecDecision spectrum_schedule(int64_t now, bool want_bb, bool scope_fresh, bool rtsp)
{
    int64_t bb_period = rtsp ? 250 : 125;
    if (now >= t_bb) {
        if (!want_bb) {
            t_bb = now + bb_period;
            t_if = now + 500;
            return make(SPEC_IF, false);
        }
        // t_bb is left as it is, so the postponed baseband job is due at the very next decision.
        if (now >= t_if) {
            t_if = now + 500;
            return make(SPEC_IF, true);
        }
        t_bb = now + bb_period;
        return make(SPEC_BB, false);
    }
    return want_bb ? measure_or_waveform(now, scope_fresh, rtsp) : waveform_due(now, scope_fresh, rtsp);
}

// Serves the spectrum first, then the measurements, then the vector capture, each at a slower pace
// than in spectrum_schedule because a vector job captures far more samples.
SpecDecision vector_schedule(int64_t now, bool want_bb, bool spectrum, bool scope_fresh, bool rtsp)
{
    if (!vector_buf) {
        vector_buf.reset(new (std::nothrow) int16_t[size_t(SPEC_VECTOR_SAMPLES) * 2]);
        // Without memory for the vector buffer the spectrum carries on alone; the allocation is
        // tried again at the next decision.
        if (!vector_buf)
            return spectrum_schedule(now, want_bb, scope_fresh, rtsp);
    }
    if (spectrum && now >= t_bb) {
        if (!want_bb) {
            t_bb = now + 330;
            return make(SPEC_IF, false);
        }
        if (now >= t_if) {
            t_if = now + 2000;
            return make(SPEC_IF, true);
        }
        t_bb = now + 330;
        return make(SPEC_BB, false);
    }
    if (now >= t_if) {
        t_if = now + 2000;
        return make(SPEC_IF, true);
    }
    if (now >= t_scope) {
        t_scope = now + 330;
        return make(SPEC_VECTOR, false);
    }
    return {};
}

int scope_line_now = 0; // line of the last scope selection, for register 96

// Copies every setting the job needs, so the analysis thread never reads the configuration or
// tuner state while the main thread changes it. Must be called while no job is posted, since job
// is filled in without the lock.
void post_job(const SpecDecision& d, int64_t now)
{
    job = SpecJob{};
    job.kind = d.kind;
    job.no_publish = d.no_publish;
    job.rx_swap = cfg_bool(KEY_RX_SWAP);
    job.rx_negq = cfg_bool(KEY_RX_NEGQ);
    job.iq_sign = job.rx_swap == job.rx_negq ? 1 : -1;
    job.am = tune_am_active();
    double filter_hz = active_filter_mhz() * 1e6;
    job.video_bw_hz = job.am ? 0 : filter_hz;
    job.filter_bw_hz = filter_hz > 0 ? filter_hz : 27e6;
    job.scope_source = board_fpga_newer_than(reg::BUILD_SCOPE_SOURCE);
    job.wfm_source = board_fpga_newer_than(reg::BUILD_WAVEFORM_SOURCE);
    job.wfm_src = cfg_bool(KEY_WFM_SRC);
    // Set by the spectrum_decide call that led to this job.
    job.scope_line = scope_line_now;
    job.ad_fir_off = cfg_bool(KEY_AD_FIR_OFF);
    job.ana_bw_mhz = ana_bw_mhz();
    job.carrier_hz = tune_nco_offset_hz();
    job.lo_hz = tune_lo_hz();
    double gain = peers.gain_db ? peers.gain_db() : NAN;
    // An unknown gain counts as 0 dB, so levels are then relative to the converter and not the
    // input.
    job.gain_db = std::isnan(gain) ? 0 : int(std::lround(gain));
    job.posted_ms = now;
    {
        // Taken after job is complete: the thread starts reading it as soon as it sees state 1.
        std::lock_guard<std::mutex> g(analysis_lock);
        job_state = 1;
    }
    analysis_cv.notify_one();
}

void publish_result(int64_t now)
{
    std::span<const uint8_t> m = job_result;
    if (m.empty())
        return;
    if (peers.to_pages)
        peers.to_pages(m.data(), m.size());
    if (job.kind == SPEC_IF || job.kind == SPEC_BB) {
        // Copied because the next job overwrites spec_msg, while REST and the API may ask for this
        // spectrum later. The JSON below is built from this copy, so it must be stored first.
        stored_msg.assign(m.begin(), m.begin() + long(std::min(m.size(), STORED_MAX)));
        stored_ms = now;
        if (peer_yes(peers.api_subscribed) && peers.to_api)
            if (JsonPtr j = spectrum_json())
                peers.to_api(json_print(j.get()));
    }
    if (job.kind == SPEC_IF && peers.ctrl_spectrum_submit)
        peers.ctrl_spectrum_submit(m.data(), m.size());
    if (peers.renderer_feed)
        peers.renderer_feed(m.data(), m.size());
}

} // namespace

// ---- analyses ----

size_t spectrum_if_job(const SpecJob& j, const int16_t* samples, int count, uint8_t* msg)
{
    ensure_tables();
    // Samples beyond the last whole block are ignored; a full capture of 16384 gives 8 blocks.
    const int blocks = count / 2048;
    if (blocks <= 0)
        return 0;
    Tables& t = tables;
    double* power = t.power.data();
    std::fill(power, power + 2048, 0.0);
    const float* w = t.hann2048.data();
    float *in_re = t.in_re.data(), *in_im = t.in_im.data(), *re = t.out_re.data(), *im = t.out_im.data();
    // Single precision is plenty for a sum of eight blocks.
    float* acc = t.power_f.data();
    std::fill(acc, acc + 2048, 0.0f);
    for (int b = 0; b < blocks; b++) {
        fft_load_iq(samples + size_t(b) * 2048 * 2, w, 2048, j.rx_swap, j.rx_negq, in_re, in_im);
        fft_forward(t.fft2048, in_re, in_im, re, im);
        fft_add_power(re, im, 2048, acc);
    }
    for (int k = 0; k < 2048; k++)
        power[k] = acc[k];
    const double u_scale = blocks * IF_FULL_SCALE;
    double levels[SPEC_VALUES];
    for (int r = 0; r < SPEC_VALUES; r++) {
        // Value 0 is -27 MHz: the upper half of the FFT (negative frequencies) comes first.
        int rp = r < 512 ? r : r - 1024;
        // Value 0 takes bins 1024 and 1025, value 511 bins 2046 and 2047, value 512 bins 0 and 1,
        // and value 1023 bins 1022 and 1023.
        int k = 2 * rp + 1024;
        double mean = (power[k] + power[k + 1]) / 2;
        levels[r] = 10 * std::log10(mean / u_scale + 1e-20) - j.gain_db + IF_DBUV_OFFSET;
    }
    // db0 follows the gain, so the same power lands on the same byte at any gain: full scale lies
    // 109.5 dB above db0, which is byte 219.
    spectrum_message_write(msg, SPEC_IF, -27e6f, float(IF_VALUE_HZ), double(j.lo_hz),
                           float(j.iq_sign * double(j.carrier_hz)), 2 - j.gain_db, levels);
    measure_cn(j, power, u_scale);
    measure_level(j, power, u_scale);
    if (j.am)
        measure_am(j, power);
    return j.no_publish ? 0 : SPEC_MSG_BYTES;
}

size_t spectrum_bb_job(const SpecJob& j, const int16_t* samples, int count, uint8_t* msg)
{
    ensure_tables();
    Tables& t = tables;
    double* power = t.power.data();
    std::fill(power, power + 4096, 0.0);
    float *in_re = t.in_re.data(), *in_im = t.in_im.data(), *re = t.out_re.data(), *im = t.out_im.data();
    int m, blocks;
    if (j.scope_source) {
        // The FPGA's demodulated baseband at 27 MS/s in the first word of each sample.
        m = 2048;
        // Blocks overlap by half, so samples faded out by one window count fully in the next:
        // 16384 samples give 14336 / 1024 + 1 = 15 blocks.
        blocks = count >= 2048 ? (count - 2048) / 1024 + 1 : 0;
        for (int b = 0; b < blocks; b++) {
            const int16_t* s = samples + size_t(b) * 1024 * 2;
            // A constant offset in the demodulated signal, as from a mistuned carrier, would
            // otherwise leak through the window into the lowest values.
            double mean = 0;
            for (int i = 0; i < 2048; i++)
                mean += s[2 * i];
            mean /= 2048;
            for (int i = 0; i < 2048; i++) {
                in_re[i] = float((s[2 * i] - mean) * BB_HZ_PER_CODE) * t.hann2048[size_t(i)];
                in_im[i] = 0;
            }
            fft_forward(t.fft2048, in_re, in_im, re, im);
            // The input is real, so the upper half of the transform mirrors the lower one and is
            // left out.
            for (int k = 0; k < 1024; k++)
                power[k] += double(re[k] * re[k] + im[k] * im[k]);
        }
    } else {
        // Older FPGAs: demodulate the I/Q samples here, with the tuned carrier moved to 0 Hz.
        m = 4096;
        // One more sample than the transform length, because the first demodulated value has no
        // predecessor and is skipped.
        blocks = count >= 4097 ? (count - 4097) / 2048 + 1 : 0;
        if (blocks > 0) {
            float* fm = t.demod.data();
            double step = -2 * M_PI * j.iq_sign * double(j.carrier_hz) / 54e6;
            std::complex<double> rot(1, 0), turn(std::cos(step), std::sin(step)), prev;
            int n = std::min(count, SPEC_CAPTURE_SAMPLES);
            for (int i = 0; i < n; i++) {
                double vi = samples[2 * i], vq = samples[2 * i + 1];
                if (j.rx_swap)
                    std::swap(vi, vq);
                if (j.rx_negq)
                    vq = -vq;
                std::complex<double> z = std::complex<double>(vi, vq) * rot;
                // The angle between successive samples is the phase step, always within +-pi, and
                // does not depend on the amplitude.
                fm[i] = i == 0 ? 0.0f : float(std::arg(z * std::conj(prev)) * HZ_PER_RADIAN);
                prev = z;
                rot *= turn;
                if ((i & 1023) == 1023)
                    rot /= std::abs(rot); // keep the rotator on the unit circle
            }
            // Counted again from n, which may be smaller than count: demod holds
            // SPEC_CAPTURE_SAMPLES values and no block may reach past them.
            blocks = std::min(blocks, (n - 4097) / 2048 + 1);
            for (int b = 0; b < blocks; b++) {
                const float* s = fm + 1 + size_t(b) * 2048;
                double mean = 0;
                for (int i = 0; i < 4096; i++)
                    mean += s[i];
                mean /= 4096;
                for (int i = 0; i < 4096; i++) {
                    in_re[i] = float(s[i] - mean) * t.hann4096[size_t(i)];
                    in_im[i] = 0;
                }
                fft_forward(t.fft4096, in_re, in_im, re, im);
                for (int k = 0; k < 2048; k++)
                    power[k] += double(re[k] * re[k] + im[k] * im[k]);
            }
        }
    }
    if (blocks <= 0)
        return 0;
    // dB relative to a deviation of +-13.5 MHz, summed over five bins (the window's width).
    const double c = m * 13.5e6 / 4;
    // A sine with 13.5 MHz of deviation peaks at m x 13.5e6 / 4 behind the Hann window, and its
    // two neighbour bins add a quarter of the peak power each. That makes 1.5 in total, so such a
    // tone reads 0 dB.
    const double ref = 1.5 * blocks * c * c;
    double levels[SPEC_VALUES];
    for (int i = 0; i < SPEC_VALUES; i++) {
        double e = 0;
        // At the ends of the range fewer bins are summed: value 0 takes bins 0 to 2.
        for (int k = std::max(0, i - 2); k <= i + 2 && k < m / 2; k++)
            e += power[k];
        levels[i] = 10 * std::log10(1e-20 + e / ref);
    }
    spectrum_message_write(msg, SPEC_BB, 0.0f, float(BB_VALUE_HZ), double(j.lo_hz), 0.0f, -110, levels);
    return j.no_publish ? 0 : SPEC_MSG_BYTES;
}

// ---- JSON and REST ----

JsonPtr spectrum_message_json(const uint8_t* msg, size_t len)
{
    if (!msg || len < 32 || memcmp(msg, "ORB", 3) != 0 || msg[3] != ORB_SPECTRUM)
        return nullptr;
    size_t n = size_t(msg[6] | msg[7] << 8);
    // The length comes from the message itself, so a cut-off message is refused here instead of
    // being read past its end.
    if (len < 32 + n)
        return nullptr;
    bool bb = msg[4] == SPEC_BB;
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "kind", bb ? "bb" : "if");
    cJSON_AddNumberToObject(o.get(), "f0Hz", get_f32(msg + 8));
    cJSON_AddNumberToObject(o.get(), "dfHz", get_f32(msg + 12));
    cJSON_AddNumberToObject(o.get(), "loHz", get_f64(msg + 16));
    cJSON_AddNumberToObject(o.get(), "centerHz", get_f32(msg + 24));
    cJSON_AddNumberToObject(o.get(), "db0", int16_t(msg[28] | msg[29] << 8));
    cJSON_AddNumberToObject(o.get(), "dbStep", 0.5);
    cJSON_AddStringToObject(o.get(), "unit", bb ? "dB" : "dBuV");
    cJSON_AddStringToObject(o.get(), "values", base64_encode(msg + 32, n).c_str());
    return o;
}

JsonPtr spectrum_json() { return spectrum_message_json(stored_msg.data(), stored_msg.size()); }

// The request is noted before the answer is known: a first request gets 503 but starts the
// analyses, so a repeat soon after can find a fresh spectrum.
int spectrum_rest_get(int64_t now, JsonPtr* out)
{
    rest_request_ms = now;
    if (stored_ms != 0 && now - stored_ms < REST_FRESH_MS) {
        if (JsonPtr j = spectrum_json()) {
            if (out)
                *out = std::move(j);
            return 200;
        }
    }
    return 503;
}

bool spectrum_wanted_elsewhere(int64_t now)
{
    return peer_yes(peers.api_subscribed) ||
           (rest_request_ms != 0 && now - rest_request_ms <= SPEC_EXPIRY_MS) || peer_yes(peers.streaming_spectrum);
}

// ---- scheduler ----

void spectrum_set_peers(const SpecPeers& p) { peers = p; }

// Combines who is watching, the scope selection and the timers into the next job. It advances the
// timers and sets scope_line_now, so it should be called once per free slot and its result used.
SpecDecision spectrum_decide(int64_t now)
{
    const SpecSettings& set = spec_settings.get([] { return SpecSettings{cfg_bool(KEY_SPEC), cfg_str(KEY_SPEC_SRC) == "bb"}; });
    bool wanted = (set.on && pages_looking() > 0) || spectrum_wanted_elsewhere(now);
    bool bb = set.bb;
    int line = 0;
    int selection = peers.scope_selection ? peers.scope_selection(now, &line) : 0;
    scope_line_now = line;
    bool scope_fresh = selection != 0, vector_mode = selection == 2;
    bool rtsp = peer_yes(peers.rtsp_playing);
    int render = peers.ctrl_render_request ? peers.ctrl_render_request() : 0;

    if (peer_yes(peers.ctrl_spectrum_wanted) || render != 0) {
        // Viewers of the web spectrum decide between IF and baseband first. Without them, a
        // control-spectrum request gets IF, and a render request gets baseband when it asks for 2.
        bool want_bb = peer_yes(peers.ctrl_spectrum_wanted) ? wanted && bb : wanted ? bb : render == 2;
        return vector_mode ? vector_schedule(now, want_bb, true, scope_fresh, rtsp)
                           : spectrum_schedule(now, want_bb, scope_fresh, rtsp);
    }
    if (vector_mode)
        return vector_schedule(now, bb, wanted, scope_fresh, rtsp);
    if (wanted)
        return spectrum_schedule(now, bb, scope_fresh, rtsp);
    // Nobody looks: keep the measurements alive, and the waveform if one is selected.
    return measure_or_waveform(now, scope_fresh, rtsp);
}

// Called repeatedly by the main thread and never waits for a job: it publishes a finished result,
// frees the slot and posts at most one new job.
void spectrum_tick(int64_t now)
{
    if (engine_off)
        return;
    if ((pages_looking() == 0 && !bank_present()) || peer_yes(peers.heat_holds))
        return;
    if (!engine_started) {
        if (engine_start() != 0) {
            engine_off = true;
            return;
        }
        engine_started = true;
    }
    int state;
    {
        std::lock_guard<std::mutex> g(analysis_lock);
        state = job_state;
    }
    // A job still running means nothing new is decided, so the timers stand still and due work is
    // picked up on a later tick.
    if (state == 1)
        return;
    if (state == 2) {
        // Publishing needs no lock, as the thread sleeps until state 1; the slot is freed
        // afterwards because job and job_result are still being read.
        publish_result(now);
        std::lock_guard<std::mutex> g(analysis_lock);
        job_state = 0;
    }
    SpecDecision d = spectrum_decide(now);
    if (d.run)
        post_job(d, now);
}

void spectrum_reset_for_test()
{
    // The thread is joined before the buffers are released, because a running job is finished
    // first and still writes to them.
    if (engine_started) {
        {
            std::lock_guard<std::mutex> g(analysis_lock);
            thread_stop = true;
        }
        analysis_cv.notify_all();
        pthread_join(analysis_thread, nullptr);
    }
    std::lock_guard<std::mutex> g(analysis_lock);
    // Left set, it would make the next analysis thread return as soon as it starts.
    thread_stop = false;
    job_state = 0;
    engine_started = engine_off = false;
    job = SpecJob{};
    job_result = {};
    capture_buf.reset();
    vector_buf.reset();
    peers = SpecPeers{};
    t_bb = t_if = t_scope = 0;
    stored_msg.clear();
    stored_ms = rest_request_ms = 0;
    spec_settings.forget();
    scope_line_now = 0;
    cn27_work = cnv_work = level_work = Smoothed{};
    measure_reset_for_test();
}
