// The analysis thread's transform: an iterative radix-2 complex FFT in single precision on
// separate real and imaginary arrays, with its permutation and twiddle tables built once.
#include "picture/fft.h"

#include <cmath>
#include <cstring>

namespace {

// Lanes of four and eight floats: SSE/AVX on the development machines, NEON on the
// board's Cortex-A9 (eight lanes become two registers); scalar code elsewhere.
typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));

// x86 builds carry an AVX2/FMA copy of the butterfly loops chosen at load time;
// the board's compiler sees plain functions. Not under the sanitizers: their runtime is
// not up yet when the loader runs the ifunc resolvers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define FFT_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define FFT_CLONES
#endif

#define LOADV(v, p) memcpy(&(v), (p), sizeof(v))
#define STOREV(p, v) memcpy((p), &(v), sizeof(v))

#if defined(__clang__)
#define SHUF4(a, b, i0, i1, i2, i3) __builtin_shufflevector((a), (b), i0, i1, i2, i3)
#else
typedef int v4i __attribute__((vector_size(16)));
#define SHUF4(a, b, i0, i1, i2, i3) __builtin_shuffle((a), (b), v4i{i0, i1, i2, i3})
#endif

// Rows of a 4 x 4 block from its columns.
#define TRANSPOSE4(c0, c1, c2, c3)                        \
    do {                                                  \
        v4 t0 = SHUF4(c0, c1, 0, 4, 1, 5);                \
        v4 t1 = SHUF4(c0, c1, 2, 6, 3, 7);                \
        v4 t2 = SHUF4(c2, c3, 0, 4, 1, 5);                \
        v4 t3 = SHUF4(c2, c3, 2, 6, 3, 7);                \
        c0 = SHUF4(t0, t2, 0, 1, 4, 5);                   \
        c1 = SHUF4(t0, t2, 2, 3, 6, 7);                   \
        c2 = SHUF4(t1, t3, 0, 1, 4, 5);                   \
        c3 = SHUF4(t1, t3, 2, 3, 6, 7);                   \
    } while (0)

// Stages 1 and 2 with the bit-reversal permutation folded in. In permuted order the
// positions 4m .. 4m+3 hold x[b], x[b + n/2], x[b + n/4], x[b + 3n/4] where
// 4m = bitrev[b], so four neighbouring b are four lanes of plain loads; their twiddles
// are 1 and -i only. A transpose turns the lanes into the four outputs of each b.
FFT_CLONES void first_pass(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    const int q = t.n / 4;
    for (int b = 0; b < q; b += 4) {
        v4 x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
        LOADV(x0r, in_re + b);
        LOADV(x0i, in_im + b);
        LOADV(x1r, in_re + b + 2 * q);
        LOADV(x1i, in_im + b + 2 * q);
        LOADV(x2r, in_re + b + q);
        LOADV(x2i, in_im + b + q);
        LOADV(x3r, in_re + b + 3 * q);
        LOADV(x3i, in_im + b + 3 * q);
        v4 r0 = x0r + x1r, i0 = x0i + x1i, r1 = x0r - x1r, i1 = x0i - x1i;
        v4 r2 = x2r + x3r, i2 = x2i + x3i, r3 = x2r - x3r, i3 = x2i - x3i;
        // -i x (r3 + i i3) = i3 - i r3
        v4 y0r = r0 + r2, y0i = i0 + i2, y2r = r0 - r2, y2i = i0 - i2;
        v4 y1r = r1 + i3, y1i = i1 - r3, y3r = r1 - i3, y3i = i1 + r3;
        TRANSPOSE4(y0r, y1r, y2r, y3r);
        TRANSPOSE4(y0i, y1i, y2i, y3i);
        uint32_t p0 = t.bitrev[size_t(b)], p1 = t.bitrev[size_t(b + 1)];
        uint32_t p2 = t.bitrev[size_t(b + 2)], p3 = t.bitrev[size_t(b + 3)];
        STOREV(re + p0, y0r);
        STOREV(im + p0, y0i);
        STOREV(re + p1, y1r);
        STOREV(im + p1, y1i);
        STOREV(re + p2, y2r);
        STOREV(im + p2, y2i);
        STOREV(re + p3, y3r);
        STOREV(im + p3, y3i);
    }
}

