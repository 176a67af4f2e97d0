// The WSS decoder: finds the run-in of line 23 by correlation over the timing range,
// reads the biphase bits and keeps a debounced group-1 code for the status message.
#include "picture/wss.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"

namespace {

// Line 23 as sent (EN 300 294), in 200 ns elements from 11000 ns after the line reference:
//   elements   0 .. 28   run-in        11111000111000111000111000111
//   elements  29 .. 52   start code    000111100011110000011111
//   elements  53 .. 136  bits 0 .. 13, six elements each, biphase:
//                        1 = 111000 (high then low), 0 = 000111
// Bits 0-3 are group 1, the aspect ratio, with odd parity.
constexpr char RUN_IN[] = "11111000111000111000111000111000111100011110000011111";
constexpr int RUN_IN_ELEMENTS = 53;
constexpr int BITS = 14;
constexpr double ELEMENT_NS = 200, START_NS = 11000;
constexpr int SEARCH_NS = 1500, SEARCH_STEP_NS = 25;

constexpr int64_t SHOW_MS = 1000, FORGET_MS = 2000;
constexpr int64_t NEVER = std::numeric_limits<int64_t>::min() / 4;

std::mutex wss_lock;
int64_t last_valid_ms = NEVER;
int candidate = -1, candidate_count = 0, accepted = -1;
bool anamorphic = false;

const char* label(int code)
{
    switch (code) {
    case 1: return "14:9 letterbox center";
    case 2: return "14:9 letterbox top";
    case 4: return "16:9 letterbox top";
    case 7: return "16:9 full format anamorphic";
    case 8: return "4:3 full format";
    case 11: return "16:9 letterbox center";
    case 13: return "wider than 16:9 letterbox center";
    case 14: return "14:9 full format center";
    default: return "";
    }
}

// Element k at timing offset d_ns, linearly between the two nearest samples. The line is
// sampled at 13.5 MHz (width 720) or at 6.75 MHz (widths up to 400); 252 and 284 are the
// 27 MHz counts from the line reference to the first sample.
double element(const uint8_t* line, int width, double d_ns, int k)
{
    const double t = START_NS + d_ns + (k + 0.5) * ELEMENT_NS;
    double p = width > 400 ? (t * 0.027 - 252) / 2 : (t * 0.027 - 284) / 4;
    if (p < 0)
        p = 0;
    if (p > width - 1.001)
        p = width - 1.001;
    const int i = int(p);
    const double f = p - i;
    return line[i] * (1 - f) + line[i + 1] * f;
}

struct Decode {
    double r = 0;  // best correlation with the run-in
    int code = -1; // group 1, -1 when not decoded
};

Decode decode(const uint8_t* line, int width)
{
    Decode out;
    double best_d = 0;
    double x[RUN_IN_ELEMENTS];
    for (int d = -SEARCH_NS; d <= SEARCH_NS; d += SEARCH_STEP_NS) {
        double mean = 0;
        for (int k = 0; k < RUN_IN_ELEMENTS; k++)
            mean += x[k] = element(line, width, d, k);
        mean /= RUN_IN_ELEMENTS;
        double dot = 0, var = 0;
        for (int k = 0; k < RUN_IN_ELEMENTS; k++) {
            const double v = x[k] - mean;
            dot += RUN_IN[k] == '1' ? v : -v;
            var += v * v;
        }
        const double r = var > 0 ? dot / std::sqrt(RUN_IN_ELEMENTS * var) : 0;
        if (r > out.r) {
            out.r = r;
            best_d = d;
        }
    }
    if (out.r <= 0.7)
        return out;
    // Amplitude of the run-in: the divisors are 27 and 26 (not the element counts 30 and
    // 23), which sets the scale of the 30-step threshold below.
    double ones = 0, zeros = 0;
    for (int k = 0; k < RUN_IN_ELEMENTS; k++)
        (RUN_IN[k] == '1' ? ones : zeros) += element(line, width, best_d, k);
    const double a = ones / 27 - zeros / 26;
    if (a <= 30)
        return out;
    const double h = 0.3 * a;
    int bits = 0;
    for (int i = 0; i < BITS; i++) {
        double s1 = 0, s2 = 0;
        for (int e = 0; e < 3; e++) {
            s1 += element(line, width, best_d, RUN_IN_ELEMENTS + 6 * i + e);
            s2 += element(line, width, best_d, RUN_IN_ELEMENTS + 6 * i + 3 + e);
        }
        if (std::fabs(s1 - s2) / 3 < h)
            return out;
        if (s2 < s1)
            bits |= 1 << i;
    }
    const int code = bits & 0xF;
    if (__builtin_popcount(unsigned(code)) % 2 == 1)
        out.code = code;
    return out;
}

} // namespace

bool wss_check_line(const uint8_t* line, int width) { return wss_check_line(line, width, now_ms()); }

bool wss_blank_line(uint8_t* y, uint8_t* cb, uint8_t* cr, int width)
{
    if (!wss_check_line(y, width))
        return false;
    memset(y, 0, size_t(width));
    memset(cb, 128, size_t(width / 2));
    memset(cr, 128, size_t(width / 2));
    return true;
}

bool wss_check_line(const uint8_t* line, int width, int64_t now)
{
    if (!line || width < 2)
        return false;
    const Decode d = decode(line, width);
    const char* news = nullptr;
    bool gone = false, blank;
    {
        std::lock_guard<std::mutex> g(wss_lock);
        if (d.code >= 0) {
            last_valid_ms = now;
            if (d.code == candidate) {
                if (candidate_count < 1000)
                    candidate_count++;
                if (candidate_count > 11) {
                    if (d.code != accepted)
                        news = label(d.code);
                    anamorphic = d.code == 7;
                    accepted = d.code;
                }
            } else {
                candidate = d.code;
                candidate_count = 1;
            }
            blank = true;
        } else {
            if (now - last_valid_ms > FORGET_MS) {
                gone = accepted >= 0;
                candidate = accepted = -1;
                candidate_count = 0;
                anamorphic = false;
            }
            blank = now - last_valid_ms <= SHOW_MS && d.r > 0.5;
        }
    }
    if (news)
        log_info("wss: %s", news);
    if (gone)
        log_info("wss: weg");
    return blank;
}

WssStatus wss_status() { return wss_status(now_ms()); }

WssStatus wss_status(int64_t now)
{
    std::lock_guard<std::mutex> g(wss_lock);
    return {accepted >= 0 && now - last_valid_ms <= SHOW_MS, accepted, anamorphic};
}

WssFields wss_fields() { return wss_fields(now_ms()); }

WssFields wss_fields(int64_t now)
{
    const WssStatus s = wss_status(now);
    WssFields f;
    f.ok = s.ok;
    if (s.code >= 0) {
        f.g1.clear();
        for (int i = 0; i < 4; i++)
            f.g1 += (s.code >> i & 1) ? '1' : '0';
    }
    if (s.ok) {
        f.ar = label(s.code);
        f.fmt = s.anamorphic ? "16:9" : "4:3";
    }
    return f;
}

void wss_reset_for_test()
{
    std::lock_guard<std::mutex> g(wss_lock);
    last_valid_ms = NEVER;
    candidate = accepted = -1;
    candidate_count = 0;
    anamorphic = false;
}
