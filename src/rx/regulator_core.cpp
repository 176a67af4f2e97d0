// The RorazAdod regulator's arithmetic: a two-state line tracker (phase, rate) with gated
// Kalman updates, a hypothesis sweep when track is lost, and the register words.
#include "rx/regulator_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace {

constexpr double HALF_LINE = MS_LINE_SAMPLES / 2;
constexpr double MARGIN_MIN = 2480;      // C over the second-best peak: below it a record proves nothing
constexpr double SQRT2 = 1.4142135623730951;

// The xor and subtraction turn the field's top bit into a sign: for 4 bits, 0xE becomes 6 and then
// -2. Bits above the field are masked here, so callers may pass a word that is merely shifted. The
// 32-bit case is apart because shifting by 32 is undefined.
int sext(uint32_t v, int bits)
{
    uint32_t m = 1u << (bits - 1);
    v &= (bits == 32) ? 0xFFFFFFFFu : ((1u << bits) - 1);
    return int((v ^ m) - m);
}

// Keeps the half-open range 0 <= phase < one line. fmod keeps the sign of x, so -1 must become
// 1727.
double mod_line(double x)
{
    double r = std::fmod(x, MS_LINE_SAMPLES);
    if (r < 0)
        r += MS_LINE_SAMPLES;
    // A tiny negative remainder plus a full line can round to exactly the line length, which
    // belongs to the next line's 0.
    return r >= MS_LINE_SAMPLES ? 0 : r;
}

MsTest make_test(double rate, int length, MsTestKind kind)
{
    MsTest t;
    t.rate = rate;
    t.offset = ms_rate_offset(rate);
    t.length = length;
    t.kind = kind;
    return t;
}

// The phase holds at the record's current line. The weight is a z-score that grows with the root
// of the length, so weight / sqrt(length) compares candidates of different lengths.
struct Candidate {
    double phase, rate, weight;
    int length;
};

// The queue holds tests in the order they are issued, and long records are matched against its
// head. There is no bounds check: callers must have room. newest_new makes the thread write the
// test to register 204.
void queue_push(MsCore& s, const MsTest& t)
{
    s.queue[s.nqueue++] = t;
    s.newest = t;
    s.newest_new = true;
}

// Needs ncand above 0; next_test refills an empty list first, and a refill yields at least five
// tests.
MsTest cand_pop(MsCore& s)
{
    MsTest t = s.cand[0];
    std::copy(s.cand + 1, s.cand + s.ncand, s.cand);
    s.ncand--;
    return t;
}

// The test after a long record: the search's fixed ladder, the sweep's list or the rate held.
MsTest next_test(MsCore& s, bool search_mode)
{
    if (search_mode) {
        // Counter 0 gives -0.875 and 14 gives +0.875; after that the ladder starts again.
        double rate = (int(s.search_counter) - 7) * 0.125;
        s.search_counter = (s.search_counter + 1) % 15;
        return make_test(rate, 256, MsTestKind::Search);
    }
    if (s.sweep) {
        if (s.ncand == 0)
            ms_sweep_refill(s);
        return cand_pop(s);
    }
    // Outside a sweep the present rate is tested, so its integrated peak can feed update (c) in
    // ms_core_step.
    return make_test(s.rate, 64, MsTestKind::Normal);
}

// Restarts at the 64-line round around the rate held now. Tests already queued stay there, because
// their records are still to come and are matched in order.
void sweep_start(MsCore& s)
{
    s.ncand = 0;
    s.refill = 0;
    s.ref_rate = s.rate;
    s.sweep = true;
    ms_sweep_refill(s);
}

// Tracking from a candidate, freshly (start) or by a jump (re-lock): the phase is
// believed to 2 samples, the rate to one sample over the candidate's length.
void track_from(MsCore& s, const Candidate& c)
{
    s.tracking = true;
    s.phase = mod_line(c.phase);
    s.rate = std::clamp(c.rate, -1.0, 1.0);
    s.p[0][0] = 4;
    s.p[0][1] = s.p[1][0] = 0;
    s.p[1][1] = 1.0 / (double(c.length) * c.length);
    s.nis_avg = 0;
    s.c_mismatch = s.low = s.high = 0;
    s.attention = true;
    // The running average of B belongs to the old track, so update (b) is barred until a record
    // with g = 0 restarts the average.
    s.b_suspended = true;
    s.b_suspended_count = 0;
}

