// Picture conversion and JPEG: frame memory to planes through a bounce buffer, the 8.8
// scalers, the chroma filter, the shared noise-reduction slots and the libjpeg-turbo encoders.
#include "picture/convert.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
// jerror.h after jpeglib.h: its ERREXIT macros need the library's types.
#include <jerror.h>
#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "core/clock.h"
#include "core/log.h"
#include "hw/board.h"
#include "hw/regmap.h"

namespace {

// The encoder reads whole 8-sample blocks at the right edge of every plane row.
constexpr size_t PLANE_SLACK = 64;
constexpr int MAX_SCALE = 1024;     // target samples
constexpr int MAX_SCALE_SRC = 4096; // source samples of a row

std::atomic<bool> cfilt_on{false};
std::atomic<int> nr_level{0};
std::atomic<size_t> jpeg_limit{0};
std::atomic<bool> avx2_allowed{true};

size_t round64(size_t n) { return (n + 63) & ~size_t(63); }

bool fits(const EncPicture& p)
{
    return p.width > 0 && p.height > 0 && p.width % 2 == 0 && p.width <= p.max_width &&
           p.height <= p.max_height && !p.y.empty() && !p.cb.empty() && !p.cr.empty();
}

} // namespace

int enc_picture_alloc(EncPicture& p, int width, int height, int pitch)
{
    if (width <= 0 || height <= 0 || width % 2 || pitch <= 0)
        return -1;
    p.width = p.max_width = width;
    p.height = p.max_height = height;
    const size_t n = size_t(width) * size_t(height);
    int rc = 0;
    auto take = [&rc](std::vector<uint8_t>& v, size_t bytes) {
        try {
            v.assign(bytes, 0);
        } catch (const std::bad_alloc&) {
            rc = -1;
        }
    };
    take(p.y, n + PLANE_SLACK);
    take(p.cb, n / 2 + PLANE_SLACK);
    take(p.cr, n / 2 + PLANE_SLACK);
    // A packed line of the widest picture may be longer than a short pitch.
    take(p.bounce, round64(std::max(size_t(pitch), size_t(width) * 2)));
    p.jpeg.reset(static_cast<uint8_t*>(std::malloc(ENC_JPEG_INITIAL_BYTES)));
    p.jpeg_cap = p.jpeg ? ENC_JPEG_INITIAL_BYTES : 0;
    p.jpeg_len = 0;
    if (!p.jpeg)
        rc = -1;
    return rc;
}

namespace {

// A packed line of cw groups Y0 Cb Y1 Cr taken apart into the planes.
__attribute__((always_inline)) inline void split_line_body(const uint8_t* __restrict b, uint8_t* __restrict y,
                                                           uint8_t* __restrict cb, uint8_t* __restrict cr, int cw)
{
    for (int i = 0; i < cw; i++) {
        y[2 * i] = b[4 * i];
        cb[i] = b[4 * i + 1];
        y[2 * i + 1] = b[4 * i + 2];
        cr[i] = b[4 * i + 3];
    }
}

void split_line_base(const uint8_t* b, uint8_t* y, uint8_t* cb, uint8_t* cr, int cw)
{
    split_line_body(b, y, cb, cr, cw);
}

// The same loop for x86 processors with AVX2, chosen at the first call (as the chroma
// filter's strips below).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx2"))) void split_line_avx2(const uint8_t* b, uint8_t* y, uint8_t* cb, uint8_t* cr, int cw)
{
    split_line_body(b, y, cb, cr, cw);
}

bool use_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && avx2_allowed.load(std::memory_order_relaxed);
}

void split_line(const uint8_t* b, uint8_t* y, uint8_t* cb, uint8_t* cr, int cw)
{
    (use_avx2() ? split_line_avx2 : split_line_base)(b, y, cb, cr, cw);
}
#else
void split_line(const uint8_t* b, uint8_t* y, uint8_t* cb, uint8_t* cr, int cw) { split_line_base(b, y, cb, cr, cw); }
#endif

} // namespace