// One radix-2 stage of half-width h (a multiple of the lane count).
template <typename V>
__attribute__((always_inline)) inline void stage_single(const FftTables& t, int h, int len, float* re, float* im)
{
    constexpr int L = sizeof(V) / sizeof(float);
    const float* wr = t.stage_re.data() + h;
    const float* wi = t.stage_im.data() + h;
    for (int j = 0; j < len; j += 2 * h) {
        float* ar = re + j;
        float* ai = im + j;
        float* br = ar + h;
        float* bi = ai + h;
        for (int k = 0; k < h; k += L) {
            V xr, xi, cr, ci, yr, yi;
            LOADV(xr, br + k);
            LOADV(xi, bi + k);
            LOADV(cr, wr + k);
            LOADV(ci, wi + k);
            LOADV(yr, ar + k);
            LOADV(yi, ai + k);
            V tr = xr * cr - xi * ci;
            V ti = xr * ci + xi * cr;
            V s = yr + tr;
            STOREV(ar + k, s);
            s = yi + ti;
            STOREV(ai + k, s);
            s = yr - tr;
            STOREV(br + k, s);
            s = yi - ti;
            STOREV(bi + k, s);
        }
    }
}

// The stages of half-width h and 2h in one pass over the data: the same radix-2
// butterflies with the same twiddles, but each element is loaded and stored once for both.
template <typename V>
__attribute__((always_inline)) inline void stage_pair(const FftTables& t, int h, int len, float* re, float* im)
{
    constexpr int L = sizeof(V) / sizeof(float);
    const float* w1r = t.stage_re.data() + h;
    const float* w1i = t.stage_im.data() + h;
    const float* w2r = t.stage_re.data() + 2 * h;
    const float* w2i = t.stage_im.data() + 2 * h;
    for (int j = 0; j < len; j += 4 * h) {
        float* r0 = re + j;
        float* i0 = im + j;
        for (int k = 0; k < h; k += L) {
            V a0r, a0i, a1r, a1i, a2r, a2i, a3r, a3i, cr, ci;
            LOADV(a0r, r0 + k);
            LOADV(a0i, i0 + k);
            LOADV(a1r, r0 + k + h);
            LOADV(a1i, i0 + k + h);
            LOADV(a2r, r0 + k + 2 * h);
            LOADV(a2i, i0 + k + 2 * h);
            LOADV(a3r, r0 + k + 3 * h);
            LOADV(a3i, i0 + k + 3 * h);

            LOADV(cr, w1r + k);
            LOADV(ci, w1i + k);
            V tr = a1r * cr - a1i * ci, ti = a1r * ci + a1i * cr;
            V b0r = a0r + tr, b0i = a0i + ti, b1r = a0r - tr, b1i = a0i - ti;
            tr = a3r * cr - a3i * ci;
            ti = a3r * ci + a3i * cr;
            V b2r = a2r + tr, b2i = a2i + ti, b3r = a2r - tr, b3i = a2i - ti;

            LOADV(cr, w2r + k);
            LOADV(ci, w2i + k);
            tr = b2r * cr - b2i * ci;
            ti = b2r * ci + b2i * cr;
            V s = b0r + tr;
            STOREV(r0 + k, s);
            s = b0i + ti;
            STOREV(i0 + k, s);
            s = b0r - tr;
            STOREV(r0 + k + 2 * h, s);
            s = b0i - ti;
            STOREV(i0 + k + 2 * h, s);

            LOADV(cr, w2r + k + h);
            LOADV(ci, w2i + k + h);
            tr = b3r * cr - b3i * ci;
            ti = b3r * ci + b3i * cr;
            s = b1r + tr;
            STOREV(r0 + k + h, s);
            s = b1i + ti;
            STOREV(i0 + k + h, s);
            s = b1r - tr;
            STOREV(r0 + k + 3 * h, s);
            s = b1i - ti;
            STOREV(i0 + k + 3 * h, s);
        }
    }
}

// Stages of half-width 4 and up, in place: the h = 4 stage alone or paired with h = 8
// (whichever leaves an even number of stages after it), then pairs. Four lanes below
// h = 8, eight from there on.
//
// A stage of half-width h only mixes within groups of 2h, so all stages with groups of
// up to BLOCK elements run block by block while the block is in the L1 cache; only the
// last stages sweep the whole array.
constexpr int BLOCK = 1024;
constexpr int PAIR_LIMIT = 1024;

__attribute__((always_inline)) inline void run_step(const FftTables& t, int h, bool pair, int len, float* re,
                                                    float* im)
{
    if (h == 4)
        pair ? stage_pair<v4>(t, h, len, re, im) : stage_single<v4>(t, h, len, re, im);
    else
        pair ? stage_pair<v8>(t, h, len, re, im) : stage_single<v8>(t, h, len, re, im);
}