void averaging(MsCore& s, const MsRecord& r)
{
    if (r.g == 0) {
        s.avg_line = r.line;
        s.avg_b = r.b;
        s.avg_count = 1;
        s.b_suspended = false;
        s.b_suspended_count = 0;
        return;
    }
    // B is unwrapped towards the average: with an average of 1727, a B of 2 counts as 1730, not as
    // a jump back of 1725. avg_b may therefore leave the line range; the innovation is wrapped
    // later.
    double b = r.b;
    if (s.avg_count != 0)
        b = s.avg_b + ms_wrap(b - s.avg_b);
    // The weight is 2^-g, so g = 3 moves the average by an eighth. Line and B share it, which
    // makes avg_line the effective line of avg_b and gives update (b) its lag.
    double k = std::ldexp(1.0, -r.g);
    s.avg_line += (double(r.line) - s.avg_line) * k;
    s.avg_b += (b - s.avg_b) * k;
    if (s.avg_count < 1000000)
        s.avg_count++;
}

// Least squares over (line - current line, position) of the eight C points.
bool line_fit(const MsCore& s, int64_t line, double* phase, double* rate)
{
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const int n = s.ncpts;
    for (int i = 0; i < n; i++) {
        // Lines are counted from the current one, so the intercept is directly the phase now. For
        // eight successive lines x runs -7..0, sx is -28, sxx is 140 and den is 336.
        double x = double(s.cpts[i].line - line), y = s.cpts[i].pos;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    double den = n * sxx - sx * sx;
    if (den <= 0)
        return false;
    double slope = (n * sxy - sx * sy) / den;
    double icept = (sy - slope * sx) / n;
    double worst = 0;
    for (int i = 0; i < n; i++) {
        double x = double(s.cpts[i].line - line);
        worst = std::max(worst, std::fabs(s.cpts[i].pos - (icept + slope * x)));
    }
    // One point more than 2 samples off the line, or a slope beyond 1 sample per line, rejects the
    // whole fit.
    if (worst > 2 || std::fabs(slope) > 1)
        return false;
    *phase = mod_line(icept);
    *rate = slope;
    return true;
}

// Mean over i = 0 .. L-1 of floor((i o + 128) / 256): where the FPGA's integer shifts put
// the integrated peak.
double shift_mean(int offset, int length)
{
    long long sum = 0;
    for (int i = 0; i < length; i++) {
        long long v = (long long)i * offset + 128;
        // C++ division truncates towards zero, so negative values need their own floor: v = -1
        // gives -1. With offset 8 and length 64 the shifts are 0 for 16 lines, 1 for 32 and 2 for
        // 16, a mean of 1.0.
        sum += v >= 0 ? v / 256 : -((-v + 255) / 256);
    }
    return length > 0 ? double(sum) / length : 0;
}

// Distances on the 1e-6 grid the fine rates are rounded to, so that mirror steps tie.
long long grid_dist(double a, double b) { return std::llround(std::fabs(a - b) * 1e6); }

} // namespace

double ms_zscore(double h, double mean1024, double dev1024)
{
    double x = h - mean1024 / 1024;
    // The factor 1.2533 converts a mean absolute deviation to a standard deviation for Gaussian
    // noise. The 2 % floor limits the score to 50 either way however quiet the noise is, and the
    // last term prevents a division by zero.
    double den = std::max({dev1024 * 1.2533 / 1024, std::fabs(x) * 0.02, 0.000001});
    return x / den;
}

double ms_interp(double num, double curv)
{
    // Only a negative curvature describes a peak; otherwise the whole-sample position stands. With
    // num 100 and curv -770 the correction is +1 sample, and it never exceeds 4.
    if (!(curv < 0))
        return 0;
    return std::clamp(-7.7 * num / curv, -4.0, 4.0);
}

