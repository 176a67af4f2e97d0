// The analysis thread's transform: an iterative radix-4 complex FFT in single precision on
// separate real and imaginary arrays, with its permutation and twiddle tables built once.
//
// One template holds the algorithm; it is instantiated for plain floats (the portable path),
// four lanes and eight lanes. In the vector paths each lane works on its own column of the
// input in the first pass and on neighbouring k of the same butterfly group afterwards.
#include "picture/fft.h"

#include <chrono>
#include <cmath>
#include <cstring>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

#define FFT_INLINE __attribute__((always_inline)) inline

// Lanes of four and eight floats in the compiler's vector notation.
typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));

#define LOADV(v, p) memcpy(&(v), (p), sizeof(v))
#define STOREV(p, v) memcpy((p), &(v), sizeof(v))
#define SHUF4(a, b, i0, i1, i2, i3) __builtin_shufflevector((a), (b), i0, i1, i2, i3)

#if defined(__x86_64__) && defined(__GNUC__)
#define FFT_HAVE_LANES4 1
// AVX2 and FMA only where the processor says it has them: the daemon runs on any x86-64.
#define FFT_HAVE_LANES8 1
typedef v4 L4;
#elif defined(__ARM_NEON)
#define FFT_HAVE_LANES4 1
// GCC's ARM back end turns the vector notation on floats into scalar VFP code unless math
// may be unsafe (NEON flushes denormals), so the board's lanes go through the intrinsics.
struct N4 {
    float32x4_t v;
};
FFT_INLINE N4 operator+(N4 a, N4 b) { return {vaddq_f32(a.v, b.v)}; }
FFT_INLINE N4 operator-(N4 a, N4 b) { return {vsubq_f32(a.v, b.v)}; }
FFT_INLINE N4 operator*(N4 a, N4 b) { return {vmulq_f32(a.v, b.v)}; }
// Multiply-accumulate as one instruction: fewer operations on the board, and far fewer
// under the emulator, which runs each NEON float instruction through a slow helper.
FFT_INLINE void mul_add(N4& acc, const N4& x, const N4& y) { acc.v = vmlaq_f32(acc.v, x.v, y.v); }
FFT_INLINE void mul_sub(N4& acc, const N4& x, const N4& y) { acc.v = vmlsq_f32(acc.v, x.v, y.v); }
FFT_INLINE void load(N4& v, const float* p) { v.v = vld1q_f32(p); }
FFT_INLINE void store(float* p, const N4& v) { vst1q_f32(p, v.v); }
FFT_INLINE void splat(N4& v, float x) { v.v = vdupq_n_f32(x); }
FFT_INLINE void transpose4(N4& a, N4& b, N4& c, N4& d)
{
    float32x4x2_t p = vtrnq_f32(a.v, b.v), q = vtrnq_f32(c.v, d.v);
    a.v = vcombine_f32(vget_low_f32(p.val[0]), vget_low_f32(q.val[0]));
    b.v = vcombine_f32(vget_low_f32(p.val[1]), vget_low_f32(q.val[1]));
    c.v = vcombine_f32(vget_high_f32(p.val[0]), vget_high_f32(q.val[0]));
    d.v = vcombine_f32(vget_high_f32(p.val[1]), vget_high_f32(q.val[1]));
}
typedef N4 L4;
#endif

template <typename V>
constexpr int lanes = sizeof(V) / sizeof(float);

// acc += x y and acc -= x y; the compiler contracts them to FMA where the target has it.
template <typename V>
FFT_INLINE void mul_add(V& acc, const V& x, const V& y)
{
    acc = acc + x * y;
}
template <typename V>
FFT_INLINE void mul_sub(V& acc, const V& x, const V& y)
{
    acc = acc - x * y;
}