// Frame memory is uncached: each line is read in 64-byte blocks into the bounce buffer,
// and only then taken apart. Packed lines hold width/2 groups Y0 Cb Y1 Cr.
int frame_copy(EncPicture& p, const uint8_t* src, int pitch)
{
    if (!src || !fits(p) || pitch <= 0)
        return -1;
    const int w = p.width, h = p.height, cw = w / 2;
    uint8_t* bounce = p.bounce.data();
    const bool planar = bank_present() && (reg_read(reg::PICTURE) & reg::PICTURE_PLANAR);
    if (!planar) {
        const size_t bytes = round64(size_t(w) * 2);
        if (bytes > p.bounce.size() || size_t(pitch) * size_t(h - 1) + bytes > reg::FRAME_BUFFER_BYTES)
            return -1;
        uint8_t* __restrict y = p.y.data();
        uint8_t* __restrict cb = p.cb.data();
        uint8_t* __restrict cr = p.cr.data();
        for (int line = 0; line < h; line++) {
            frame_copy(bounce, src + size_t(line) * size_t(pitch), bytes);
            split_line(bounce, y, cb, cr, cw);
            y += w;
            cb += cw;
            cr += cw;
        }
        return 0;
    }
    const int field = pitch == 2944 ? 2 : 1;
    const size_t ypitch = size_t(reg::FRAME_PLANAR_Y_PITCH) * field;
    const size_t cpitch = size_t(reg::FRAME_PLANAR_C_PITCH) * field;
    const size_t ybytes = round64(size_t(w)), cbytes = round64(size_t(cw));
    if (ybytes > p.bounce.size() || ypitch * (h - 1) + ybytes > reg::FRAME_PLANAR_CB_OFFSET ||
        reg::FRAME_PLANAR_CB_OFFSET + cpitch * (h - 1) + cbytes > reg::FRAME_PLANAR_CR_OFFSET ||
        reg::FRAME_PLANAR_CR_OFFSET + cpitch * (h - 1) + cbytes > reg::FRAME_BUFFER_BYTES)
        return -1;
    struct Plane {
        const uint8_t* from;
        size_t pitch, bytes, take;
        uint8_t* to;
    } planes[3] = {
        {src, ypitch, ybytes, size_t(w), p.y.data()},
        {src + reg::FRAME_PLANAR_CB_OFFSET, cpitch, cbytes, size_t(cw), p.cb.data()},
        {src + reg::FRAME_PLANAR_CR_OFFSET, cpitch, cbytes, size_t(cw), p.cr.data()},
    };
    for (const Plane& pl : planes)
        for (int line = 0; line < h; line++) {
            frame_copy(bounce, pl.from + pl.pitch * line, pl.bytes);
            std::memcpy(pl.to + pl.take * line, bounce, pl.take);
        }
    return 0;
}

namespace {

// One scaling rule for both directions (n source, m target samples): below a halving,
// linear in 8.8 fixed point; from a halving on, the box average with a 16.16 reciprocal.
struct ScaleTable {
    bool linear = false;
    int k[MAX_SCALE + 1];     // linear: source index; box: first source index (m + 1 entries)
    int k1[MAX_SCALE];        // linear: the next source index, clamped
    uint32_t f[MAX_SCALE];    // linear: weight of k1 in 1/256; box: 65536 / samples
};

bool scale_table(ScaleTable& t, int n, int m)
{
    if (n <= 0 || m <= 0 || m > MAX_SCALE || n > 65535)
        return false;
    t.linear = n < 2 * m;
    if (t.linear) {
        for (int i = 0; i < m; i++) {
            const int pos = m > 1 ? int(int64_t(i) * (n - 1) * 256 / (m - 1)) : 0;
            t.k[i] = pos / 256;
            t.f[i] = uint32_t(pos % 256);
            t.k1[i] = t.k[i] + 1 < n ? t.k[i] + 1 : t.k[i];
        }
    } else {
        for (int i = 0; i <= m; i++)
            t.k[i] = int(int64_t(i) * n / m);
        for (int i = 0; i < m; i++)
            t.f[i] = 65536u / uint32_t(t.k[i + 1] - t.k[i]);
    }
    return true;
}

} // namespace

void scale_h(const uint8_t* src, int src_width, int rows, uint8_t* dst, int dst_width)
{
    static thread_local ScaleTable t;
    if (!src || !dst || rows <= 0 || src_width > MAX_SCALE_SRC || !scale_table(t, src_width, dst_width))
        return;
    for (int r = 0; r < rows; r++) {
        const uint8_t* s = src + size_t(r) * src_width;
        uint8_t* d = dst + size_t(r) * dst_width;
        if (t.linear) {
            for (int i = 0; i < dst_width; i++)
                d[i] = uint8_t((s[t.k[i]] * (256 - t.f[i]) + s[t.k1[i]] * t.f[i] + 128) >> 8);
        } else {
            // Box sums as differences of the row's running sum.
            uint32_t run[MAX_SCALE_SRC + 1];
            run[0] = 0;
            for (int j = 0; j < src_width; j++)
                run[j + 1] = run[j] + s[j];
            for (int i = 0; i < dst_width; i++)
                d[i] = uint8_t(((run[t.k[i + 1]] - run[t.k[i]]) * t.f[i]) >> 16);
        }
    }
}

