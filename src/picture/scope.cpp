// Waveform and vectorscope: the selection and calibration requests of the main thread, and
// the jobs that turn scope captures into "ORB" messages on the analysis thread.
#include "picture/scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/notice.h"
#include "core/orb.h"
#include "core/rundir.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/iq_spectrum.h"
#include "picture/picture_keys.h"
#include "rx/rx_keys.h"

namespace {

constexpr int64_t SELECTION_MS = 3000;
constexpr int LINE_SAMPLES = 1728;        // 64 µs at 27 MHz
constexpr int LATE_MARK = 204;            // the line mark comes this many samples after the line start
constexpr int AUTO_LINE = 135;
constexpr int WAVE_RECORDS = 16;
constexpr int WAVE_MAX_SAMPLES = SPEC_CAPTURE_SAMPLES;
constexpr int HIST_MAX_LINES = 320;
constexpr int HIST_BINS = 512;
constexpr int VSYNC_SAMPLES = 41472;      // 24 lines
constexpr int VECTOR_POINTS = 1400;
constexpr int CAL_LINES = 600;
constexpr double HZ_PER_CODE = 5022.4;    // deviation of one waveform-source code at 1 MHz/V
constexpr double DEEMPH_GAIN = 0.2843;    // the de-emphasis network's gain at the measured frequencies

// Each message buffer holds its kind's largest message.
constexpr size_t WAVE_MSG_BYTES = 72 + 2 * size_t(WAVE_MAX_SAMPLES);
constexpr size_t HIST_MSG_BYTES = 8 + size_t(2 + 2 * HIST_BINS) * HIST_MAX_LINES;
constexpr size_t VSYNC_MSG_BYTES = 8 + 2 * size_t(VSYNC_SAMPLES);
constexpr size_t VECTOR_MSG_BYTES = 8 + 2 * (4 + size_t(VECTOR_POINTS) * 4);
constexpr size_t FIELD_MSG_BYTES = std::max({HIST_MSG_BYTES, VSYNC_MSG_BYTES, VECTOR_MSG_BYTES});

struct CalRequest {
    uint32_t generation = 0; // a new request (start or stop) restarts the collection
    bool active = false;
    double target_mv = 0;
};

// What a job needs from the main thread, copied when the scheduler decides, i.e. while the
// analysis thread is idle and before the job is posted.
struct JobParams {
    ScopeSelection sel;
    bool fresh = false;
    bool ms = false;          // RorazAdod on
    bool wfm_active = false;  // "wfm_src" on an FPGA that has the waveform source
    bool deemph_off = false;
    bool prev_comb = false;
    double mhzv = 9.8;
    CalRequest cal;
};

struct CalResult {
    bool ready = false;
    uint32_t generation = 0;
    double codes = 0, target_mv = 0, mhzv = 0;
};

// ---- main thread ----
ScopeSelection selection;
bool selection_made = false;
int64_t selection_ms = 0;
bool auto_line = false;
CalRequest cal_request;
// The settings the jobs take, asked every pass.
struct JobSettings {
    bool ms = false, wfm_src = false, deemph_off = false, prev_comb = false;
    double mhzv = 9.8;
};
CfgDerived<JobSettings> job_settings;

// ---- handed over ----
std::mutex posted_lock;
JobParams posted;
std::mutex result_lock;
CalResult cal_result;

// ---- analysis thread ----
struct CalWork {
    uint32_t generation = 0;
    bool active = false;
    double target_mv = 0;
    std::vector<double> blank, peak;
} cal_work;
std::complex<double> burst_avg;  // leaky average of the two-line burst products
std::array<uint8_t, WAVE_MSG_BYTES> wave_msg;
std::array<uint8_t, FIELD_MSG_BYTES> field_msg;
std::array<uint16_t, WAVE_MAX_SAMPLES> wave_codes;

void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Scope sample word 1: bits 0-9 line 1..625, bits 10-12 zero when valid, bit 14 a 10-bit
// code in word 0 (else an 8-bit one), bit 15 the first sample of a line.
uint16_t word0(const int16_t* s, int i) { return uint16_t(s[2 * i]); }
uint16_t word1(const int16_t* s, int i) { return uint16_t(s[2 * i + 1]); }
int code_of(const int16_t* s, int i)
{
    uint16_t w1 = word1(s, i), w0 = word0(s, i);
    return w1 & 0x4000 ? w0 & 0x3FF : (w0 * 4) & 0x3FF;
}
int line_of(uint16_t w1) { return w1 & 0x3FF; }
bool valid_word(uint16_t w1) { return line_of(w1) >= 1 && line_of(w1) <= 625 && (w1 & 0x1C00) == 0; }
bool starts_line(const int16_t* s, int i)
{
    uint16_t w1 = word1(s, i);
    if (!valid_word(w1))
        return false;
    return (w1 & 0x8000) || (i > 0 && line_of(word1(s, i - 1)) != line_of(w1));
}
int next_line(int line) { return line % 625 + 1; }

JobParams params_now()
{
    std::lock_guard<std::mutex> g(posted_lock);
    return posted;
}

int offset_of(const JobParams& p) { return p.ms && !p.wfm_active ? 0 : LATE_MARK; }

void report_calibration()
{
    CalResult r;
    {
        std::lock_guard<std::mutex> g(result_lock);
        if (!cal_result.ready || cal_result.generation != cal_request.generation)
            return;
        r = cal_result;
        cal_result.ready = false;
    }
    cal_request.active = false;
    if (r.mhzv >= 1 && r.mhzv <= 40) {
        double rounded = std::round(r.mhzv * 100) / 100;
        cfg_set_num(KEY_WFM_MHZV, rounded);
        notice(false, "Calibrated: %.0f codes peak-peak = %.0f mV, scale %.2f MHz/V", r.codes, r.target_mv, r.mhzv);
        log_info("spec: scope geijkt: %.1f codes = %.0f mV -> %.2f MHz/V", r.codes, r.target_mv, r.mhzv);
    } else {
        notice(true, "Calibrate: no usable signal (%.0f codes peak-peak)", r.codes);
    }
}

// One measured line for the calibration: six-sample means, the blanking level as the
// median around the back porch and the largest mean of the active part.
void calibration_measure(const uint16_t* codes, int start, int n, bool deemph_off)
{
    if (start < 0 || start + LINE_SAMPLES > n)
        return;
    double means[1722];
    for (int p = 0; p < 1722; p++) {
        int sum = 0;
        for (int i = 0; i < 6; i++)
            sum += codes[start + p + i];
        means[p] = sum / 6.0;
    }
    double porch[70];
    std::copy(means + 100, means + 170, porch);
    std::nth_element(porch, porch + 35, porch + 70);
    cal_work.blank.push_back(porch[35]);
    cal_work.peak.push_back(*std::max_element(means + 300, means + 1700));
    if (int(cal_work.blank.size()) < CAL_LINES)
        return;
    std::sort(cal_work.blank.begin(), cal_work.blank.end());
    std::sort(cal_work.peak.begin(), cal_work.peak.end());
    double p = cal_work.peak[594] - cal_work.blank[300];
    double f = deemph_off ? 1 : DEEMPH_GAIN;
    double mhzv = p > 50 ? p * HZ_PER_CODE / (cal_work.target_mv * f * 0.001) / 1e6 : 0;
    cal_work.active = false;
    std::lock_guard<std::mutex> g(result_lock);
    cal_result = {true, cal_work.generation, p, cal_work.target_mv, mhzv};
}

void calibration_follow(const CalRequest& req)
{
    if (req.generation == cal_work.generation)
        return;
    cal_work.generation = req.generation;
    cal_work.active = req.active;
    cal_work.target_mv = req.target_mv;
    cal_work.blank.clear();
    cal_work.peak.clear();
}

// The raw capture to "orb_veld.bin" in the run directory when "orb_dump_vraag" asks for it;
// a leftover or planted temporary file is never followed or reused.
void dump_if_requested(const int16_t* samples, int count)
{
    const std::string request = run_dir() + "/orb_dump_vraag";
    struct stat st;
    if (lstat(request.c_str(), &st) != 0)
        return;
    const std::string tmp = run_dir() + "/orb_veld.new", done = run_dir() + "/orb_veld.bin";
    unlink(tmp.c_str());
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        // Both words of a sample little-endian, as the board and the PC keep them.
        const char* p = reinterpret_cast<const char*>(samples);
        size_t left = size_t(count) * 4;
        while (left > 0) {
            ssize_t w = write(fd.get(), p, left);
            if (w <= 0)
                break;
            p += w;
            left -= size_t(w);
        }
        if (left == 0)
            rename(tmp.c_str(), done.c_str());
        else
            unlink(tmp.c_str());
    }
    unlink(request.c_str());
}