// Loads, stores and broadcasts; references only, so that no function takes an eight-lane
// vector by value outside code built for AVX.
FFT_INLINE void load(float& v, const float* p) { v = *p; }
FFT_INLINE void store(float* p, const float& v) { *p = v; }
FFT_INLINE void splat(float& v, float x) { v = x; }
// The empty asm keeps a loaded vector in its register: left alone, GCC folds the load into
// both multiplications that use it and reads the same memory twice, and the passes are
// bound by their loads and stores.
#if defined(__x86_64__)
#define FFT_IN_REGISTER(v) __asm__("" : "+x"(v))
#else
#define FFT_IN_REGISTER(v) (void)0
#endif
// Clang checks the constraint against the plain x86-64 target of the template, where no
// register holds eight floats; GCC sees it only once inlined into the AVX2 code.
#if defined(__x86_64__) && !defined(__clang__)
#define FFT_IN_REGISTER8(v) __asm__("" : "+x"(v))
#else
#define FFT_IN_REGISTER8(v) (void)0
#endif
FFT_INLINE void load(v4& v, const float* p)
{
    LOADV(v, p);
    FFT_IN_REGISTER(v);
}
FFT_INLINE void store(float* p, const v4& v) { STOREV(p, v); }
FFT_INLINE void splat(v4& v, float x) { v = v4{x, x, x, x}; }
template <typename V8>
FFT_INLINE void load(V8& v, const float* p) requires(sizeof(V8) == 32)
{
    LOADV(v, p);
    FFT_IN_REGISTER8(v);
}
template <typename V8>
FFT_INLINE void store(float* p, const V8& v) requires(sizeof(V8) == 32)
{
    STOREV(p, v);
}
template <typename V8>
FFT_INLINE void splat(V8& v, float x) requires(sizeof(V8) == 32)
{
    v = V8{x, x, x, x, x, x, x, x};
}

#if defined(FFT_HAVE_LANES4) && !defined(__ARM_NEON)
FFT_INLINE void transpose4(v4& a, v4& b, v4& c, v4& d)
{
    v4 t0 = SHUF4(a, b, 0, 4, 1, 5), t1 = SHUF4(a, b, 2, 6, 3, 7);
    v4 t2 = SHUF4(c, d, 0, 4, 1, 5), t3 = SHUF4(c, d, 2, 6, 3, 7);
    a = SHUF4(t0, t2, 0, 1, 4, 5);
    b = SHUF4(t0, t2, 2, 3, 6, 7);
    c = SHUF4(t1, t3, 0, 1, 4, 5);
    d = SHUF4(t1, t3, 2, 3, 6, 7);
}
#endif

// Writes the four vectors y0..y3 as rows: lane l's four values go to dst + pos[l] + off.
FFT_INLINE void store_rows(float* dst, const uint32_t* pos, int off, float& y0, float& y1, float& y2, float& y3)
{
    float* p = dst + pos[0] + off;
    p[0] = y0;
    p[1] = y1;
    p[2] = y2;
    p[3] = y3;
}

#if defined(FFT_HAVE_LANES4)
FFT_INLINE void store_rows(float* dst, const uint32_t* pos, int off, L4& y0, L4& y1, L4& y2, L4& y3)
{
    transpose4(y0, y1, y2, y3);
    store(dst + pos[0] + off, y0);
    store(dst + pos[1] + off, y1);
    store(dst + pos[2] + off, y2);
    store(dst + pos[3] + off, y3);
}
#endif

// Eight lanes: the 4 x 4 transpose within each 128-bit half, then the halves stored apart
// (lane l's row is in the low half of vector l, lane l + 4's in its high half).
template <typename V8>
FFT_INLINE void store_rows(float* dst, const uint32_t* pos, int off, V8& y0, V8& y1, V8& y2, V8& y3) requires(
    sizeof(V8) == 32)
{
    V8 t0 = __builtin_shufflevector(y0, y1, 0, 8, 1, 9, 4, 12, 5, 13);
    V8 t1 = __builtin_shufflevector(y0, y1, 2, 10, 3, 11, 6, 14, 7, 15);
    V8 t2 = __builtin_shufflevector(y2, y3, 0, 8, 1, 9, 4, 12, 5, 13);
    V8 t3 = __builtin_shufflevector(y2, y3, 2, 10, 3, 11, 6, 14, 7, 15);
    V8 r[4] = {__builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13),
               __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15),
               __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13),
               __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15)};
    #pragma GCC unroll 8
    for (int l = 0; l < 4; l++) {
        memcpy(dst + pos[l] + off, &r[l], 16);
        memcpy(dst + pos[l + 4] + off, reinterpret_cast<const char*>(&r[l]) + 16, 16);
    }
}