FFT_CLONES void later_stages(const FftTables& t, float* re, float* im)
{
    int remaining = 0;
    for (int h = 4; h < t.n; h *= 2)
        remaining++;
    struct Step {
        int h;
        bool pair;
    };
    Step steps[16];
    int count = 0;
    int h = 4;
    if (remaining % 2 == 1) {
        steps[count++] = {4, false};
        h = 8;
    }
    for (; h < t.n; h *= 4) {
        if (h >= PAIR_LIMIT) {
            // The four rows of a pair would lie 4 KiB or more apart and fight over the
            // same cache sets; two plain stages are faster there.
            steps[count++] = {h, false};
            steps[count++] = {2 * h, false};
        } else {
            steps[count++] = {h, true};
        }
    }

    const int block = t.n < BLOCK ? t.n : BLOCK;
    int first_wide = 0;
    while (first_wide < count && steps[first_wide].h * (steps[first_wide].pair ? 4 : 2) <= block)
        first_wide++;
    for (int b = 0; b < t.n; b += block)
        for (int s = 0; s < first_wide; s++)
            run_step(t, steps[s].h, steps[s].pair, block, re + b, im + b);
    for (int s = first_wide; s < count; s++)
        run_step(t, steps[s].h, steps[s].pair, t.n, re, im);
}

} // namespace

int fft_init(FftTables& t, int n)
{
    if (n < 16 || n > 65536 || (n & (n - 1)) != 0)
        return -1;
    int bits = 0;
    while ((1 << bits) < n)
        bits++;
    t.n = n;
    t.bitrev.assign(size_t(n), 0);
    for (int i = 0; i < n; i++) {
        uint32_t r = 0;
        for (int b = 0; b < bits; b++)
            if (i & (1 << b))
                r |= 1u << (bits - 1 - b);
        t.bitrev[size_t(i)] = r;
    }
    t.cos_k.assign(size_t(n / 2), 0);
    t.msin_k.assign(size_t(n / 2), 0);
    for (int k = 0; k < n / 2; k++) {
        // In double, so the single-precision tables carry no accumulated error.
        double a = 2.0 * M_PI * k / n;
        t.cos_k[size_t(k)] = float(std::cos(a));
        t.msin_k[size_t(k)] = float(-std::sin(a));
    }
    t.stage_re.assign(size_t(n), 0);
    t.stage_im.assign(size_t(n), 0);
    for (int h = 1; h < n; h *= 2) {
        int stride = n / (2 * h);
        for (int k = 0; k < h; k++) {
            t.stage_re[size_t(h + k)] = t.cos_k[size_t(k * stride)];
            t.stage_im[size_t(h + k)] = t.msin_k[size_t(k * stride)];
        }
    }
    return 0;
}

void fft_forward(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    first_pass(t, in_re, in_im, re, im);
    later_stages(t, re, im);
}

FFT_CLONES void fft_load_iq(const int16_t* iq, const float* window, int n, bool swap, bool negate_q, float* re,
                            float* im)
{
    typedef int16_t v8s __attribute__((vector_size(16)));
    const v4 qsign = {negate_q ? -1.0f : 1.0f, negate_q ? -1.0f : 1.0f, negate_q ? -1.0f : 1.0f,
                      negate_q ? -1.0f : 1.0f};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        v8s raw;
        LOADV(raw, iq + 2 * i);
        v8 f = __builtin_convertvector(raw, v8);
        v4 lo, hi, w;
        memcpy(&lo, &f, sizeof lo);
        memcpy(&hi, reinterpret_cast<const char*>(&f) + sizeof lo, sizeof hi);
        LOADV(w, window + i);
        v4 a = SHUF4(lo, hi, 0, 2, 4, 6), b = SHUF4(lo, hi, 1, 3, 5, 7);
        v4 vr = (swap ? b : a) * w, vi = (swap ? a : b) * w * qsign;
        STOREV(re + i, vr);
        STOREV(im + i, vi);
    }
    for (; i < n; i++) {
        float a = iq[2 * i], b = iq[2 * i + 1];
        re[i] = (swap ? b : a) * window[i];
        im[i] = (swap ? a : b) * window[i] * (negate_q ? -1.0f : 1.0f);
    }
}

FFT_CLONES void fft_add_power(const float* re, const float* im, int n, float* acc)
{
    for (int k = 0; k < n; k += 8) {
        v8 r, i, a;
        LOADV(r, re + k);
        LOADV(i, im + k);
        LOADV(a, acc + k);
        a += r * r + i * i;
        STOREV(acc + k, a);
    }
}
