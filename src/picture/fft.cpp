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
// the board's compiler sees plain functions.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define FFT_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define FFT_CLONES
#endif

#define LOADV(v, p) memcpy(&(v), (p), sizeof(v))
#define STOREV(p, v) memcpy((p), &(v), sizeof(v))

// Stages 1 and 2 read their input in bit-reversed order: positions 4m .. 4m+3 of the
// permuted array hold x[b], x[b + n/2], x[b + n/4], x[b + 3n/4] with b = bitrev[4m].
// Their twiddles are 1 and -i only.
FFT_CLONES void first_pass(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    const int n = t.n, q = n / 4;
    for (int j = 0; j < n; j += 4) {
        int b = int(t.bitrev[size_t(j)]);
        float x0r = in_re[b], x0i = in_im[b];
        float x1r = in_re[b + 2 * q], x1i = in_im[b + 2 * q];
        float x2r = in_re[b + q], x2i = in_im[b + q];
        float x3r = in_re[b + 3 * q], x3i = in_im[b + 3 * q];
        float r0 = x0r + x1r, i0 = x0i + x1i, r1 = x0r - x1r, i1 = x0i - x1i;
        float r2 = x2r + x3r, i2 = x2i + x3i, r3 = x2r - x3r, i3 = x2i - x3i;
        re[j] = r0 + r2;
        im[j] = i0 + i2;
        re[j + 2] = r0 - r2;
        im[j + 2] = i0 - i2;
        // -i x (r3 + i i3) = i3 - i r3
        re[j + 1] = r1 + i3;
        im[j + 1] = i1 - r3;
        re[j + 3] = r1 - i3;
        im[j + 3] = i1 + r3;
    }
}

// One radix-2 stage of half-width h (a multiple of the lane count).
template <typename V>
__attribute__((always_inline)) inline void stage_single(const FftTables& t, int h, float* re, float* im)
{
    constexpr int L = sizeof(V) / sizeof(float);
    const float* wr = t.stage_re.data() + h;
    const float* wi = t.stage_im.data() + h;
    for (int j = 0; j < t.n; j += 2 * h) {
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
__attribute__((always_inline)) inline void stage_pair(const FftTables& t, int h, float* re, float* im)
{
    constexpr int L = sizeof(V) / sizeof(float);
    const float* w1r = t.stage_re.data() + h;
    const float* w1i = t.stage_im.data() + h;
    const float* w2r = t.stage_re.data() + 2 * h;
    const float* w2i = t.stage_im.data() + 2 * h;
    for (int j = 0; j < t.n; j += 4 * h) {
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

// Stages of half-width 4 and up, in place. Eight lanes from h = 8; the h = 4 stage
// (alone or paired with h = 8, whichever leaves an even number after it) uses four.
FFT_CLONES void later_stages(const FftTables& t, float* re, float* im)
{
    int remaining = 0;
    for (int h = 4; h < t.n; h *= 2)
        remaining++;
    int h = 4;
    if (remaining % 2 == 1) {
        stage_single<v4>(t, h, re, im);
        h = 8;
    } else {
        stage_pair<v4>(t, h, re, im);
        h = 16;
    }
    for (; h < t.n; h *= 4)
        stage_pair<v8>(t, h, re, im);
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
