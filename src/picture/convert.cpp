// Picture conversion and JPEG: frame memory to planes through a bounce buffer, the 8.8
// scalers, the chroma filter, the shared noise-reduction slots and the libjpeg-turbo encoders.
#include "picture/convert.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
// jerror.h after jpeglib.h: its ERREXIT macros need the library's types.
#include <jerror.h>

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
            const uint8_t* __restrict b = bounce;
            for (int i = 0; i < cw; i++) {
                y[2 * i] = b[4 * i];
                cb[i] = b[4 * i + 1];
                y[2 * i + 1] = b[4 * i + 2];
                cr[i] = b[4 * i + 3];
            }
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

// Sample lanes of one column strip: bytes as stored, widened to 16 bits for the sums.
typedef uint8_t Bytes8 __attribute__((vector_size(8)));
typedef uint16_t Words8 __attribute__((vector_size(16)));
typedef uint8_t Bytes32 __attribute__((vector_size(32)));
typedef uint16_t Words32 __attribute__((vector_size(64)));

// N lanes kept as bytes B, summed as words W.
template <int Lanes, typename B, typename W>
struct StripV {
    typedef W Sum;
    static constexpr int N = Lanes;
    static void load(Sum& v, const uint8_t* p)
    {
        B b;
        std::memcpy(&b, p, sizeof b);
        v = __builtin_convertvector(b, Sum);
    }
    static void store(uint8_t* p, const Sum& v)
    {
        const B b = __builtin_convertvector(v, B);
        std::memcpy(p, &b, sizeof b);
    }
};
using Strip32 = StripV<32, Bytes32, Words32>;
using Strip8 = StripV<8, Bytes8, Words8>;

struct Strip1 {
    typedef uint16_t Sum;
    static constexpr int N = 1;
    static void load(Sum& v, const uint8_t* p) { v = *p; }
    static void store(uint8_t* p, const Sum& v) { *p = uint8_t(v); }
};

// One strip of columns walked from top to bottom, in place: the unfiltered rows the
// filter still needs are held in registers as pair sums q(y) = L(y) + L(y+1), so that
//   frame: 8 out(y) = q(y-2) + q(y-1) + q(y) + q(y+1) (+ 4)
//   field: 4 out(y) = q(y-1) + q(y) (+ 2)
// Rows beyond an edge are the edge row.
template <class S>
void vfilter_strip(uint8_t* col, int cw, int h, bool frame_mode)
{
    typedef typename S::Sum Sum;
    auto row = [&](int r) { return col + size_t(std::min(r, h - 1)) * cw; };
    Sum top, l1;
    S::load(top, col);
    if (frame_mode) {
        S::load(l1, row(1));
        Sum q0 = top + l1;             // q(0)
        Sum r2 = top * 4;              // r(y-2), r(k) = q(k) + q(k+1)
        Sum r1 = top * 2 + q0;         // r(y-1)
        for (int y = 0; y < h; y++) {
            Sum l2;
            S::load(l2, row(y + 2));
            const Sum q1 = l1 + l2;
            const Sum r0 = q0 + q1;
            S::store(col + size_t(y) * cw, (r2 + r0 + 4) >> 3);
            r2 = r1;
            r1 = r0;
            q0 = q1;
            l1 = l2;
        }
    } else {
        Sum l0 = top;
        Sum qm = top * 2; // q(y-1)
        for (int y = 0; y < h; y++) {
            S::load(l1, row(y + 1));
            const Sum q = l0 + l1;
            S::store(col + size_t(y) * cw, (qm + q + 2) >> 2);
            qm = q;
            l0 = l1;
        }
    }
}

void vfilter_plane(uint8_t* plane, int cw, int h, bool frame_mode)
{
    int x = 0;
    for (; x + Strip32::N <= cw; x += Strip32::N)
        vfilter_strip<Strip32>(plane + x, cw, h, frame_mode);
    for (; x + Strip8::N <= cw; x += Strip8::N)
        vfilter_strip<Strip8>(plane + x, cw, h, frame_mode);
    for (; x < cw; x += Strip1::N)
        vfilter_strip<Strip1>(plane + x, cw, h, frame_mode);
}

} // namespace

void chroma_vfilter(EncPicture& p, bool frame_mode)
{
    if (!cfilt_on.load(std::memory_order_relaxed) || !fits(p) || p.height <= 2 || p.width / 2 > 360)
        return;
    vfilter_plane(p.cb.data(), p.width / 2, p.height, frame_mode);
    vfilter_plane(p.cr.data(), p.width / 2, p.height, frame_mode);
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

// Everything that a jump out of libjpeg must find intact lives in *j, not in this frame.
int jpeg_run(JpegJob* j, EncPicture& p, int quality, bool is420)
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
        jpeg_write_raw_data(c, planes, JDIMENSION(yrows));
    }
    jpeg_finish_compress(c);
    jpeg_destroy_compress(c);
    return 0;
}

int jpeg_encode(EncPicture& p, int quality, bool is420)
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
    if (jpeg_run(&j, p, std::clamp(quality, 1, 100), is420) != 0) {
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

void convert_set_jpeg_limit_for_test(size_t max_bytes) { jpeg_limit.store(max_bytes); }

void convert_reset_for_test()
{
    cfilt_on.store(false);
    nr_level.store(0);
    jpeg_limit.store(0);
    std::lock_guard<std::mutex> g(nr_lock);
    for (NrSlot& s : nr_slots)
        s = NrSlot{};
}