void scale_v(const uint8_t* src, int width, int src_height, uint8_t* dst, int dst_height)
{
    static thread_local ScaleTable t;
    if (!src || !dst || width <= 0 || width > MAX_SCALE || !scale_table(t, src_height, dst_height))
        return;
    uint32_t sum[MAX_SCALE];
    for (int i = 0; i < dst_height; i++) {
        uint8_t* __restrict d = dst + size_t(i) * width;
        if (t.linear) {
            const uint8_t* __restrict a = src + size_t(t.k[i]) * width;
            const uint8_t* __restrict b = src + size_t(t.k1[i]) * width;
            const uint32_t f = t.f[i], g = 256 - f;
            for (int x = 0; x < width; x++)
                d[x] = uint8_t((a[x] * g + b[x] * f + 128) >> 8);
        } else {
            std::fill(sum, sum + width, 0u);
            for (int r = t.k[i]; r < t.k[i + 1]; r++) {
                const uint8_t* __restrict s = src + size_t(r) * width;
                for (int x = 0; x < width; x++)
                    sum[x] += s[x];
            }
            for (int x = 0; x < width; x++)
                d[x] = uint8_t((sum[x] * t.f[i]) >> 16);
        }
    }
}

namespace {

// Sample lanes of one column strip: bytes as stored, widened to 16 bits for the sums, in
// vectors of the width of an SSE or NEON register (wider ones the compiler splits badly).
typedef uint8_t Bytes8 __attribute__((vector_size(8)));
typedef uint16_t Words8 __attribute__((vector_size(16)));

// 8 lanes in one register.
struct Strip8 {
    typedef Words8 Sum;
    static constexpr int N = 8;
    static void load(Sum& v, const uint8_t* p)
    {
        Bytes8 b;
        std::memcpy(&b, p, sizeof b);
        v = __builtin_convertvector(b, Sum);
    }
    static void store(uint8_t* p, const Sum& v)
    {
        const Bytes8 b = __builtin_convertvector(v, Bytes8);
        std::memcpy(p, &b, sizeof b);
    }
    static void take(Sum& v, const uint16_t* at) { std::memcpy(&v, at, sizeof v); }
    static void keep(uint16_t* at, const Sum& v) { std::memcpy(at, &v, sizeof v); }
};

// 16 lanes: one byte register, its halves summed in two word registers. The filter needs
// sums, shifts and constants only.
#if defined(__SSE2__)
struct Words16 {
    __m128i lo, hi;
};
inline Words16 operator+(const Words16& a, const Words16& b)
{
    return {_mm_add_epi16(a.lo, b.lo), _mm_add_epi16(a.hi, b.hi)};
}
inline Words16 operator+(const Words16& a, uint16_t k)
{
    const __m128i c = _mm_set1_epi16(short(k));
    return {_mm_add_epi16(a.lo, c), _mm_add_epi16(a.hi, c)};
}
inline Words16 operator*(const Words16& a, uint16_t k)
{
    const __m128i c = _mm_set1_epi16(short(k));
    return {_mm_mullo_epi16(a.lo, c), _mm_mullo_epi16(a.hi, c)};
}
inline Words16 operator>>(const Words16& a, int k)
{
    return {_mm_srli_epi16(a.lo, k), _mm_srli_epi16(a.hi, k)};
}
struct Strip16 {
    typedef Words16 Sum;
    static constexpr int N = 16;
    static void load(Sum& v, const uint8_t* p)
    {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        v.lo = _mm_unpacklo_epi8(b, _mm_setzero_si128());
        v.hi = _mm_unpackhi_epi8(b, _mm_setzero_si128());
    }
    // Every sum stored is at most 255.
    static void store(uint8_t* p, const Sum& v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v.lo, v.hi));
    }
    static void take(Sum& v, const uint16_t* at)
    {
        v.lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        v.hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8));
    }
    static void keep(uint16_t* at, const Sum& v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v.lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8), v.hi);
    }
};
#elif defined(__ARM_NEON)
struct Words16 {
    uint16x8_t lo, hi;
};
inline Words16 operator+(const Words16& a, const Words16& b) { return {vaddq_u16(a.lo, b.lo), vaddq_u16(a.hi, b.hi)}; }
inline Words16 operator+(const Words16& a, uint16_t k)
{
    const uint16x8_t c = vdupq_n_u16(k);
    return {vaddq_u16(a.lo, c), vaddq_u16(a.hi, c)};
}
inline Words16 operator*(const Words16& a, uint16_t k) { return {vmulq_n_u16(a.lo, k), vmulq_n_u16(a.hi, k)}; }
inline Words16 operator>>(const Words16& a, int k)
{
    const int16x8_t by = vdupq_n_s16(int16_t(-k));
    return {vshlq_u16(a.lo, by), vshlq_u16(a.hi, by)};
}
struct Strip16 {
    typedef Words16 Sum;
    static constexpr int N = 16;
    static void load(Sum& v, const uint8_t* p)
    {
        const uint8x16_t b = vld1q_u8(p);
        v.lo = vmovl_u8(vget_low_u8(b));
        v.hi = vmovl_u8(vget_high_u8(b));
    }
    static void store(uint8_t* p, const Sum& v) { vst1q_u8(p, vcombine_u8(vmovn_u16(v.lo), vmovn_u16(v.hi))); }
    static void take(Sum& v, const uint16_t* at) { v.lo = vld1q_u16(at), v.hi = vld1q_u16(at + 8); }
    static void keep(uint16_t* at, const Sum& v) { vst1q_u16(at, v.lo), vst1q_u16(at + 8, v.hi); }
};
#else
struct Strip16 : Strip8 { // two strips of 8 where no vector unit is known
    static constexpr int N = 8;
};
#endif