// The first two stages with the bit-reversal permutation folded in. In permuted order the
// positions 4m .. 4m+3 hold x[b], x[b + n/2], x[b + n/4], x[b + 3n/4] where 4m = bitrev(b),
// so the lanes load neighbouring b and each computes the 4-point DFT of its column
// x[b + j n/4]; its twiddles are 1 and -i only.
template <typename V>
FFT_INLINE void first_radix4(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    const int q = t.n / 4;
    for (int b = 0; b < q; b += lanes<V>) {
        V x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
        load(x0r, in_re + b);
        load(x0i, in_im + b);
        load(x1r, in_re + b + 2 * q);
        load(x1i, in_im + b + 2 * q);
        load(x2r, in_re + b + q);
        load(x2i, in_im + b + q);
        load(x3r, in_re + b + 3 * q);
        load(x3i, in_im + b + 3 * q);
        V r0 = x0r + x1r, i0 = x0i + x1i, r1 = x0r - x1r, i1 = x0i - x1i;
        V r2 = x2r + x3r, i2 = x2i + x3i, r3 = x2r - x3r, i3 = x2i - x3i;
        // -i x (r3 + i i3) = i3 - i r3
        V y0r = r0 + r2, y0i = i0 + i2, y2r = r0 - r2, y2i = i0 - i2;
        V y1r = r1 + i3, y1i = i1 - r3, y3r = r1 - i3, y3i = i1 + r3;
        const uint32_t* pos = t.first_pos.data() + b;
        store_rows(re, pos, 0, y0r, y1r, y2r, y3r);
        store_rows(im, pos, 0, y0i, y1i, y2i, y3i);
    }
}

// The first three stages likewise: each lane computes the 8-point DFT of its column
// x[b + j n/8] as two 4-point DFTs of the even and odd j and one radix-2 step.
template <typename V>
FFT_INLINE void first_radix8(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    const int e = t.n / 8;
    V h;
    splat(h, float(M_SQRT1_2));
    for (int b = 0; b < e; b += lanes<V>) {
        V yr[8], yi[8];
        #pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            load(yr[j], in_re + b + j * e);
            load(yi[j], in_im + b + j * e);
        }
        // 4-point DFTs of (y0, y2, y4, y6) into a and of (y1, y3, y5, y7) into c.
        V ar[4], ai[4], cr[4], ci[4];
        #pragma GCC unroll 8
        for (int odd = 0; odd < 2; odd++) {
            V* outr = odd ? cr : ar;
            V* outi = odd ? ci : ai;
            V t0r = yr[odd] + yr[odd + 4], t0i = yi[odd] + yi[odd + 4];
            V t1r = yr[odd] - yr[odd + 4], t1i = yi[odd] - yi[odd + 4];
            V t2r = yr[odd + 2] + yr[odd + 6], t2i = yi[odd + 2] + yi[odd + 6];
            V t3r = yr[odd + 2] - yr[odd + 6], t3i = yi[odd + 2] - yi[odd + 6];
            outr[0] = t0r + t2r;
            outi[0] = t0i + t2i;
            outr[2] = t0r - t2r;
            outi[2] = t0i - t2i;
            outr[1] = t1r + t3i;
            outi[1] = t1i - t3r;
            outr[3] = t1r - t3i;
            outi[3] = t1i + t3r;
        }
        // x_k = a_k + w^k c_k and x_(k+4) = a_k - w^k c_k with w = e^(-2 pi i / 8):
        // w c = (1 - i)/sqrt2 c, w^2 c = -i c and w^3 c = (-1 - i)/sqrt2 c, their signs
        // folded into the sums.
        V m1r = (cr[1] + ci[1]) * h, m1i = (ci[1] - cr[1]) * h;
        V p3 = (ci[3] - cr[3]) * h, q3 = (cr[3] + ci[3]) * h;
        V xr[8], xi[8];
        xr[0] = ar[0] + cr[0];
        xi[0] = ai[0] + ci[0];
        xr[4] = ar[0] - cr[0];
        xi[4] = ai[0] - ci[0];
        xr[1] = ar[1] + m1r;
        xi[1] = ai[1] + m1i;
        xr[5] = ar[1] - m1r;
        xi[5] = ai[1] - m1i;
        xr[2] = ar[2] + ci[2];
        xi[2] = ai[2] - cr[2];
        xr[6] = ar[2] - ci[2];
        xi[6] = ai[2] + cr[2];
        xr[3] = ar[3] + p3;
        xi[3] = ai[3] - q3;
        xr[7] = ar[3] - p3;
        xi[7] = ai[3] + q3;
        const uint32_t* pos = t.first_pos.data() + b;
        store_rows(re, pos, 0, xr[0], xr[1], xr[2], xr[3]);
        store_rows(re, pos, 4, xr[4], xr[5], xr[6], xr[7]);
        store_rows(im, pos, 0, xi[0], xi[1], xi[2], xi[3]);
        store_rows(im, pos, 4, xi[4], xi[5], xi[6], xi[7]);
    }
}