// The shortest signed way round the line: 1727 - 1 = 1726 becomes -2. Position differences need
// this before they are averaged or filtered.
double ms_wrap(double d)
{
    d = std::fmod(d, MS_LINE_SAMPLES);
    if (d > HALF_LINE)
        d -= MS_LINE_SAMPLES;
    else if (d < -HALF_LINE)
        d += MS_LINE_SAMPLES;
    return d;
}

int ms_rate_offset(double rate) { return int(std::clamp<long>(std::lround(rate * 256), -512, 511)); }

double ms_quality_curve(double x)
{
    static constexpr double PTS[][2] = {{1, 0},      {2.5, 0.22},  {3.5, 0.31},  {4.5, 0.56},
                                        {5.5, 0.75}, {6.5, 0.79},  {7.5, 0.81},  {8.5, 0.87},
                                        {9.5, 0.93}, {11.5, 0.95}, {14.5, 0.99}, {17.5, 1.0}};
    if (x <= 1)
        return 0;
    // Straight lines between the points: x = 4 lies halfway from 3.5 to 4.5 and gives 0.435. Past
    // the last point the result is 1.
    for (size_t i = 1; i < std::size(PTS); i++)
        if (x <= PTS[i][0])
            return PTS[i - 1][1] + (x - PTS[i - 1][0]) * (PTS[i][1] - PTS[i - 1][1]) / (PTS[i][0] - PTS[i - 1][0]);
    return 1;
}

//  FIFO record, little-endian 32-bit words; a header has bit 31 set. (s = signed)
//  w0   0-19 line counter, 29 flag, 30 long record (28 words, else 17)
//  w1   0-10 sync A, 11-21 reference B, 22-25 averaging exponent g
//  w2   0-17s peak A, 18-21s fine A, 22 A invalid     w3,w4 interpolation A
//  w5,w6 noise mean and mean absolute deviation x 1024 (A and C)
//  w7   0-10 position C   w8 0-17s peak C   w9,w10 interpolation C
//  w11  0-17s second-best peak
//  w12  0-17s peak D, 18-22s D offset   w13,w14 interpolation D   w15,w16 noise D
//  long: w17 0-9s rate offset (1/256 sample per line), 10-20 length, 21-31 reference
//        w18 0-10 result position   w19 0-27s peak   w20,w21 interpolation
//        w22 0-27s integrated peak (x 16)   w23,w24 its interpolation
//        w25,w26 noise mean and deviation (x 256)   w27 0-4s fine position
int ms_record_parse(const uint32_t* w, int count, MsRecord* out)
{
    bool lng = w[0] & (1u << 30);
    // The word count must match the length flag exactly; on -1 the caller's record is left
    // untouched.
    if (count != (lng ? MS_LONG_WORDS : MS_SHORT_WORDS))
        return -1;
    MsRecord r;
    r.line = w[0] & 0xFFFFF;
    r.long_record = lng;
    r.a = int(w[1] & 0x7FF);
    r.b = int((w[1] >> 11) & 0x7FF);
    r.g = int((w[1] >> 22) & 0xF);
    r.a_height = sext(w[2], 18);
    r.a_fine = sext(w[2] >> 18, 4);
    r.a_invalid = w[2] & (1u << 22);
    r.a_num = int32_t(w[3]);
    r.a_curv = int32_t(w[4]);
    r.noise_mean = int32_t(w[5]);
    r.noise_dev = w[6];
    r.c = int(w[7] & 0x7FF);
    r.c_height = sext(w[8], 18);
    r.c_num = int32_t(w[9]);
    r.c_curv = int32_t(w[10]);
    r.second_height = sext(w[11], 18);
    r.d_height = sext(w[12], 18);
    r.d_offset = sext(w[12] >> 18, 5);
    r.d_num = int32_t(w[13]);
    r.d_curv = int32_t(w[14]);
    r.d_noise_mean = int32_t(w[15]);
    r.d_noise_dev = w[16];
    if (lng) {
        r.h_offset = sext(w[17], 10);
        r.h_length = int((w[17] >> 10) & 0x7FF);
        r.h_ref = int((w[17] >> 21) & 0x7FF);
        r.h_pos = int(w[18] & 0x7FF);
        r.h_height = sext(w[19], 28);
        r.h_num = int32_t(w[20]);
        r.h_curv = int32_t(w[21]);
        r.h_int_height = sext(w[22], 28);
        r.h_int_num = int32_t(w[23]);
        r.h_int_curv = int32_t(w[24]);
        r.h_noise_mean = int32_t(w[25]);
        r.h_noise_dev = w[26];
        r.h_fine = sext(w[27], 5);
    }
    *out = r;
    return 0;
}