struct Strip1 {
    typedef uint16_t Sum;
    static constexpr int N = 1;
    static void load(Sum& v, const uint8_t* p) { v = *p; }
    static void store(uint8_t* p, const Sum& v) { *p = uint8_t(v); }
    static void take(Sum& v, const uint16_t* at) { v = *at; }
    static void keep(uint16_t* at, const Sum& v) { *at = v; }
};

// The filter's running sums of every strip of one plane, kept from one band of rows to
// the next: four rows of 16-bit lanes.
constexpr int VFILTER_MAX_CW = 360;
struct VSums {
    uint16_t sum[4][VFILTER_MAX_CW];
};

// One strip of columns walked down rows y0..y1-1 of a band, in place: the unfiltered rows
// the filter still needs are held in registers as pair sums q(y) = L(y) + L(y+1), so that
//   frame: 8 out(y) = q(y-2) + q(y-1) + q(y) + q(y+1) (+ 4)
//   field: 4 out(y) = q(y-1) + q(y) (+ 2)
// Rows beyond an edge are the edge row. Between bands the sums wait in s; the rows below
// the band are still unfiltered.
template <class S>
void vfilter_strip_frame(uint8_t* col, uint16_t* sums, int cw, int h, int y0, int y1)
{
    typedef typename S::Sum Sum;
    Sum q0, r2, r1, l1;
    if (y0 == 0) {
        Sum top;
        S::load(top, col);
        S::load(l1, col + cw);
        q0 = top + l1;     // q(0)
        r2 = top * 4;      // r(y-2), r(k) = q(k) + q(k+1)
        r1 = top * 2 + q0; // r(y-1)
    } else {
        S::take(q0, sums), S::take(r2, sums + VFILTER_MAX_CW);
        S::take(r1, sums + 2 * VFILTER_MAX_CW), S::take(l1, sums + 3 * VFILTER_MAX_CW);
    }
    uint8_t* out = col + size_t(y0) * cw;
    const uint8_t* in = out + 2 * size_t(cw); // row y + 2
    const uint8_t* last = col + size_t(h - 1) * cw;
#pragma GCC unroll 4
    for (int y = y0; y < y1; y++, out += cw, in += cw) {
        Sum l2;
        S::load(l2, y + 2 < h ? in : last);
        const Sum q1 = l1 + l2;
        const Sum r0 = q0 + q1;
        S::store(out, (r2 + r0 + 4) >> 3);
        r2 = r1;
        r1 = r0;
        q0 = q1;
        l1 = l2;
    }
    S::keep(sums, q0), S::keep(sums + VFILTER_MAX_CW, r2);
    S::keep(sums + 2 * VFILTER_MAX_CW, r1), S::keep(sums + 3 * VFILTER_MAX_CW, l1);
}