// The factors w, w^2, w^3 of one run of k, loaded once for every group that uses them.
template <typename V>
struct Twiddles {
    V w1r, w1i, w2r, w2i, w3r, w3i;
};

template <typename V>
FFT_INLINE void load_twiddles(Twiddles<V>& w, const float* p)
{
    load(w.w1r, p);
    load(w.w1i, p + 8);
    load(w.w2r, p + 16);
    load(w.w2i, p + 24);
    load(w.w3r, p + 32);
    load(w.w3i, p + 40);
}

// One radix-4 butterfly on lanes of neighbouring k: the four sub-transforms a0..a3 of
// length s (a1 the odd half of the first pair) combined into one of length 4s, with
// w = e^(-2 pi i k / 4s) on a2, w^2 on a1 and w^3 on a3.
template <typename V>
FFT_INLINE void butterfly4(V* ar, V* ai, const Twiddles<V>& w)
{
    V c1r = ar[1] * w.w2r, c1i = ar[1] * w.w2i;
    mul_sub(c1r, ai[1], w.w2i);
    mul_add(c1i, ai[1], w.w2r);
    V c2r = ar[2] * w.w1r, c2i = ar[2] * w.w1i;
    mul_sub(c2r, ai[2], w.w1i);
    mul_add(c2i, ai[2], w.w1r);
    V c3r = ar[3] * w.w3r, c3i = ar[3] * w.w3i;
    mul_sub(c3r, ai[3], w.w3i);
    mul_add(c3i, ai[3], w.w3r);
    V s01r = ar[0] + c1r, s01i = ai[0] + c1i, d01r = ar[0] - c1r, d01i = ai[0] - c1i;
    V s23r = c2r + c3r, s23i = c2i + c3i, d23r = c2r - c3r, d23i = c2i - c3i;
    ar[0] = s01r + s23r;
    ai[0] = s01i + s23i;
    ar[2] = s01r - s23r;
    ai[2] = s01i - s23i;
    // -i (d23) at k + s, +i at k + 3s.
    ar[1] = d01r + d23i;
    ai[1] = d01i - d23r;
    ar[3] = d01r - d23i;
    ai[3] = d01i + d23r;
}

// The radix-4 pass of sub-transform length s over len elements in place. The groups are the
// inner loop so that each run of twiddles is loaded once per pass, not once per group.
template <typename V>
FFT_INLINE void pass_radix4(const float* tw, int s, int len, float* re, float* im)
{
    for (int k = 0; k < s; k += lanes<V>) {
        Twiddles<V> w;
        load_twiddles(w, tw + 6 * (k & ~7) + (k & 7));
        for (int g = k; g < len; g += 4 * s) {
            V ar[4], ai[4];
            #pragma GCC unroll 8
            for (int j = 0; j < 4; j++) {
                load(ar[j], re + g + j * s);
                load(ai[j], im + g + j * s);
            }
            butterfly4(ar, ai, w);
            #pragma GCC unroll 8
            for (int j = 0; j < 4; j++) {
                store(re + g + j * s, ar[j]);
                store(im + g + j * s, ai[j]);
            }
        }
    }
}