void ms_sweep_refill(MsCore& s)
{
    // Rounds repeat in threes: coarse rates over 64 lines, the same over 256 lines, then fine
    // rates over 1024 lines. The second drops old results so that the third builds on fresh ones.
    int round = int(s.refill % 3);
    s.refill++;
    s.ncand = 0;
    if (round < 2) {
        if (round == 1)
            s.npairs = 0;
        double rates[15];
        for (int k = -7; k <= 7; k++)
            rates[k + 7] = k * 0.125;
        // Rates nearest the reference come first, and of two equally far the lower one, so the
        // order is fixed: around 0 it runs 0, -0.125, 0.125, -0.25.
        std::stable_sort(rates, rates + 15, [&](double a, double b) {
            double da = std::fabs(a - s.ref_rate), db = std::fabs(b - s.ref_rate);
            return da != db ? da < db : a < b;
        });
        for (double r : rates)
            s.cand[s.ncand++] = make_test(r, round == 0 ? 64 : 256, MsTestKind::Sweep);
        return;
    }
    // Fine: around the best recorded 256-line results, or the reference rate alone.
    int order[64];
    for (int i = 0; i < s.npairs; i++)
        order[i] = i;
    std::stable_sort(order, order + s.npairs, [&](int a, int b) { return s.pairs[a].z > s.pairs[b].z; });
    double bases[3];
    // Up to three results with the highest z-scores become bases. Only records received by now
    // count; a test still in the queue cannot contribute.
    int nb = std::min(s.npairs, 3);
    for (int i = 0; i < nb; i++)
        bases[i] = s.pairs[order[i]].rate;
    if (nb == 0)
        bases[nb++] = s.ref_rate;
    // Three bases with five steps give at most 15 rates, which fits.
    double taken[16];
    int n = 0;
    for (int i = 0; i < nb && n < 16; i++) {
        for (int k = -2; k <= 2 && n < 16; k++) {
            // Steps of 1/32 reach half a coarse step either way, so neighbouring bases meet: 0 and
            // 0.125 both yield 0.0625, and dropping the duplicate leaves nine rates. Rounding to
            // 1e-6 makes such equals recognisable.
            double r = std::round((bases[i] + k * 0.03125) * 1e6) / 1e6;
            bool dup = false;
            for (int j = 0; j < n; j++)
                dup = dup || std::fabs(taken[j] - r) < 1e-9;
            if (!dup)
                taken[n++] = r;
        }
    }
    // Selection sort, so the rates closest to the best base are tested first.
    for (int i = 0; i < n; i++) {
        int m = i;
        for (int j = i + 1; j < n; j++)
            if (grid_dist(taken[j], bases[0]) < grid_dist(taken[m], bases[0]))
                m = j;
        std::swap(taken[i], taken[m]);
    }
    for (int i = 0; i < n; i++)
        s.cand[s.ncand++] = make_test(taken[i], 1024, MsTestKind::Sweep);
}

// The queue starts with two tests, so one is outstanding while the next long record is evaluated
// and its successor chosen. The refill must precede cand_pop, which needs a filled list.
void ms_core_init(MsCore& s)
{
    s = MsCore{};
    s.p[0][0] = 1000000;
    s.p[1][1] = 1;
    s.sweep = true;
    ms_sweep_refill(s);
    queue_push(s, make_test(0, 64, MsTestKind::Normal));
    queue_push(s, cand_pop(s));
}