template <class S>
void vfilter_strip_field(uint8_t* col, uint16_t* sums, int cw, int h, int y0, int y1)
{
    typedef typename S::Sum Sum;
    Sum l0, qm;
    if (y0 == 0) {
        S::load(l0, col);
        qm = l0 * 2; // q(y-1)
    } else {
        S::take(l0, sums), S::take(qm, sums + VFILTER_MAX_CW);
    }
    uint8_t* out = col + size_t(y0) * cw;
    const uint8_t* in = out + cw; // row y + 1
    const uint8_t* last = col + size_t(h - 1) * cw;
    for (int y = y0; y < y1; y++, out += cw, in += cw) {
        Sum l1;
        S::load(l1, y + 1 < h ? in : last);
        const Sum q = l0 + l1;
        S::store(out, (qm + q + 2) >> 2);
        qm = q;
        l0 = l1;
    }
    S::keep(sums, l0), S::keep(sums + VFILTER_MAX_CW, qm);
}

template <class S>
int vfilter_strips(uint8_t* plane, VSums& s, int x, int cw, int h, int y0, int y1, bool frame_mode)
{
    for (; x + S::N <= cw; x += S::N)
        if (frame_mode)
            vfilter_strip_frame<S>(plane + x, &s.sum[0][x], cw, h, y0, y1);
        else
            vfilter_strip_field<S>(plane + x, &s.sum[0][x], cw, h, y0, y1);
    return x;
}

// Rows y0..y1-1 of a plane, after rows 0..y0-1 (whose sums s holds).
void vfilter_band_base(uint8_t* plane, VSums& s, int cw, int h, int y0, int y1, bool frame_mode)
{
    int x = vfilter_strips<Strip16>(plane, s, 0, cw, h, y0, y1, frame_mode);
    x = vfilter_strips<Strip8>(plane, s, x, cw, h, y0, y1, frame_mode);
    vfilter_strips<Strip1>(plane, s, x, cw, h, y0, y1, frame_mode);
}

// An x86 processor with AVX2 (as the PCs that run the simulated board) sums 32 lanes in two
// of its registers; the same strips, compiled for it and chosen at the first call. Not an
// ifunc: the sanitizers' runtime is not up when the loader would resolve one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define AVX2_FN __attribute__((target("avx2"))) inline
struct Words32 {
    __m256i lo, hi;
};
AVX2_FN Words32 operator+(const Words32& a, const Words32& b)
{
    return {_mm256_add_epi16(a.lo, b.lo), _mm256_add_epi16(a.hi, b.hi)};
}
AVX2_FN Words32 operator+(const Words32& a, uint16_t k)
{
    const __m256i c = _mm256_set1_epi16(short(k));
    return {_mm256_add_epi16(a.lo, c), _mm256_add_epi16(a.hi, c)};
}
AVX2_FN Words32 operator*(const Words32& a, uint16_t k)
{
    const __m256i c = _mm256_set1_epi16(short(k));
    return {_mm256_mullo_epi16(a.lo, c), _mm256_mullo_epi16(a.hi, c)};
}
AVX2_FN Words32 operator>>(const Words32& a, int k) { return {_mm256_srli_epi16(a.lo, k), _mm256_srli_epi16(a.hi, k)}; }
struct Strip32 {
    typedef Words32 Sum;
    static constexpr int N = 32;
    AVX2_FN static void load(Sum& v, const uint8_t* p)
    {
        v.lo = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        v.hi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    }
    // The pack works per 128-bit lane: the quarters come back into order.
    AVX2_FN static void store(uint8_t* p, const Sum& v)
    {
        const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v.lo, v.hi), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), b);
    }
    AVX2_FN static void take(Sum& v, const uint16_t* at)
    {
        v.lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        v.hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 16));
    }
    AVX2_FN static void keep(uint16_t* at, const Sum& v)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v.lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 16), v.hi);
    }
};