// Vertical-sync stretch, type 13, 82952 bytes (little-endian):
//   0  3  "ORB"           3  1  13
//   4  1  low byte of the start line's line word
//   5  1  bits 8-9 of that word
//   6  2  41472 (samples)
//   8  82944  the samples as 10-bit codes, 16 bits each
std::span<const uint8_t> vsync_message(const int16_t* s, int count, int field, int offset)
{
    const int wanted = field == 1 ? 621 : 309;
    for (int i = offset; i < count; i++) {
        if (!starts_line(s, i) || line_of(word1(s, i)) != wanted)
            continue;
        int start = i - offset;
        if (start + VSYNC_SAMPLES > count)
            return {};
        uint8_t* m = field_msg.data();
        orb_header(m, ORB_VSYNC_STRETCH);
        m[4] = uint8_t(word1(s, i));
        m[5] = uint8_t((word1(s, i) >> 8) & 3);
        put16(m + 6, VSYNC_SAMPLES);
        for (int k = 0; k < VSYNC_SAMPLES; k++)
            put16(m + 8 + 2 * k, uint32_t(code_of(s, start + k)));
        return {m, VSYNC_MSG_BYTES};
    }
    return {};
}

// Field histograms, type 12, 8 + 514 × M bytes (little-endian):
//   0  3  "ORB"           3  1  12
//   4  2  number of lines M (100..320)
//   6  2  512 (bins per line)
//   8  514 each  line number (16 bits), then 512 bins min(255, round(6 √count)) of code / 2
std::span<const uint8_t> histogram_message(const int16_t* s, int count, int field, bool luma_only, int offset)
{
    static const std::array<uint8_t, LINE_SAMPLES + 1> scaled = [] {
        std::array<uint8_t, LINE_SAMPLES + 1> t{};
        for (int c = 0; c <= LINE_SAMPLES; c++)
            t[size_t(c)] = uint8_t(std::min(255L, std::lround(6 * std::sqrt(double(c)))));
        return t;
    }();
    const int first = field == 1 ? 1 : 313, last = field == 1 ? 312 : 625;
    uint8_t* m = field_msg.data();
    int lines = 0;
    int bins[HIST_BINS];
    for (int i = offset; lines < HIST_MAX_LINES && count - i >= 3428;) {
        int line = line_of(word1(s, i));
        if (!starts_line(s, i) || line < first || line > last) {
            i++;
            continue;
        }
        std::fill(bins, bins + HIST_BINS, 0);
        int recent[6] = {}, sum = 0;
        for (int j = 0; j < LINE_SAMPLES; j++) {
            int c = code_of(s, i + j);
            if (luma_only) {
                sum += c - recent[j % 6];
                recent[j % 6] = c;
                if (j >= 5)
                    c = sum / 6;
            }
            bins[c / 2]++;
        }
        uint8_t* rec = m + 8 + size_t(lines) * (2 + HIST_BINS);
        put16(rec, uint32_t(line));
        for (int b = 0; b < HIST_BINS; b++)
            rec[2 + b] = scaled[size_t(bins[b])];
        lines++;
        i += 1701;
    }
    if (lines <= 99)
        return {};
    orb_header(m, ORB_FIELD_HISTOGRAM);
    put16(m + 4, uint32_t(lines));
    put16(m + 6, HIST_BINS);
    return {m, 8 + size_t(lines) * (2 + HIST_BINS)};
}