// One scalar measurement of phase + b x rate with variance c, where b is the lag in lines and y
// the deviation from the step's prediction. dphi and drate carry earlier corrections of the same
// step. False means the state was left as it was.
bool ms_kalman_update(MsCore& s, double y, double b, double c, bool gated, double& dphi, double& drate)
{
    // Earlier updates have already moved the state, so their share is taken off y; otherwise the
    // same deviation would be corrected twice.
    y -= dphi + b * drate;
    double d = s.p[0][0] + b * s.p[0][1];
    double e = s.p[1][0] + b * s.p[1][1];
    double S = d + b * e + c;
    if (!(S > 0))
        return false;
    // The gate is three standard deviations. With P00 = 4, b = 0 and c = 1, S is 5: y = 5 passes
    // and moves the phase by 4, while y = 7 is refused.
    if (gated && y * y > 9 * S)
        return false;
    // The signed normalised deviation is averaged over about 32 updates: noise cancels out, a
    // steady bias builds up. Gated updates stay out of it.
    if (!gated)
        s.nis_avg += (y / std::sqrt(S) - s.nis_avg) / 32;
    double k0 = d / S, k1 = e / S;
    s.phase = mod_line(s.phase + k0 * y);
    double r0 = s.rate;
    s.rate = std::clamp(s.rate + k1 * y, -1.0, 1.0);
    // dphi adds the unwrapped step because s.phase may have wrapped; drate adds what the clamp let
    // through, not the full k1 x y.
    dphi += k0 * y;
    drate += s.rate - r0;
    // Joseph form: (I - K H) P (I - K H)^T + K c K^T, H = [1, b].
    double a00 = 1 - k0, a01 = -k0 * b, a10 = -k1, a11 = 1 - k1 * b;
    // P refers to s.p itself, so the four new values must be complete before the first is stored.
    // This form keeps the covariance from turning negative through rounding.
    const double(&P)[2][2] = s.p;
    double t00 = a00 * P[0][0] + a01 * P[1][0], t01 = a00 * P[0][1] + a01 * P[1][1];
    double t10 = a10 * P[0][0] + a11 * P[1][0], t11 = a10 * P[0][1] + a11 * P[1][1];
    double n00 = t00 * a00 + t01 * a01 + k0 * c * k0;
    double n01 = t00 * a10 + t01 * a11 + k0 * c * k1;
    double n10 = t10 * a00 + t11 * a01 + k1 * c * k0;
    double n11 = t10 * a10 + t11 * a11 + k1 * c * k1;
    s.p[0][0] = n00;
    s.p[0][1] = n01;
    s.p[1][0] = n10;
    s.p[1][1] = n11;
    return true;
}