__attribute__((target("avx2"), flatten)) void vfilter_band_avx2(uint8_t* plane, VSums& s, int cw, int h, int y0,
                                                                   int y1, bool frame_mode)
{
    int x = vfilter_strips<Strip32>(plane, s, 0, cw, h, y0, y1, frame_mode);
    x = vfilter_strips<Strip8>(plane, s, x, cw, h, y0, y1, frame_mode);
    vfilter_strips<Strip1>(plane, s, x, cw, h, y0, y1, frame_mode);
}

void vfilter_band(uint8_t* plane, VSums& s, int cw, int h, int y0, int y1, bool frame_mode)
{
    (use_avx2() ? vfilter_band_avx2 : vfilter_band_base)(plane, s, cw, h, y0, y1, frame_mode);
}
#else
void vfilter_band(uint8_t* plane, VSums& s, int cw, int h, int y0, int y1, bool frame_mode)
{
    vfilter_band_base(plane, s, cw, h, y0, y1, frame_mode);
}
#endif

// The filter's own pass: bands of this many rows stay in the first-level cache while the
// strips cross them (the encoder's input takes its row groups of 8).
constexpr int VFILTER_BAND_ROWS = 32;

bool vfilter_applies(const EncPicture& p)
{
    return cfilt_on.load(std::memory_order_relaxed) && fits(p) && p.height > 2 && p.width / 2 <= VFILTER_MAX_CW;
}

} // namespace

void chroma_vfilter(EncPicture& p, bool frame_mode)
{
    if (!vfilter_applies(p))
        return;
    const int cw = p.width / 2, h = p.height;
    VSums s;
    for (uint8_t* plane : {p.cb.data(), p.cr.data()})
        for (int y = 0; y < h; y += VFILTER_BAND_ROWS)
            vfilter_band(plane, s, cw, h, y, std::min(y + VFILTER_BAND_ROWS, h), frame_mode);
}

void chroma_vfilter_set_enabled(bool on) { cfilt_on.store(on, std::memory_order_relaxed); }

namespace {

// One noise-reduction state: 8.8 accumulators (Y, then Cb, then Cr) and the smoothed levels.
struct NrSlot {
    std::unique_ptr<uint16_t[]> acc;
    size_t pixels = 0;
    int64_t last_ms = 0;
    float black = 0, white = 254;
};
std::mutex nr_lock;
NrSlot nr_slots[6];

inline uint16_t nr_step(uint16_t acc, uint8_t sample, int shift)
{
    return uint16_t(int(acc) + ((int(sample) * 256 - int(acc)) >> shift));
}

} // namespace

void picture_nr(uint8_t* y, uint8_t* cb, uint8_t* cr, int width, int height, int slot)
{
    picture_nr(y, cb, cr, width, height, slot, now_ms());
}

void picture_nr(uint8_t* y, uint8_t* cb, uint8_t* cr, int width, int height, int slot, int64_t now)
{
    const int level = nr_level.load(std::memory_order_relaxed);
    if (level < 1 || level > 3 || slot < 0 || slot > 5 || !y || !cb || !cr || width < 2 || height < 1)
        return;
    const int shift = level + 1;
    const size_t n = size_t(width) * size_t(height), cn = size_t(width / 2) * size_t(height);
    std::lock_guard<std::mutex> g(nr_lock);
    NrSlot& s = nr_slots[slot == 1 ? 0 : slot == 4 ? 3 : slot];
    const bool stale = now - s.last_ms > 500;
    s.last_ms = now;
    if (stale || s.pixels != n || !s.acc) {
        s.acc.reset();
        s.acc.reset(new (std::nothrow) uint16_t[n + 2 * cn]);
        if (!s.acc) {
            s.pixels = 0; // try again with the next picture
            return;
        }
        s.pixels = n;
        uint16_t* a = s.acc.get();
        for (size_t i = 0; i < n; i++)
            a[i] = uint16_t(y[i] << 8);
        for (size_t i = 0; i < cn; i++) {
            a[n + i] = uint16_t(cb[i] << 8);
            a[n + cn + i] = uint16_t(cr[i] << 8);
        }
        s.black = 0;
        s.white = 254;
        return;
    }
    uint16_t* __restrict ay = s.acc.get();
    uint16_t* __restrict acb = ay + n;
    uint16_t* __restrict acr = acb + cn;
    for (size_t i = 0; i < cn; i++) {
        acb[i] = nr_step(acb[i], cb[i], shift);
        cb[i] = uint8_t((acb[i] + 128) >> 8);
        acr[i] = nr_step(acr[i], cr[i], shift);
        cr[i] = uint8_t((acr[i] + 128) >> 8);
    }
    uint32_t hist[256] = {};
    for (size_t i = 0; i < n; i++) {
        ay[i] = nr_step(ay[i], y[i], shift);
        hist[ay[i] >> 8]++;
    }
    // Levels: black below 2 % of the samples, white above 98 %.
    const size_t q = n / 50;
    size_t cum = 0;
    int black = 0, white_idx = -1;
    for (int i = 0; i < 256; i++) {
        cum += hist[i];
        if (cum <= q)
            black = i;
        if (cum < n - q)
            white_idx = i;
    }
    const int white = white_idx < 0 ? 255 : std::min(white_idx + 1, 255);
    s.black += (float(black) - s.black) * 0.25f;
    s.white += (float(white) - s.white) * 0.25f;
    const float span = s.white - s.black;
    const float gain = span < 16 ? 15.875f : 254.0f / span;
    uint8_t lut[256];
    for (int b = 0; b < 256; b++) {
        const float v = (float(b) - s.black) * gain;
        lut[b] = v < 0 ? 0 : v > 254 ? 254 : uint8_t(v + 0.5f);
    }
    for (size_t i = 0; i < n; i++)
        y[i] = lut[ay[i] >> 8];
}