// ---- vectorscope: PAL chroma decoded in software ----

constexpr double SUBCARRIER_RAD = 1.0317499328754045; // 4.43361875 MHz at 27 MHz
constexpr int BP_TAPS = 23;
constexpr int BP_CENTRE = 31458;
constexpr int BP[BP_TAPS] = {15705, -13443, -24648, -11031, 6570, 9904, 3056, -498, 1738, 2271, -1704, -4646,
                             -2628, 1038,   1887,   536,    46,   725,  689,  -374, -948, -410, 244};
constexpr int COMB_SPAN = 2 * LINE_SAMPLES;
constexpr int DEMOD_FROM = 150, FULL_TO = 1680, BURST_TO = 212;
constexpr int BURST_FROM = 168, BURST_LEN = 40;

struct Capture {
    const int16_t* s;
    int count;
    double x(int n) const { return code_of(s, n) - 332; }
    // The band-pass around the subcarrier; needs n − 23 ≥ 0 and n + 23 < count.
    double bandpass(int n) const
    {
        double acc = BP_CENTRE * x(n);
        for (int j = 1; j <= BP_TAPS; j++)
            acc += BP[j - 1] * (x(n - j) + x(n + j));
        return acc / 524288.0;
    }
};

struct DecodedLine {
    int line = 0;
    std::complex<double> burst;
    std::vector<std::complex<double>> lp; // low-passed (u, v) from s + DEMOD_FROM on
};