// The pass of length 4 on eight lanes: two groups at once, four k of each in the two
// halves (their twiddles are stored twice over for this).
template <typename V8>
FFT_INLINE void pass_radix4_halves(const float* tw, int len, float* re, float* im)
{
    Twiddles<V8> w;
    load_twiddles(w, tw);
    for (int g = 0; g < len; g += 32) {
        V8 ar[4], ai[4];
        #pragma GCC unroll 8
        for (int j = 0; j < 4; j++) {
            v4 lo, hi;
            LOADV(lo, re + g + 4 * j);
            LOADV(hi, re + g + 16 + 4 * j);
            ar[j] = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
            LOADV(lo, im + g + 4 * j);
            LOADV(hi, im + g + 16 + 4 * j);
            ai[j] = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
        }
        butterfly4(ar, ai, w);
        #pragma GCC unroll 8
        for (int j = 0; j < 4; j++) {
            memcpy(re + g + 4 * j, &ar[j], 16);
            memcpy(re + g + 16 + 4 * j, reinterpret_cast<const char*>(&ar[j]) + 16, 16);
            memcpy(im + g + 4 * j, &ai[j], 16);
            memcpy(im + g + 16 + 4 * j, reinterpret_cast<const char*>(&ai[j]) + 16, 16);
        }
    }
}

template <typename V>
FFT_INLINE void run_pass(const float* tw, int s, int len, float* re, float* im)
{
    if constexpr (lanes<V> == 8) {
        if (s == 4) {
            pass_radix4_halves<V>(tw, len, re, im);
            return;
        }
    }
    pass_radix4<V>(tw, s, len, re, im);
}

// Floats of the twiddle table for the pass of length s (runs of eight k, padded).
int twiddle_floats(int s) { return 6 * (s < 8 ? 8 : s); }

// A pass of length s only mixes within groups of 4s, so the passes with groups of up to
// BLOCK elements run block by block while the block is in the L1 cache; only the last
// passes sweep the whole array.
constexpr int BLOCK = 4096;

template <typename V>
FFT_INLINE void transform(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    if (t.first_radix == 8)
        first_radix8<V>(t, in_re, in_im, re, im);
    else
        first_radix4<V>(t, in_re, in_im, re, im);
    const float* tw = t.twiddles.data();
    int s = t.first_radix;
    if (t.n > BLOCK) {
        const float* block_tw = tw;
        int block_s = s;
        for (int b = 0; b < t.n; b += BLOCK) {
            block_tw = tw;
            for (block_s = s; 4 * block_s <= BLOCK; block_s *= 4) {
                run_pass<V>(block_tw, block_s, BLOCK, re + b, im + b);
                block_tw += twiddle_floats(block_s);
            }
        }
        tw = block_tw;
        s = block_s;
    }
    for (; s < t.n; s *= 4) {
        run_pass<V>(tw, s, t.n, re, im);
        tw += twiddle_floats(s);
    }
}

void transform_portable(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    transform<float>(t, in_re, in_im, re, im);
}

#if defined(FFT_HAVE_LANES4)
void transform_lanes4(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    transform<L4>(t, in_re, in_im, re, im);
}
#endif

#if defined(FFT_HAVE_LANES8)
__attribute__((target("avx2,fma"))) void transform_lanes8(const FftTables& t, const float* in_re,
                                                          const float* in_im, float* re, float* im)
{
    // Eight lanes need eight columns in the first pass and two groups of 16 in the pass of length 4.
    if (t.n < 64)
        transform<L4>(t, in_re, in_im, re, im);
    else
        transform<v8>(t, in_re, in_im, re, im);
}
#endif