void picture_nr_set_level(int level) { nr_level.store(level, std::memory_order_relaxed); }

bool picture_nr_active()
{
    const int level = nr_level.load(std::memory_order_relaxed);
    return level >= 1 && level <= 3;
}

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps
// back into the encode call, which drops that picture. The destination writes into the
// picture's buffer and, when that is full, into a doubled one of its own, so that a
// failure can free what it grew and leave the picture's buffer as it was.
struct JpegJob {
    jpeg_compress_struct cinfo;
    struct {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    } err;
    struct {
        jpeg_destination_mgr pub;
        uint8_t* buf;
        size_t cap;
        uint8_t* grown; // malloc'd here, nullptr while the picture's buffer is used
        size_t len;
    } dest;
};

JpegJob* job_of(j_compress_ptr c) { return reinterpret_cast<JpegJob*>(c); }

void jpeg_fail(j_common_ptr c)
{
    (*c->err->output_message)(c);
    std::longjmp(reinterpret_cast<JpegJob*>(c)->err.jump, 1);
}

void jpeg_message(j_common_ptr c)
{
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    log_warn("beeld: jpeg: %s", text);
}

void dest_init(j_compress_ptr c)
{
    JpegJob* j = job_of(c);
    j->dest.pub.next_output_byte = j->dest.buf;
    j->dest.pub.free_in_buffer = j->dest.cap;
}

boolean dest_grow(j_compress_ptr c)
{
    JpegJob* j = job_of(c);
    const size_t cap = j->dest.cap, next = cap * 2;
    const size_t limit = jpeg_limit.load(std::memory_order_relaxed);
    auto* bigger = (limit && next > limit) ? nullptr : static_cast<uint8_t*>(std::malloc(next));
    if (!bigger)
        ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
    std::memcpy(bigger, j->dest.buf, cap);
    std::free(j->dest.grown);
    j->dest.grown = j->dest.buf = bigger;
    j->dest.cap = next;
    j->dest.pub.next_output_byte = bigger + cap;
    j->dest.pub.free_in_buffer = next - cap;
    return TRUE;
}

void dest_term(j_compress_ptr c)
{
    JpegJob* j = job_of(c);
    j->dest.len = j->dest.cap - j->dest.pub.free_in_buffer;
}

// The chroma filter folded into the encoder's input: the sums of both planes between row
// groups.
struct GroupFilter {
    bool frame_mode;
    VSums cb, cr;
};