// Demodulates one line from s + 150 up to s + to; false when it does not lie inside the
// capture with the filter's reach.
bool demodulate(const Capture& c, int s, int to, bool comb, DecodedLine& out)
{
    const int n0 = s + DEMOD_FROM, n1 = s + to;
    if (n0 - BP_TAPS < 0 || n1 - 1 + BP_TAPS >= c.count)
        return false;
    const int len = n1 - n0;
    std::vector<std::complex<double>> raw(static_cast<size_t>(len));
    for (int k = 0; k < len; k++) {
        int n = n0 + k;
        double ch = c.bandpass(n);
        // The line two lines earlier has the same burst phase; its filter reaches 23 further back.
        if (comb && n - COMB_SPAN - BP_TAPS >= 0)
            ch = (ch - c.bandpass(n - COMB_SPAN)) / 2;
        double phi = SUBCARRIER_RAD * double(n);
        raw[size_t(k)] = {ch * std::cos(phi), -ch * std::sin(phi)};
    }
    // 6-sample box (/6), then 4-sample box (× 0.25); the first 8 values stay unsettled.
    std::vector<std::complex<double>> box6(static_cast<size_t>(len)), lp(static_cast<size_t>(len));
    std::complex<double> acc6 = 0, acc4 = 0;
    for (int k = 0; k < len; k++) {
        acc6 += raw[size_t(k)];
        if (k >= 6)
            acc6 -= raw[size_t(k - 6)];
        box6[size_t(k)] = acc6 / 6.0;
        acc4 += box6[size_t(k)];
        if (k >= 4)
            acc4 -= box6[size_t(k - 4)];
        lp[size_t(k)] = acc4 * 0.25;
    }
    std::complex<double> b = 0;
    for (int q = BURST_FROM; q < BURST_FROM + BURST_LEN; q++)
        b += lp[size_t(q - DEMOD_FROM)];
    out.burst = b / double(BURST_LEN);
    out.lp = std::move(lp);
    return true;
}

int16_t clamp16(double v) { return int16_t(std::clamp(std::lround(v), -32768L, 32767L)); }