// The order is: restart check, long record, line fit, then acquisition or prediction, the three
// updates, quality, sweep control and re-lock. The averaging of B comes last on each return path,
// so update (b) sees the average of earlier records and a track started here can be cleared for
// (b) by a g = 0 record.
MsStepOut ms_core_step(MsCore& s, const MsRecord& r, bool search_mode)
{
    MsStepOut out;
    // The FPGA counts lines afresh after a sync restart: everything known is stale.
    if (s.last_line >= 0 && int64_t(r.line) <= s.last_line)
        ms_core_init(s);
    s.last_line = r.line;

    const double V = ms_zscore(r.c_height, r.noise_mean, r.noise_dev);
    const bool margin = double(r.c_height) - r.second_height >= MARGIN_MIN;
    // While the average is barred, the attention bit is raised again every 512 records; the thread
    // clears it after writing register 200.
    if (s.b_suspended && ++s.b_suspended_count % 512 == 0)
        s.attention = true;

    bool have_c = false;
    double c_pos = 0, c_var = 0, c_lag = 0;
    bool have_cand = false;
    Candidate cand{};

    if (r.long_record) {
        if (s.nqueue == 0) {
            s.rejected++;
        } else {
            // The head test is used up even when the record does not match it, which is then
            // counted as rejected. The length is compared in the 11 bits the record carries.
            MsTest t = s.queue[0];
            std::copy(s.queue + 1, s.queue + s.nqueue, s.queue);
            s.nqueue--;
            if (t.offset != r.h_offset || (t.length & 0x7FF) != r.h_length) {
                s.rejected++;
            } else {
                const double R = ms_zscore(r.h_height, r.h_noise_mean * 256.0, r.h_noise_dev * 256.0);
                // The phase at the first line of the test, as seen when the lines are summed at
                // the tested rate.
                const double p = mod_line(r.h_pos + ms_interp(r.h_num, r.h_curv) - r.h_ref);
                const double rt = t.offset / 256.0;
                const int L = t.length;
                switch (t.kind) {
                case MsTestKind::Search:
                    if (margin) {
                        out.search_result = true;
                        out.search_z = R;
                    }
                    break;
                case MsTestKind::Normal:
                    break;
                case MsTestKind::Sweep:
                    if (L == 256 && s.npairs < 64)
                        s.pairs[s.npairs++] = {t.rate, R};
                    if (s.sweep && R >= 6) {
                        // The confirming test goes to the front, so next_test can issue it in this
                        // same step; a full list gives up its last entry. The copy runs backwards
                        // because source and destination overlap.
                        s.ncand = std::min(s.ncand, 47);
                        std::copy_backward(s.cand, s.cand + s.ncand, s.cand + s.ncand + 1);
                        s.ncand++;
                        MsTest c = t;
                        c.kind = MsTestKind::Confirm;
                        c.pos1 = p;
                        c.line1 = int64_t(r.line) - L + 1;
                        s.cand[0] = c;
                    }
                    break;
                case MsTestKind::Confirm:
                    if (R >= 4.8) {
                        int64_t d = int64_t(r.line) - L + 1 - t.line1;
                        if (d > 0) {
                            // The rate follows from the movement between two tests that began d
                            // lines apart; wrapping only the deviation from the tested rate
                            // settles how many full lines passed. With rt = 0.125, d = 200 and a
                            // movement of 30, 25 was expected, so ri = (5 + 25) / 200 = 0.15.
                            double ri = (ms_wrap(p - t.pos1 - rt * d) + rt * d) / d;
                            if (std::fabs(ri - rt) <= 0.09375) {
                                have_cand = true;
                                // A rate error shifts the summed peak by half the drift over the
                                // test. That is taken off to get the first line's phase, then the
                                // real rate carries it to the last line, the current one.
                                cand = {mod_line(p - (ri - rt) * (L - 1) / 2 + ri * (L - 1)), ri, R, L};
                            }
                        }
                    }
                    break;
                }
                // A test close enough to the tracked rate also serves as a measurement, whatever
                // its kind.
                if (s.tracking && std::fabs(rt - s.rate) <= 0.0625) {
                    double zi = ms_zscore(r.h_int_height * 16.0, r.h_noise_mean * 256.0, r.h_noise_dev * 256.0);
                    if (zi > 4) {
                        have_c = true;
                        c_pos = mod_line(r.h_fine + r.a - r.h_ref) + ms_interp(r.h_int_num, r.h_int_curv) +
                                shift_mean(t.offset, L);
                        c_var = std::pow(std::max(0.03, 10.5 / zi), 2);
                        // The integrated peak describes the middle of the test, 31.5 lines ago for
                        // 64 lines.
                        c_lag = -(L - 1) / 2.0;
                    }
                }
                // Without a clear lead of C over the second peak, this record may neither correct
                // nor move the track.
                if (!margin)
                    have_c = have_cand = false;
            }
        }
        if (s.nqueue < 4)
            queue_push(s, next_test(s, search_mode));
    }

    // Line fit over eight clean C positions.
    if (!margin || V < 8) {
        s.ncpts = 0;
    } else {
        double pos = r.c + ms_interp(r.c_num, r.c_curv);
        if (s.ncpts > 0) {
            double prev = s.cpts[s.ncpts - 1].pos;
            // Positions continue past the line end, so 1727 followed by 1 is stored as 1729 and
            // the fit sees no jump.
            pos = prev + ms_wrap(pos - prev);
        }
        if (s.ncpts == 8) {
            std::copy(s.cpts + 1, s.cpts + 8, s.cpts);
            s.ncpts--;
        }
        s.cpts[s.ncpts++] = {pos, int64_t(r.line)};
        double fp, fr;
        if (s.ncpts == 8 && line_fit(s, r.line, &fp, &fr)) {
            s.ncpts = 0;
            if (!have_cand) {
                have_cand = true;
                // The weight is V x sqrt(8), so dividing by the root of the length gives V back in
                // the re-lock comparison. A confirmed candidate from the same record takes
                // precedence.
                cand = {fp, fr, V * 2 * SQRT2, 8};
            }
        }
    }

    if (!s.tracking) {
        s.quality = 0;
        if (have_cand) {
            track_from(s, cand);
            out.acquired = true;
            s.acquisitions++;
        }
        averaging(s, r);
        return out;
    }

    // Predict one line ahead.
    s.phase = mod_line(s.phase + s.rate);
    // The old covariances are needed on the right-hand side, so these three lines must keep their
    // order. The small constants keep the filter from becoming so certain that it ignores new
    // measurements.
    s.p[0][0] += 2 * s.p[0][1] + s.p[1][1] + 0.00001;
    s.p[0][1] = s.p[1][0] = s.p[0][1] + s.p[1][1];
    s.p[1][1] += 0.000000001;
    // The track coasts on its prediction here; the good and bad counters and the mismatch count
    // stay as they are.
    if (!margin) {
        s.quality = 0;
        averaging(s, r);
        return out;
    }
    // The prediction is frozen, so the three innovations share one starting point and
    // ms_kalman_update can account for the corrections in between.
    const double phi = s.phase, rate = s.rate;
    double dphi = 0, drate = 0;
    auto innov = [&](double pos, double lag) { return ms_wrap(pos - phi - lag * rate); };

    // (a) sync A, gated.
    double za = ms_zscore(r.a_height, r.noise_mean, r.noise_dev);
    if (za > 4 && !r.a_invalid) {
        double pos = r.a + r.a_fine + ms_interp(r.a_num, r.a_curv);
        double v = std::pow(std::max(0.16, 14 / std::max(za, 0.1)), 2);
        ms_kalman_update(s, innov(pos, 0), 0, v, true, dphi, drate);
    }
    // Counts successive strong C positions more than 8 samples from the prediction; one that
    // agrees, or a weak C, resets it.
    if (V >= 8 && std::fabs(ms_wrap(r.c - phi)) > 8)
        s.c_mismatch++;
    else
        s.c_mismatch = 0;
    // (b) the averaged D, not gated.
    double t = 0;
    if (!s.b_suspended && s.avg_count > 15) {
        double tz = ms_zscore(r.d_height, r.d_noise_mean, r.d_noise_dev);
        if (tz > 4) {
            // The record's own B is replaced by the averaged one, so the result belongs to
            // avg_line and gets a negative lag.
            double pos = mod_line(r.d_offset + r.a - r.b) + ms_interp(r.d_num, r.d_curv) + s.avg_b;
            double lag = -(double(r.line) - s.avg_line);
            double v = std::pow(std::max(0.03, 207 / std::pow(std::max(tz, 0.1), 2)), 2) * 25.6;
            ms_kalman_update(s, innov(pos, lag), lag, v, false, dphi, drate);
            t = tz;
        }
    }
    // (c) the integrated hypothesis peak, not gated.
    if (have_c)
        ms_kalman_update(s, innov(c_pos, c_lag), c_lag, c_var, false, dphi, drate);

    // A lasting bias means the filter is surer than it should be. Widening the phase to at least 5
    // samples of deviation lets the next measurements pull harder, and the B average must start
    // again.
    if (std::fabs(s.nis_avg) > 3) {
        s.p[0][0] = std::max(s.p[0][0], 25.0);
        s.p[1][1] = std::max(s.p[1][1], 0.001);
        s.p[0][1] = s.p[1][0] = 0;
        s.nis_avg = 0;
        s.attention = true;
        s.b_suspended = true;
        s.b_suspended_count = 0;
    }

    s.phase_sd = std::sqrt(std::max(s.p[0][0], 0.0));
    // t stays 0 when update (b) was not used, so quality then is 0. With t = 18 the curve gives
    // 0.90; a phase deviation of 4 samples halves that to 0.45.
    s.quality = t / 2 <= 1 ? 0 : ms_quality_curve(t / 2) * std::min(1.0, 2 / std::max(s.phase_sd, 0.001));
    if (s.c_mismatch > 7)
        s.quality = 0;

    if (s.quality >= 0.9) {
        s.low = 0;
        s.high++;
        // The sweep ends after 256 good records in a row and begins after 64 poor ones, so a short
        // disturbance changes nothing.
        if (s.sweep && s.high > 255) {
            s.sweep = false;
            s.ncand = 0;
        }
    } else {
        s.high = 0;
        s.low++;
    }
    // refill is 1 during the first round of a sweep. Without that exception a continuing mismatch
    // would restart the sweep on each record and never get past its first tests.
    if ((!s.sweep && s.low > 63) || (s.c_mismatch > 7 && !(s.sweep && s.refill == 1)))
        sweep_start(s);

    // A jump needs a clearly different phase and stronger evidence per line than the averaged D
    // gives: t = 20 sets the bar at about 1.33. A line fit has a ratio of at least 8, while t
    // cannot exceed 50, which asks for 3.3.
    if (have_cand && std::fabs(ms_wrap(cand.phase - s.phase)) > 8 &&
        cand.weight / std::sqrt(double(cand.length)) > 1.5 * t / std::sqrt(511.0)) {
        track_from(s, cand);
        out.relocked = true;
        s.relocks++;
    }
    averaging(s, r);
    return out;
}