// Everything that a jump out of libjpeg must find intact lives in *j, not in this frame.
// With vf, each group of chroma rows is filtered just before the encoder takes it.
int jpeg_run(JpegJob* j, EncPicture& p, int quality, bool is420, GroupFilter* vf)
{
    jpeg_compress_struct* c = &j->cinfo;
    c->err = jpeg_std_error(&j->err.pub);
    j->err.pub.error_exit = jpeg_fail;
    j->err.pub.output_message = jpeg_message;
    if (setjmp(j->err.jump)) {
        jpeg_destroy_compress(c);
        return -1;
    }
    jpeg_create_compress(c);
    j->dest.pub.init_destination = dest_init;
    j->dest.pub.empty_output_buffer = dest_grow;
    j->dest.pub.term_destination = dest_term;
    c->dest = &j->dest.pub;

    c->image_width = JDIMENSION(p.width);
    c->image_height = JDIMENSION(p.height);
    c->input_components = 3;
    c->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(c);
    jpeg_set_colorspace(c, JCS_YCbCr);
    c->raw_data_in = TRUE;
    c->comp_info[0].h_samp_factor = 2;
    c->comp_info[0].v_samp_factor = is420 ? 2 : 1;
    for (int i = 1; i < 3; i++)
        c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
    c->dct_method = (is420 || quality < 96) ? JDCT_IFAST : JDCT_ISLOW;
    jpeg_set_quality(c, quality, TRUE);
    jpeg_start_compress(c, TRUE);

    const int cw = p.width / 2, yrows = is420 ? 16 : 8;
    JSAMPROW ry[16], rcb[8], rcr[8];
    JSAMPARRAY planes[3] = {ry, rcb, rcr};
    for (int r = 0; r < p.height; r += yrows) {
        const int cr0 = is420 ? r / 2 : r;
        for (int i = 0; i < yrows; i++)
            ry[i] = p.y.data() + size_t(r + i) * p.width;
        for (int i = 0; i < 8; i++) {
            rcb[i] = p.cb.data() + size_t(cr0 + i) * cw;
            rcr[i] = p.cr.data() + size_t(cr0 + i) * cw;
        }
        if (vf) {
            vfilter_band(p.cb.data(), vf->cb, cw, p.height, r, r + 8, vf->frame_mode);
            vfilter_band(p.cr.data(), vf->cr, cw, p.height, r, r + 8, vf->frame_mode);
        }
        jpeg_write_raw_data(c, planes, JDIMENSION(yrows));
    }
    jpeg_finish_compress(c);
    jpeg_destroy_compress(c);
    return 0;
}

int jpeg_encode(EncPicture& p, int quality, bool is420, GroupFilter* vf = nullptr)
{
    p.jpeg_len = 0;
    if (!fits(p) || !p.jpeg || p.jpeg_cap == 0 || p.height % (is420 ? 16 : 8))
        return -1;
    if (is420) {
        // 4:2:0 from 4:2:2: average line pairs into the top half of each chroma plane.
        const int cw = p.width / 2;
        for (uint8_t* plane : {p.cb.data(), p.cr.data()})
            for (int r = 0; r < p.height / 2; r++) {
                const uint8_t* __restrict a = plane + size_t(2 * r) * cw;
                const uint8_t* __restrict b = a + cw;
                uint8_t* out = plane + size_t(r) * cw;
                for (int x = 0; x < cw; x++)
                    out[x] = uint8_t((a[x] + b[x] + 1) >> 1);
            }
    }
    JpegJob j;
    std::memset(&j, 0, sizeof j);
    j.dest.buf = p.jpeg.get();
    j.dest.cap = p.jpeg_cap;
    if (jpeg_run(&j, p, std::clamp(quality, 1, 100), is420, vf) != 0) {
        std::free(j.dest.grown);
        return -1;
    }
    if (j.dest.grown) {
        p.jpeg.reset(j.dest.grown);
        p.jpeg_cap = j.dest.len;
    }
    p.jpeg_len = j.dest.len;
    return 0;
}

} // namespace

int jpeg_encode_422(EncPicture& p, int quality) { return jpeg_encode(p, quality, false); }
int jpeg_encode_420(EncPicture& p, int quality) { return jpeg_encode(p, quality, true); }

int jpeg_encode_422_filtered(EncPicture& p, int quality, bool frame_mode)
{
    if (!vfilter_applies(p))
        return jpeg_encode(p, quality, false);
    GroupFilter vf;
    vf.frame_mode = frame_mode;
    return jpeg_encode(p, quality, false, &vf);
}

void convert_set_jpeg_limit_for_test(size_t max_bytes) { jpeg_limit.store(max_bytes); }

void convert_allow_avx2_for_test(bool allow) { avx2_allowed.store(allow); }

void convert_reset_for_test()
{
    cfilt_on.store(false);
    nr_level.store(0);
    jpeg_limit.store(0);
    avx2_allowed.store(true);
    std::lock_guard<std::mutex> g(nr_lock);
    for (NrSlot& s : nr_slots)
        s = NrSlot{};
}