// Vectorscope, type 10, 8 + 5608 × blocks bytes (little-endian):
//   0  3  "ORB"           3  1  10
//   4  1  number of blocks (0..2)
//   5  3  0
//   8  …  per block: line number (16 bits), point count 1400 (16 bits), then 1400 points of
//         signed 16-bit U and V in 0.25 mV: burst samples 168, 170 … 206, active 290 … 1669
std::span<const uint8_t> vectorscope_message(const int16_t* s, int count, const JobParams& p, int offset)
{
    double k = 16.216217;
    if (!p.ms || p.wfm_active) {
        double v = (p.mhzv >= 1 && p.mhzv <= 40 ? p.mhzv : 9.8) * 1e6;
        double f = p.deemph_off ? 1 : DEEMPH_GAIN;
        k = 8 * HZ_PER_CODE * 1000 / (v * f);
    }
    const int sel = p.sel.line ? p.sel.line : AUTO_LINE;
    int want = sel;
    for (int i = 0; i < 3; i++)
        want = want == 1 ? 625 : want - 1;
    // The first line S − 3 at or after the offset, then the lines that follow it.
    int at = offset;
    while (at < count && !(starts_line(s, at) && line_of(word1(s, at)) == want))
        at++;
    if (at >= count)
        return {};
    Capture cap{s, count};
    uint8_t* m = field_msg.data();
    orb_header(m, ORB_VECTORSCOPE);
    m[4] = m[5] = m[6] = m[7] = 0;
    size_t len = 8;
    int blocks = 0;
    std::complex<double> ring[4];
    int ring_n = 0, prev_line = -1;
    for (int step = 0; step < 5 && at < count; step++) {
        const int line = line_of(word1(s, at));
        const bool full = step >= 3;
        DecodedLine d;
        bool ok = demodulate(cap, at - offset, full ? FULL_TO : BURST_TO, p.prev_comb, d);
        if (!ok || prev_line < 0 || line != next_line(prev_line))
            ring_n = 0;
        prev_line = ok ? line : -1;
        if (ok) {
            if (ring_n == 4)
                std::rotate(ring, ring + 1, ring + 4), ring_n = 3;
            ring[ring_n++] = d.burst;
        }
        if (ok && full) {
            // Without a burst lock (no colour) the points are shown against the plain U axis.
            std::complex<double> axis = -1.0, turn = 1.0;
            double vsign = 1;
            std::complex<double> sum = ring_n == 4 ? ring[0] + ring[1] + ring[2] + ring[3] : 0.0;
            if (ring_n == 4 && std::abs(sum) >= 8) {
                burst_avg = 0.95 * (burst_avg + ring[2] * std::conj(ring[0]) + ring[3] * std::conj(ring[1]));
                double h = std::arg(burst_avg) / 2;
                // The burst sits on −U; 1.5 lines from the middle of the four to this one.
                axis = -sum / std::abs(sum) * std::polar(1.0, 1.5 * h);
                turn = std::polar(1.0, 0.5 * h);
                // The other PAL switch phase: the burst lies on the −V side of the axis.
                if (p.sel.flipped && (d.burst * std::conj(axis)).imag() < 0)
                    vsign = -1;
            }
            uint8_t* pt = m + len;
            put16(pt, uint32_t(line));
            put16(pt + 2, VECTOR_POINTS);
            pt += 4;
            auto emit = [&](int q, std::complex<double> ax) {
                std::complex<double> w = d.lp[size_t(q - DEMOD_FROM)] * std::conj(ax);
                put16(pt, uint16_t(clamp16(4 * k * w.real())));
                put16(pt + 2, uint16_t(clamp16(4 * k * vsign * w.imag())));
                pt += 4;
            };
            for (int q = BURST_FROM; q <= 206; q += 2)
                emit(q, axis);
            for (int q = 290; q <= 1669; q++)
                emit(q, axis * turn);
            len = size_t(pt - m);
            blocks++;
        }
        // The next line start after this one.
        int next = at + 1;
        while (next < count && !starts_line(s, next))
            next++;
        at = next;
    }
    m[4] = uint8_t(blocks);
    return {m, len};
}

} // namespace

void scope_select(const ScopeSelection& in)
{
    report_calibration();
    ScopeSelection s = in;
    if (s.line < 1 || s.line > 625)
        s.line = 0;
    if (s.field < 1 || s.field > 2)
        s.field = 0;
    if (cal_request.active && (s.line || s.field || s.vectorscope)) {
        cal_request = {cal_request.generation + 1, false, 0};
        notice(true, "Calibrate: stopped, it needs the waveform with all lines");
    }
    selection = s;
    selection_made = true;
    selection_ms = now_ms();
    auto_line = false;
}

void scope_keepalive(bool vectorscope)
{
    selection.vectorscope = vectorscope;
    selection.vsync = false;
    if (vectorscope) {
        if (selection.line == 0) {
            selection.line = AUTO_LINE;
            auto_line = true;
        }
        if (selection.field == 0)
            selection.field = 1;
    } else {
        selection.field = 0;
        if (auto_line) {
            selection.line = 0;
            auto_line = false;
        }
    }
    selection_made = true;
    selection_ms = now_ms();
}

int scope_line() { return selection.line; }

int scope_calibrate(double mv)
{
    if (!board_fpga_newer_than(reg::BUILD_WAVEFORM_SOURCE) || !cfg_bool(KEY_WFM_SRC)) {
        notice(true, "Calibrate: switch the scope to Source first");
        return -1;
    }
    if (!(mv >= 100 && mv <= 2000)) {
        notice(true, "Calibrate: give the peak-peak level in mV (100..2000)");
        return -1;
    }
    cal_request = {cal_request.generation + 1, true, mv};
    notice(false, "Calibrating on the received signal (all lines, a few seconds)…");
    return 0;
}