// The paths timed against each other, in rounds of a few transforms taken in turn so that a
// change in the load of the machine touches all of them; each keeps its fastest round.
FftPath choose_path(const FftTables& t)
{
    FftPath paths[3];
    int count = 0;
    for (FftPath p : {FftPath::lanes8, FftPath::lanes4, FftPath::portable})
        if (fft_path_available(p))
            paths[count++] = p;
    if (count == 1)
        return paths[0];
    std::vector<float> in(size_t(2 * t.n)), out(size_t(2 * t.n));
    for (size_t i = 0; i < in.size(); i++)
        in[i] = float(int(i * 2654435761u % 2001) - 1000);
    const float *in_re = in.data(), *in_im = in.data() + t.n;
    float *re = out.data(), *im = out.data() + t.n;
    const int reps = t.n >= 16384 ? 1 : 16384 / t.n;
    double best_ns[3] = {0, 0, 0};
    for (int round = 0; round < 6; round++) {
        for (int i = 0; i < count; i++) {
            auto start = std::chrono::steady_clock::now();
            for (int r = 0; r < reps; r++)
                fft_forward_on(paths[i], t, in_re, in_im, re, im);
            double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            // The first round only warms the caches (and an emulator's translations).
            if (round == 1 || (round > 1 && ns < best_ns[i]))
                best_ns[i] = ns;
        }
    }
    // The widest path unless another is faster by a clear margin, so that the choice does
    // not flip with the load of the machine: under user-mode emulation the scalar path takes
    // about three quarters of the NEON path's time; on x86 the vector paths take a quarter
    // of the scalar one's or less.
    int best = 0;
    for (int i = 1; i < count; i++)
        if (best_ns[i] < 0.9 * best_ns[0] && best_ns[i] < best_ns[best])
            best = i;
    return paths[best];
}

// x86 builds carry an AVX2/FMA copy of the input and power loops chosen at load time; the
// board's compiler sees plain functions. Not under the sanitizers: their runtime is not up
// yet when the loader runs the ifunc resolvers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define FFT_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define FFT_CLONES
#endif

} // namespace

int fft_init(FftTables& t, int n)
{
    if (n < 16 || n > 65536 || (n & (n - 1)) != 0)
        return -1;
    int bits = 0;
    while ((1 << bits) < n)
        bits++;
    t.n = n;
    t.first_radix = bits % 2 == 1 ? 8 : 4;
    const int columns = n / t.first_radix;
    t.first_pos.assign(size_t(columns), 0);
    for (int i = 0; i < columns; i++) {
        uint32_t r = 0;
        for (int b = 0; b < bits; b++)
            if (i & (1 << b))
                r |= 1u << (bits - 1 - b);
        t.first_pos[size_t(i)] = r;
    }
    t.twiddles.clear();
    for (int s = t.first_radix; s < n; s *= 4) {
        size_t base = t.twiddles.size();
        t.twiddles.resize(base + size_t(twiddle_floats(s)));
        float* w = t.twiddles.data() + base;
        // Below eight k the run is filled by repeating them, for the eight-lane pass of length 4.
        for (int k = 0; k < (s < 8 ? 8 : s); k++) {
            int run = 6 * (k & ~7) + (k & 7);
            for (int power = 1; power <= 3; power++) {
                // In double and from the exact index, so the single-precision table carries no
                // accumulated error.
                double a = -2.0 * M_PI * double((k % s) * power) / double(4 * s);
                w[run + 16 * (power - 1)] = float(std::cos(a));
                w[run + 16 * (power - 1) + 8] = float(std::sin(a));
            }
        }
    }
    t.path = choose_path(t);
    return 0;
}

bool fft_path_available(FftPath path)
{
    switch (path) {
    case FftPath::portable:
        return true;
    case FftPath::lanes4:
#if defined(FFT_HAVE_LANES4)
        return true;
#else
        return false;
#endif
    case FftPath::lanes8:
#if defined(FFT_HAVE_LANES8)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
        return false;
#endif
    }
    return false;
}

void fft_forward_on(FftPath path, const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    switch (path) {
#if defined(FFT_HAVE_LANES8)
    case FftPath::lanes8:
        transform_lanes8(t, in_re, in_im, re, im);
        return;
#endif
#if defined(FFT_HAVE_LANES4)
    case FftPath::lanes4:
        transform_lanes4(t, in_re, in_im, re, im);
        return;
#endif
    default:
        transform_portable(t, in_re, in_im, re, im);
        return;
    }
}

void fft_forward(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im)
{
    fft_forward_on(t.path, t, in_re, in_im, re, im);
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