uint32_t ms_phase_word(double phase)
{
    // The word has 21 fraction bits, so 864 samples become 1811939328. A phase just below the line
    // end can round up to the full line, which must be sent as 0.
    constexpr uint64_t WRAP = uint64_t(1728) << 21;
    double x = mod_line(phase) * 2097152.0;
    uint64_t w = uint64_t(std::llround(x));
    if (w >= WRAP)
        w -= WRAP;
    return uint32_t(w);
}

uint32_t ms_rate_word(double rate)
{
    // Thirty fraction bits with a sign: -1 becomes 0xC0000000.
    return uint32_t(int32_t(std::llround(std::clamp(rate, -1.0, 1.0) * 1073741824.0)));
}

//  Register 204: bit 31 engage, bits 10-20 test length in lines, bits 0-9 rate offset.
uint32_t ms_test_word(const MsTest& t, bool engage)
{
    // Masking leaves the negative offset in two's complement: rate -0.125 over 64 lines gives
    // 0x103E0, and 0x800103E0 when engaged.
    return (engage ? 1u << 31 : 0) | (uint32_t(t.length) & 0x7FF) << 10 | (uint32_t(t.offset) & 0x3FF);
}

//  Register 200: bits 0-19 line counter, 20 tracking, 21 attention, 22 re-locked and
//  23 acquired in this batch, 24-31 quality x 256.
uint32_t ms_status_word(const MsCore& s, bool relocked, bool acquired)
{
    // A quality of 1 would give 256 and overflow the eight bits, so it is sent as 255.
    auto q = uint32_t(std::clamp<long>(std::lround(s.quality * 256), 0, 255));
    return (uint32_t(s.last_line < 0 ? 0 : s.last_line) & 0xFFFFF) | (s.tracking ? 1u << 20 : 0) |
           (s.attention ? 1u << 21 : 0) | (relocked ? 1u << 22 : 0) | (acquired ? 1u << 23 : 0) | q << 24;
}