int scope_selection(int64_t now, int* line)
{
    bool fresh = selection_made && now >= selection_ms && now - selection_ms < SELECTION_MS;
    JobParams p;
    p.sel = selection;
    p.fresh = fresh;
    const JobSettings& set = job_settings.get([] {
        const double mhzv = cfg_num(KEY_WFM_MHZV);
        return JobSettings{cfg_bool(KEY_MS), cfg_bool(KEY_WFM_SRC), cfg_bool(KEY_DEEMPH_OFF), cfg_bool(KEY_PREV_COMB),
                           std::isfinite(mhzv) ? mhzv : 9.8};
    });
    p.ms = set.ms;
    p.wfm_active = set.wfm_src && board_fpga_newer_than(reg::BUILD_WAVEFORM_SOURCE);
    p.deemph_off = set.deemph_off;
    p.prev_comb = set.prev_comb;
    p.mhzv = set.mhzv;
    p.cal = cal_request;
    {
        std::lock_guard<std::mutex> g(posted_lock);
        posted = p;
    }
    if (line)
        *line = fresh ? selection.line : 0;
    return !fresh ? 0 : selection.field ? 2 : 1;
}

// Waveform, type 11, 72 + 2 × N bytes (little-endian):
//   0  3  "ORB"           3  1  11
//   4  1  number of line records K (0..16)
//   5  1  0
//   6  2  sample count N
//   8  64 16 records of first-sample index (16 bits) and line number (16 bits, low 10 bits
//         of the line word); unused records 0
//   72 2N the samples as 10-bit codes
std::span<const uint8_t> waveform_job(const int16_t* s, int count)
{
    const JobParams p = params_now();
    calibration_follow(p.cal);
    const int n = std::min(count, WAVE_MAX_SAMPLES);
    if (!s || n <= 0)
        return {};
    const int offset = offset_of(p);
    uint8_t* m = wave_msg.data();
    std::fill(m, m + 72, 0);
    int records = 0, invalid = 0;
    auto add_record = [&](int start, int line) {
        put16(m + 8 + 4 * records, uint32_t(start));
        put16(m + 10 + 4 * records, uint32_t(line));
        records++;
    };
    for (int i = 0; i < n; i++) {
        int c = code_of(s, i);
        wave_codes[size_t(i)] = uint16_t(c);
        put16(m + 72 + 2 * i, uint32_t(c));
        if (!valid_word(word1(s, i)))
            invalid++;
        else if (starts_line(s, i) && i >= offset && records < WAVE_RECORDS)
            add_record(i - offset, line_of(word1(s, i)));
    }
    if (invalid * 100 > n)
        return {};
    // With a line selected the FPGA delivers only that line, without line changes to find.
    if (records == 0 && p.sel.line != 0)
        for (int start = offset ? LINE_SAMPLES - offset : 0; records < WAVE_RECORDS && start + LINE_SAMPLES <= n;
             start += LINE_SAMPLES)
            add_record(start, p.sel.line);
    if (cal_work.active && p.wfm_active)
        for (int r = 0; r < records && cal_work.active; r++) {
            int start = m[8 + 4 * r] | m[9 + 4 * r] << 8, line = m[10 + 4 * r] | m[11 + 4 * r] << 8;
            if (p.sel.line != 0 || (line >= 23 && line <= 310) || (line >= 336 && line <= 623))
                calibration_measure(wave_codes.data(), start, n, p.deemph_off);
        }
    orb_header(m, ORB_WAVEFORM);
    m[4] = uint8_t(records);
    put16(m + 6, uint32_t(n));
    return {m, 72 + 2 * size_t(n)};
}

std::span<const uint8_t> field_job(const int16_t* s, int count)
{
    const JobParams p = params_now();
    calibration_follow(p.cal);
    if (!s || count <= 0)
        return {};
    dump_if_requested(s, count);
    const int offset = offset_of(p);
    if (p.sel.vectorscope)
        return vectorscope_message(s, count, p, offset);
    if (p.sel.field != 1 && p.sel.field != 2)
        return {};
    if (p.sel.vsync)
        return vsync_message(s, count, p.sel.field, offset);
    return histogram_message(s, count, p.sel.field, p.sel.luma_only, offset);
}

void scope_reset_for_test()
{
    selection = ScopeSelection{};
    selection_made = false;
    selection_ms = 0;
    auto_line = false;
    cal_request = CalRequest{};
    job_settings.forget();
    {
        std::lock_guard<std::mutex> g(posted_lock);
        posted = JobParams{};
    }
    {
        std::lock_guard<std::mutex> g(result_lock);
        cal_result = CalResult{};
    }
    cal_work = CalWork{};
    burst_avg = 0;
}
