// The OSD and scope renderer: an RGB canvas with our own anti-aliased fonts and line
// drawer for the spectrum, a digital phosphor on a static graticule for the two scopes.
#include "picture/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "picture/render_font.h"

namespace {

// Keeps the newest message of each of three measurement kinds and turns one into a 720 × 576
// picture with half-width chroma on request. Feeding and setting inputs are plain copies under
// data_lock; rendering holds render_lock and takes data_lock briefly to copy its message and
// inputs out, so a slow drawing does not hold up the feeder. Mode 1 draws an RGB canvas and
// converts it. Modes 2 and 3 convert a graticule once into a background, to which compose adds the
// fading phosphor. The drawing helpers use st directly, so state() has to run first.
constexpr int W = 720, H = 576, CW = W / 2;
constexpr size_t CANVAS_BYTES = size_t(W) * H * 3;
constexpr size_t Y_BYTES = size_t(W) * H, C_BYTES = size_t(CW) * H;
// Upper limit of one message. renderer_feed rejects longer ones, and both the slots and the work
// buffer have this size, so the copies between them need no further check.
constexpr size_t SLOT_BYTES = 65536;
// A longer pause than this between two renders discards the traces and the phosphor, so old
// measurements do not mix with new ones.
constexpr int64_t RESET_AFTER_MS = 1000;
constexpr int GLOW_W = W / 2, GLOW_H = H / 2;
// Ceiling of a phosphor cell. compose reaches full brightness at 10912 (10912 × 3 / 32 = 1023), so
// the room above it acts as persistence: a waveform cell at 32000 fades to 21375 and 14277, both
// still full, and gets darker at the third fade, with 9536.
constexpr int PHOSPHOR_MAX = 32000;

struct Rgb {
    int r, g, b;
};
constexpr Rgb TEXT_GREY{139, 141, 147}, MARKER_GREEN{31, 209, 42}, TRACE_YELLOW{255, 250, 132};
constexpr Rgb AMBER{242, 190, 104}, DIM_AMBER{226, 170, 84}, CAPTION_GREEN{111, 224, 140};
constexpr Rgb SPEC_GRID{27, 31, 42}, SPEC_BACKGROUND{5, 5, 5};

// A fixed tint: new = (old × mul + k) / 256 per channel.
struct Tint {
    int mul;
    int k[3];
};
// An alpha blend with the colour's share worked out beforehand: k is the colour times 256 − mul,
// so 58806 = 242 × 243 is the red of AMBER at 243/256. For these six tints 255 × mul + k stays
// below 65536, which is why tint needs no clamp.
constexpr Tint STRONG{13, {58806, 46170, 25272}}, STRONG_BELOW{156, {24200, 19000, 10400}};
constexpr Tint FAINT{190, {14916, 11220, 5544}}, DOTTED{98, {35708, 26860, 13272}};
constexpr Tint MARKER_LINE{141, {3565, 24035, 4830}}, IF_BAND{200, {2016, 3080, 12152}};

// The long minus, plus-minus and micro sign of the fonts.
constexpr char MINUS = '\x01', PLUS_MINUS = '\x02', MICRO = '\x03';

struct Clip {
    int x0, y0, x1, y1; // inclusive
};

// One kept measurement message; the data mutex guards the slots and the input record.
struct Slot {
    // Grown to SLOT_BYTES by the first message and then reused; len says how much of it is valid.
    std::vector<uint8_t> buf;
    size_t len = 0;
    // Set by renderer_feed and cleared when a render copies the message out. A second message
    // before that overwrites the first, so the picture skips it.
    bool fresh = false;
};
// Where both locks are needed, render_lock is taken first and this one inside it; the opposite
// order could deadlock.
std::mutex data_lock;
Slot slots[3];
RendererInputs inputs;

// Everything below belongs to the render, under the renderer mutex.
std::mutex render_lock;

struct State {
    // work is the render's own copy of the message, made so that data_lock can be released before
    // parsing. The values pointer of a Spectrum points into it.
    std::vector<uint8_t> canvas, work;
    // The out planes survive between calls, so a render without new data returns the previous
    // picture. The bg planes hold the converted graticule without any trace.
    std::vector<uint8_t> out_y, out_cb, out_cr, bg_y, bg_cb, bg_cr;
    // One brightness cell per pixel, in the canvas's row order.
    std::vector<uint16_t> phosphor;
    std::vector<int> glow, glow_tmp;
    // spectrum traces
    std::vector<float> average, peak;
    // Kind and value count of the spectrum in average and peak; -1 means none yet. A change of
    // either restarts both traces, because their bins no longer stand for the same frequencies.
    int trace_kind = -1, trace_count = 0;
    // The smoothed highest peak that sets the IF level scale; it means something only while
    // top_valid is true.
    double top_max = 0;
    bool top_valid = false;
    // redraw
    int last_mode = 0;
    bool last_ctrl = false;
    int64_t last_ms = 0;
    bool bg_valid = false;
    // The mode and the packed inputs for which the background was drawn; render_scope_picture
    // compares them to decide on a redraw.
    int bg_mode = 0, bg_key = 0;
    // Selects the enlarged layout of the spectrum. draw_text reads it too, so it has to be set
    // before anything is drawn.
    bool scaled = false;
    // lookup tables
    bool tables = false;
    // Indexed by phosphor brightness 0..1023. The chroma entries are signed offsets without the
    // usual 128, because compose adds them to a background that already contains it.
    int colour_y[1024], colour_cb[1024], colour_cr[1024], intensity[1024];
    // Indexed by the number of rows a waveform step covers, at most 507.
    int weight[508];
    int row_pos[1024];
    int row_pos_variant = -1;
    // Kept here so that its memory is reused from one trace to the next.
    std::vector<std::pair<double, double>> points;
    std::vector<uint8_t> vignette;
};
std::unique_ptr<State> st;

State& state()
{
    // Created on first use and again after renderer_reset_for_test; the caller must hold
    // render_lock.
    if (!st) {
        st = std::make_unique<State>();
        st->canvas.assign(CANVAS_BYTES, 0);
        st->work.assign(SLOT_BYTES, 0);
        // Dark and colourless until the first picture is drawn: 128 stands for zero chroma.
        st->out_y.assign(Y_BYTES, 16);
        st->out_cb.assign(C_BYTES, 128);
        st->out_cr.assign(C_BYTES, 128);
        st->bg_y.assign(Y_BYTES, 16);
        st->bg_cb.assign(C_BYTES, 128);
        st->bg_cr.assign(C_BYTES, 128);
        st->phosphor.assign(Y_BYTES, 0);
        st->glow.assign(size_t(GLOW_W) * GLOW_H, 0);
        st->glow_tmp.assign(size_t(GLOW_W) * GLOW_H, 0);
        // 1024 is the largest value count spectrum_parse accepts, so draw_spectrum can index both
        // traces without a check.
        st->average.assign(1024, 0);
        st->peak.assign(1024, 0);
    }
    return *st;
}

// Low byte first: the bytes 0x34, 0x12 give 0x1234.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
int16_t s16(const uint8_t* p) { return int16_t(u16(p)); }
float f32(const uint8_t* p)
{
    float f;
    // A copy instead of a pointer cast, since the field may lie at an unaligned address. The bytes
    // are taken in the host's order.
    memcpy(&f, p, 4);
    return f;
}
double f64(const uint8_t* p)
{
    double d;
    memcpy(&d, p, 8);
    return d;
}

// ---- canvas primitives ------------------------------------------------------------

uint8_t* px(int x, int y) { return &st->canvas[(size_t(y) * W + size_t(x)) * 3]; }
bool inside(int x, int y) { return x >= 0 && x < W && y >= 0 && y < H; }

// alpha runs from 0 to 256, not 255, so that 256 replaces the pixel exactly. At 128, a channel of
// 200 over 100 gives (25600 + 12800) >> 8 = 150. Points off the canvas are dropped, so callers may
// draw across its edge.
void blend(int x, int y, Rgb c, int alpha)
{
    if (!inside(x, y))
        return;
    uint8_t* p = px(x, y);
    p[0] = uint8_t((c.r * alpha + p[0] * (256 - alpha)) >> 8);
    p[1] = uint8_t((c.g * alpha + p[1] * (256 - alpha)) >> 8);
    p[2] = uint8_t((c.b * alpha + p[2] * (256 - alpha)) >> 8);
}

// Each call works on what is already there, so lines that cross add up. FAINT over a red of 13
// gives (13 × 190 + 14916) >> 8 = 67.
void tint(int x, int y, const Tint& t)
{
    if (!inside(x, y))
        return;
    uint8_t* p = px(x, y);
    for (int ch = 0; ch < 3; ch++)
        p[ch] = uint8_t((p[ch] * t.mul + t.k[ch]) >> 8);
}

void set_px(int x, int y, Rgb c)
{
    if (!inside(x, y))
        return;
    uint8_t* p = px(x, y);
    p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b);
}

void fill(Rgb c)
{
    uint8_t* p = st->canvas.data();
    for (size_t i = 0; i < size_t(W) * H; i++, p += 3)
        p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b);
}

int glyph_index(char ch)
{
    // The fonts hold the 95 printable ASCII characters first, then the three special signs: '\x01'
    // becomes glyph 95 and '\x03' glyph 97. The unsigned cast keeps bytes above 127 from turning
    // negative; they end up as the space, glyph 0.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 32 && c <= 126)
        return c - 32;
    if (c >= 1 && c <= 3)
        return 94 + c;
    return 0;
}

// align: -1 starts at x, 0 centred on x, 1 ends at x; y is the text's vertical centre.
void draw_text(int x, int y, const std::string& text, bool large, Rgb colour, int opacity, int align)
{
    // The glyphs are coverage maps of one byte per pixel, stored one after another. Without
    // scaling, the coverage times the opacity is the blend weight.
    const int gw = large ? RENDER_LARGE_W : RENDER_SMALL_W, gh = large ? RENDER_LARGE_H : RENDER_SMALL_H;
    const int adv = large ? RENDER_LARGE_ADVANCE : RENDER_SMALL_ADVANCE;
    const uint8_t* font = large ? RENDER_FONT_LARGE : RENDER_FONT_SMALL;
    const int len = int(text.size());
    if (!st->scaled) {
        int left = align < 0 ? x : align == 0 ? x - len * adv / 2 : x - len * adv;
        int top = y - (large ? 9 : 8);
        for (int i = 0; i < len; i++) {
            const uint8_t* g = font + size_t(glyph_index(text[size_t(i)])) * size_t(gw * gh);
            for (int r = 0; r < gh; r++)
                for (int c = 0; c < gw; c++) {
                    int cov = g[r * gw + c];
                    // Up to 255 the division by 256 below would give alpha 0, so the blend is
                    // skipped.
                    if (opacity * cov <= 255)
                        continue;
                    blend(left + i * adv + c, top + r, colour, opacity * cov / 256);
                }
        }
        return;
    }
    // The controller's small screen: 2.25 × wider, 2 × taller, sampled bilinearly and
    // drawn where the coverage is above one half.
    const double sx = 2.25, sy = 2.0;
    // The advance is rounded once and then multiplied, so the glyphs keep equal distances and the
    // total width used for alignment is exact.
    const int sadv = int(std::lround(adv * sx)), sw = int(std::lround(gw * sx)), sh = int(gh * sy);
    int left = align < 0 ? x : align == 0 ? x - len * sadv / 2 : x - len * sadv;
    int top = y - gh;
    const int alpha = std::min(256, opacity);
    for (int i = 0; i < len; i++) {
        const uint8_t* g = font + size_t(glyph_index(text[size_t(i)])) * size_t(gw * gh);
        // Anything outside the glyph counts as empty. This also keeps the sampling at the borders
        // from reading the neighbouring glyph.
        auto at = [&](int c, int r) { return c < 0 || r < 0 || c >= gw || r >= gh ? 0 : g[r * gw + c]; };
        for (int oy = 0; oy < sh; oy++) {
            // Maps the centre of an output row back into the glyph. Row 0 gives 0.5 / 2 − 0.5 =
            // −0.25, hence r0 = −1 and ty = 0.75: three quarters of glyph row 0 and one quarter of
            // the empty row above it.
            double fy = (oy + 0.5) / sy - 0.5;
            int r0 = int(std::floor(fy));
            double ty = fy - r0;
            for (int ox = 0; ox < sw; ox++) {
                double fx = (ox + 0.5) / sx - 0.5;
                int c0 = int(std::floor(fx));
                double tx = fx - c0;
                double cov = (at(c0, r0) * (1 - tx) + at(c0 + 1, r0) * tx) * (1 - ty) +
                             (at(c0, r0 + 1) * (1 - tx) + at(c0 + 1, r0 + 1) * tx) * ty;
                if (cov > 127.5)
                    blend(left + i * sadv + ox, top + oy, colour, alpha);
            }
        }
    }
}

// A thick anti-aliased line in ceil(length) steps; dash_on = 0 draws it whole.
void draw_line(Rgb colour, int opacity, int dash_on, int dash_off, double x0, double y0, double x1, double y1,
               double width, const Clip* clip)
{
    // Far beyond the canvas (or not a number) a point would overflow the pixel arithmetic.
    for (double v : {x0, y0, x1, y1})
        if (!(std::fabs(v) < 1e6))
            return;
    const double dx = x1 - x0, dy = y1 - y0, length = std::hypot(dx, dy);
    // A point has no direction, and a length of zero would make n zero and divide by it below. The
    // upper limit bounds the number of steps.
    if (length < 1e-6 || length > 1e5)
        return;
    const int n = int(std::ceil(length));
    // The weight is reach minus the distance from the centre line, capped at 1. Width 1 gives
    // reach 1, so a line between two rows is shared by both; width 1.8 gives full weight up to 0.4
    // pixels away and fades out at 1.4.
    const double half = (width - 1) / 2, reach = half + 1;
    // The line advances along its longer axis and is spread across the other one, which leaves no
    // gaps. On a slope the steps are shorter than a pixel along that axis, so some columns or rows
    // are blended twice.
    const bool x_major = std::fabs(dx) >= std::fabs(dy);
    auto plot = [&](int x, int y, double w) {
        if (w <= 0)
            return;
        if (clip && (x < clip->x0 || x > clip->x1 || y < clip->y0 || y > clip->y1))
            return;
        blend(x, y, colour, std::min(256, int(opacity * std::min(1.0, w))));
    };
    for (int k = 0; k <= n; k++) {
        // The dashes are counted in steps of about one pixel from the start point: with 3 on and 6
        // off, steps 0 to 2 are drawn and 3 to 8 left out.
        if (dash_on > 0 && k % (dash_on + dash_off) >= dash_on)
            continue;
        const double cx = x0 + dx * k / n, cy = y0 + dy * k / n;
        if (x_major) {
            int x = int(std::floor(cx + 0.5));
            for (int y = int(std::ceil(cy - reach)); y <= int(std::floor(cy + reach)); y++)
                plot(x, y, reach - std::fabs(y - cy));
        } else {
            int y = int(std::floor(cy + 0.5));
            for (int x = int(std::ceil(cx - reach)); x <= int(std::floor(cx + reach)); x++)
                plot(x, y, reach - std::fabs(x - cx));
        }
    }
}

// "%d" with the long minus for negative values.
std::string signed_text(int v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%d", v < 0 ? -v : v);
    return v < 0 ? MINUS + std::string(buf) : std::string(buf);
}

// ---- spectrum ---------------------------------------------------------------------

// The fields of a spectrum message (type 3) that the picture uses:
//   4 kind (1 baseband, else IF) · 6 u16 value count N · 8 f32 f0 Hz · 12 f32 df Hz
//   16 f64 loHz · 24 f32 tuned carrier Hz · 28 s16 db0 · 32 N bytes, level = db0 + v × 0.5 dB
struct Spectrum {
    bool baseband;
    int count;
    double f0, df, lo, center;
    int db0;
    const uint8_t* values;
};

std::optional<Spectrum> spectrum_parse(const uint8_t* m, size_t len)
{
    // The fixed header has to be complete before any field is read; the value count is checked
    // against the length afterwards.
    if (len < 32)
        return std::nullopt;
    Spectrum s;
    s.baseband = m[4] == 1;
    s.count = u16(m + 6);
    // The upper limit is the size of the trace arrays. The length test makes every one of the
    // count values readable.
    if (s.count < 16 || s.count > 1024 || len < size_t(s.count) + 32)
        return std::nullopt;
    s.f0 = f32(m + 8), s.df = f32(m + 12), s.lo = f64(m + 16), s.center = f32(m + 24);
    // Out of the analysis thread these are finite; anything else would only draw noise.
    if (!std::isfinite(s.f0) || !std::isfinite(s.df) || !(s.df > 0) || !std::isfinite(s.lo) ||
        !std::isfinite(s.center))
        return std::nullopt;
    s.db0 = s16(m + 28);
    // Not a copy: the message has to stay in place for as long as the Spectrum is used.
    s.values = m + 32;
    return s;
}

std::string mhz_label(double mhz)
{
    // Rejects values that lround could not represent; the grid line then simply has no text.
    if (!std::isfinite(mhz) || std::fabs(mhz) > 1e12)
        return "";
    // Rounds to whole MHz and writes values from 1000 on in GHz: 950 stays "950", 11778 becomes
    // "11.778". The sign is put in front separately so that the remainder is never negative.
    long v = std::lround(mhz);
    const char* sign = v < 0 ? "-" : "";
    long a = v < 0 ? -v : v;
    char buf[48];
    if (a < 1000)
        snprintf(buf, sizeof buf, "%s%ld", sign, a);
    else
        snprintf(buf, sizeof buf, "%s%ld.%03ld", sign, a / 1000, a % 1000);
    return buf;
}

void fill_column(int x, int y0, int y1, Rgb c, int thick)
{
    for (int k = 0; k < thick; k++)
        for (int y = y0; y <= y1; y++)
            set_px(x + k, y, c);
}

void draw_spectrum(const Spectrum& sp, const RendererInputs& in)
{
    State& s = *st;
    const bool scaled = s.scaled;
    const int n = sp.count;
    // 1. traces
    if (s.trace_kind != int(sp.baseband) || s.trace_count != n) {
        // Both traces start at the first measured levels; otherwise they would have to creep there
        // from zero or from the previous kind of spectrum.
        for (int i = 0; i < n; i++)
            s.average[size_t(i)] = s.peak[size_t(i)] = float(sp.db0 + sp.values[i] * 0.5);
        s.trace_kind = int(sp.baseband);
        s.trace_count = n;
        s.top_valid = false;
    } else {
        for (int i = 0; i < n; i++) {
            float level = float(sp.db0 + sp.values[i] * 0.5);
            // The average covers 40 % of the distance per message, for example from −40 to −36
            // when the level is −30. The peak jumps up at once and sinks by 0.15 dB per message,
            // so the speed of both depends on the message rate.
            s.average[size_t(i)] += (level - s.average[size_t(i)]) * 0.4f;
            s.peak[size_t(i)] = std::max(level, s.peak[size_t(i)] - 0.15f);
        }
    }
    // 2. plot area, 3. span
    const int x0 = scaled ? 84 : 52, x1 = scaled ? 696 : 712, y0 = scaled ? 20 : 12, y1 = scaled ? 528 : 540;
    const Clip plot{x0, y0, x1, y1};
    // Baseband has a fixed axis of 0 to 10 MHz and values beyond it are left out; the IF axis is
    // exactly as wide as the message.
    const double start = sp.baseband ? 0 : sp.f0, end = sp.baseband ? 10e6 : sp.f0 + n * sp.df;
    // With the LNB oscillator above the signal, a higher IF means a lower received frequency.
    // Flipping the axis lets the labels still rise from left to right.
    const bool mirrored = !sp.baseband && in.lnb_selected && in.lnb_above;
    auto xpos = [&](double f) {
        double frac = (f - start) / (end - start);
        return x0 + (mirrored ? 1 - frac : frac) * (x1 - x0);
    };
    auto in_span = [&](double f) { return f >= start && f <= end; };
    // 4. level scale
    int top = 0, span = 60;
    // Baseband keeps the fixed scale from 0 down to −60 dB. The IF scale spans 80 dB and follows
    // the signal.
    if (!sp.baseband) {
        span = 80;
        double m = -1e30;
        for (int i = 0; i < n; i++)
            if (in_span(sp.f0 + (i + 0.5) * sp.df))
                m = std::max(m, double(s.peak[size_t(i)]));
        // A tenth of the difference per message keeps a short burst from moving the whole scale.
        s.top_max = s.top_valid ? s.top_max + (m - s.top_max) * 0.1 : m;
        s.top_valid = true;
        // At least 3 dB of headroom, rounded up to the next ten: a maximum of 52 gives ceil(5.5) ×
        // 10 = 60, so the scale runs from −20 to 60.
        top = int(10 * std::ceil((s.top_max + 3) / 10));
    }
    auto ypos = [&](double d) { return y0 + (top - d) * (y1 - y0) / span; };
    // 5. background
    fill(SPEC_BACKGROUND);
    const int thick = scaled ? 2 : 1;
    // 6. level grid
    for (int d = top - span; d <= top; d += 10) {
        int y = int(std::lround(ypos(d)));
        for (int k = 0; k < thick; k++)
            for (int x = x0; x <= x1; x++)
                set_px(x, y + k, SPEC_GRID);
        // The enlarged digits would crowd at every line, so that layout labels multiples of 20
        // only.
        if (!scaled || d % 20 == 0)
            draw_text(x0 - 6, y, signed_text(d), false, TEXT_GREY, 256, 1);
    }
    // 7. frequency grid
    const int label_y = y1 + (scaled ? 24 : 16);
    if (sp.baseband) {
        const int step = scaled ? 2 : 1;
        for (int mhz = 0; mhz <= 10; mhz += step) {
            int x = int(std::lround(xpos(mhz * 1e6)));
            fill_column(x, y0, y1, SPEC_GRID, thick);
            draw_text(x, label_y, mhz_label(mhz), false, TEXT_GREY, 256, 0);
        }
    } else {
        const double step = scaled ? 10e6 : 5e6;
        // The grid lies on round absolute frequencies, not at round distances from the left edge:
        // if the edge is at 953 MHz and the step 5 MHz, the first line is at 955 MHz.
        double first = std::ceil((sp.lo + start) / step) * step;
        // The limit ends the loop even when an extreme span would hold far more lines.
        for (int k = 0; k < 1000; k++) {
            double abs_hz = first + k * step;
            if (abs_hz > sp.lo + end)
                break;
            double f = abs_hz - sp.lo;
            int x = int(std::lround(xpos(f)));
            fill_column(x, y0, y1, SPEC_GRID, thick);
            double mhz = abs_hz / 1e6;
            // Converts the absolute IF to the received frequency for the label: an oscillator at
            // 9750 below the signal and 950 MHz give "10.700"; one at 5150 above it and 1000 MHz
            // give "4.150".
            if (in.lnb_selected)
                mhz = in.lnb_above ? in.lnb_lo_mhz - mhz : in.lnb_lo_mhz + mhz;
            draw_text(x, label_y, mhz_label(mhz), false, TEXT_GREY, 256, 0);
        }
    }
    if (sp.baseband) {
        // 8. markers
        struct Marker {
            const char* name;
            double hz;
        };
        // With am set, both FM markers stand at 5.5 MHz; the colour marker has a fixed place.
        const Marker markers[] = {{"color", 4433618.75},
                                  {"NICAM", in.nc585 ? 5.85e6 : 6.552e6},
                                  {"FM 1", in.am ? 5.5e6 : in.f1_mhz * 1e6},
                                  {"FM 2", in.am ? 5.5e6 : in.f2_mhz * 1e6}};
        int drawn = 0;
        for (const Marker& mk : markers) {
            if (!std::isfinite(mk.hz) || !in_span(mk.hz))
                continue;
            int x = int(std::lround(xpos(mk.hz)));
            for (int k = 0; k < thick; k++)
                for (int y = y0; y <= y1; y++)
                    if ((y - y0) % 8 < 4)
                        tint(x + k, y, MARKER_LINE);
            // Names cycle through three heights so that close markers stay readable. Only drawn
            // markers count, so one outside the span leaves no gap.
            int ty = scaled ? y0 + 24 + 34 * (drawn % 3) : y0 + 14 + 16 * (drawn % 3);
            draw_text(x, ty, mk.name, false, MARKER_GREEN, 256, 0);
            drawn++;
        }
    } else {
        // 9. IF band
        const double w = in.filter_mhz > 0 ? in.filter_mhz * 1e6 : 27e6;
        double xa = xpos(sp.center - w / 2), xb = xpos(sp.center + w / 2);
        // On a mirrored axis the upper frequency lies to the left, hence the min and max. The
        // limits keep the band inside the plot.
        int from = std::max(x0, int(std::lround(std::min(xa, xb))));
        int to = std::min(x1, int(std::lround(std::max(xa, xb))));
        for (int x = from; x <= to; x++)
            for (int y = y0; y <= y1; y++)
                tint(x, y, IF_BAND);
        double xc = xpos(sp.center);
        if (xc >= x0 && xc <= x1)
            fill_column(int(std::lround(xc)), y0, y1, MARKER_GREEN, thick);
    }
    // 10. traces
    std::vector<std::pair<double, double>>& pts = s.points;
    // Each value sits at the middle of its bin. Levels off the scale are clamped and run along the
    // edge, so the trace stays connected.
    auto trace = [&](const std::vector<float>& level, int opacity, double width) {
        pts.clear();
        for (int i = 0; i < n; i++) {
            double f = sp.f0 + (i + 0.5) * sp.df;
            if (in_span(f))
                pts.emplace_back(xpos(f), std::clamp(ypos(level[size_t(i)]), double(y0), double(y1)));
        }
        for (size_t i = 1; i < pts.size(); i++)
            draw_line(TRACE_YELLOW, opacity, 0, 0, pts[i - 1].first, pts[i - 1].second, pts[i].first,
                      pts[i].second, width, &plot);
    };
    // The faint peak trace comes first so that the average lies on top of it.
    trace(s.peak, 72, scaled ? 2.2 : 1.0);
    trace(s.average, 256, scaled ? 3.5 : 1.8);
    // 11. caption
    if (scaled)
        draw_text(x0 + 8, y0 + 22, sp.baseband ? "dB" : std::string("dB") + MICRO + "V", false, TEXT_GREY, 256, -1);
    else
        draw_text(x0 + 6, y0 + 12,
                  sp.baseband ? std::string("dB re ") + PLUS_MINUS + "13.5 MHz  RBW 66 kHz"
                              : std::string("dB") + MICRO + "V  RBW 40 kHz",
                  false, TEXT_GREY, 256, -1);
}

void draw_waiting()
{
    fill(SPEC_BACKGROUND);
    draw_text(360, 288, "waiting for spectrum", true, TEXT_GREY, 256, 0);
}

// ---- scope backgrounds ------------------------------------------------------------

// The scopes' background, darker towards the edges; computed once, copied for every graticule.
void vignette()
{
    std::vector<uint8_t>& v = st->vignette;
    if (v.empty()) {
        v.resize(CANVAS_BYTES);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // r is an elliptic distance from the centre. Up to 80 the colour is constant, then
                // it darkens linearly: the top left corner has r = 593.6 and c = 0.80, which gives
                // {5, 9, 7}.
                double r = std::hypot((x - 360) / 0.72, (y - 288) / 0.9), c = (r - 80) / 640;
                Rgb col = c < 0 ? Rgb{13, 22, 16}
                        : c > 1 ? Rgb{4, 7, 5}
                                : Rgb{int(13 - 9 * c), int(22 - 15 * c), int(16 - 11 * c)};
                uint8_t* p = &v[(size_t(y) * W + size_t(x)) * 3];
                p[0] = uint8_t(col.r), p[1] = uint8_t(col.g), p[2] = uint8_t(col.b);
            }
    }
    memcpy(st->canvas.data(), v.data(), CANVAS_BYTES);
}

// 800 mV lies on row 23 and −400 mV on row 529. 0 mV comes to 360 and 700 mV to 65, the rows at
// which the percent labels "0" and "100" are placed.
int wave_row(int mv) { return int(std::lround((800.0 - mv) / 1200.0 * 506 + 23)); }
// Column 45 is 5/27 µs before zero, so 0 µs falls on column 47 and 64 µs on 678. This spacing has
// to agree with the column formula in accumulate_waveform.
int wave_col(int us) { return int(std::lround((us + 5.0 / 27) * 9.862088863242931 + 45)); }

void draw_waveform_background(const RendererInputs& in)
{
    vignette();
    // 1. voltage axis
    for (int mv = -400; mv <= 800; mv += 100) {
        const int y = wave_row(mv);
        const bool strong = mv == -300 || mv == 0 || mv == 700;
        for (int x = 45; x <= 678; x++) {
            if (strong) {
                tint(x, y, STRONG);
                // A weaker second row makes the three reference levels −300, 0 and 700 mV stand
                // out.
                tint(x, y + 1, STRONG_BELOW);
            } else {
                tint(x, y, FAINT);
            }
        }
        draw_text(39, y, signed_text(mv), true, strong ? AMBER : DIM_AMBER, strong ? 243 : 180, 1);
    }
    // 2. percent scale
    for (int mv : {175, 350, 525}) {
        // Quarters of the 700 mV range: 175 / 7 = 25, 350 / 7 = 50, 525 / 7 = 75.
        const int y = wave_row(mv);
        for (int x = 45; x <= 678; x++)
            if ((x - 45) % 7 < 2)
                tint(x, y, DOTTED);
        draw_text(684, y, std::to_string(mv / 7), true, DIM_AMBER, 180, -1);
    }
    draw_text(684, 360, "0", true, AMBER, 243, -1);
    draw_text(684, 65, "100", true, AMBER, 243, -1);
    draw_text(684, 23, "%", true, AMBER, 243, -1);
    // 3. time axis
    for (int us : {0, 10, 20, 30, 40, 50, 64}) {
        const int x = wave_col(us);
        for (int y = 23; y <= 529; y++)
            tint(x, y, FAINT);
        draw_text(x, 541, std::to_string(us), true, DIM_AMBER, 180, 0);
    }
    for (int us = 0; us <= 64; us++) {
        // Ticks on the 0 mV row, longer at every fifth microsecond.
        const int x = wave_col(us), reach = us % 5 == 0 ? 7 : 3;
        for (int y = 360 - reach; y <= 360 + reach; y++)
            tint(x, y, DOTTED);
    }
    // 4. frame
    for (int x = 45; x <= 678; x++) {
        tint(x, 23, STRONG);
        tint(x, 529, STRONG);
    }
    for (int y = 23; y <= 529; y++) {
        tint(45, y, STRONG);
        tint(678, y, STRONG);
    }
    // 5. units, 6. caption
    draw_text(6, 11, "mV", true, AMBER, 243, -1);
    draw_text(714, 541, std::string(1, MICRO) + "s", true, AMBER, 243, 1);
    char lines[32];
    if (in.scope_line == 0)
        snprintf(lines, sizeof lines, "ALL LINES");
    else
        snprintf(lines, sizeof lines, "LINE %d", in.scope_line);
    // ms, clamp and scope_line appear in this text; the background key in render_scope_picture
    // contains them, so a change redraws the caption. Any further input shown here has to go into
    // that key as well.
    std::string caption = std::string("1H  10 ") + MICRO + "s/DIV  100 mV/DIV  FLAT  " + lines +
                          (in.ms ? "" : in.clamp ? "  NO MAGICSYNC" : "  DEMOD RAW");
    draw_text(45, 562, caption, true, CAPTION_GREEN, 256, -1);
}

void draw_vectorscope_background(const RendererInputs& in)
{
    vignette();
    constexpr double CX = 360, CY = 276, PI = 3.14159265358979323846;
    // 1. circle, 2. ticks
    for (int i = 0; i < 720; i++) {
        // The circle consists of 720 chords of half a degree. Sines are subtracted because rows
        // count downwards while V points up.
        double a0 = i * 0.5 * PI / 180, a1 = (i + 1) * 0.5 * PI / 180;
        draw_line(AMBER, 243, 0, 0, CX + 250 * std::cos(a0), CY - 250 * std::sin(a0), CX + 250 * std::cos(a1),
                  CY - 250 * std::sin(a1), 1.6, nullptr);
    }
    for (int deg = 0; deg < 360; deg += 10) {
        double a = deg * PI / 180, r0 = deg % 30 == 0 ? 240 : 245;
        draw_line(DIM_AMBER, 158, 0, 0, CX + r0 * std::cos(a), CY - r0 * std::sin(a), CX + 250 * std::cos(a),
                  CY - 250 * std::sin(a), 1.0, nullptr);
    }
    // 3. axes
    for (int x = 110; x <= 610; x++)
        tint(x, 276, FAINT);
    for (int y = 26; y <= 526; y++)
        tint(360, y, FAINT);
    // 4. labels
    draw_text(632, 276, "+U", true, AMBER, 243, 0);
    draw_text(88, 276, "-U", true, AMBER, 243, 0);
    draw_text(382, 36, "+V", true, AMBER, 243, 0);
    draw_text(382, 516, "-V", true, AMBER, 243, 0);
    // 5. burst axes
    draw_line(DIM_AMBER, 158, 3, 6, CX, CY, 183.2233, 99.2233, 1.0, nullptr);
    draw_line(DIM_AMBER, 158, 3, 6, CX, CY, 183.2233, 452.7767, 1.0, nullptr);
    // 6. colour targets
    struct Target {
        const char* name;
        double r, g, b;
    };
    const Target targets[] = {{"Yl", 1, 1, 0}, {"Cy", 0, 1, 1}, {"G", 0, 1, 0},
                              {"Mg", 1, 0, 1}, {"R", 1, 0, 0},  {"B", 0, 0, 1}};
    for (const Target& t : targets) {
        const double y = 0.299 * t.r + 0.587 * t.g + 0.114 * t.b;
        for (double sat : {0.75, 1.0})
            for (int phase : {-1, 1}) {
                // 0.48828125 pixels per mV puts the circle of radius 250 at 512 mV;
                // accumulate_vectorscope uses the same factor. For "Yl" at 75 %, y = 0.886 and u =
                // −112.0, so the box is centred at x = 248.0 and, with phase 1, at yy = 250.4.
                const double u = sat * 0.493 * (t.b - y) * 700 * 0.48828125;
                const double x = CX + u, yy = CY - sat * 0.877 * (t.r - y) * 700 * phase * 0.48828125;
                // The 75 % targets get large bright boxes and the 100 % ones small dim ones. Both
                // signs of V are marked, but only the positive phase is labelled, away from the V
                // axis.
                const bool main = sat == 0.75;
                const double h = main ? 8 : 4;
                const Rgb c = main ? AMBER : DIM_AMBER;
                const int op = main ? 243 : 158;
                draw_line(c, op, 0, 0, x - h, yy - h, x + h, yy - h, 1.0, nullptr);
                draw_line(c, op, 0, 0, x + h, yy - h, x + h, yy + h, 1.0, nullptr);
                draw_line(c, op, 0, 0, x + h, yy + h, x - h, yy + h, 1.0, nullptr);
                draw_line(c, op, 0, 0, x - h, yy + h, x - h, yy - h, 1.0, nullptr);
                if (main && phase == 1)
                    draw_text(int(std::lround(u < 0 ? x - 24 : x + 24)), int(std::lround(yy)), t.name, true, AMBER,
                              243, 0);
            }
    }
    // 7. caption
    char caption[80];
    // The second line number wraps: after 625 comes 1.
    snprintf(caption, sizeof caption, "VECTOR  %cV  LINE %d+%d%s", PLUS_MINUS, in.scope_line,
             in.scope_line % 625 + 1, in.ms ? "" : "  NO MAGICSYNC");
    draw_text(45, 562, caption, true, CAPTION_GREEN, 256, -1);
}

// ---- phosphor ---------------------------------------------------------------------

void build_tables(State& s)
{
    if (s.tables)
        return;
    for (int i = 0; i < 1024; i++) {
        // b rises steeply and then saturates, as a phosphor does. Once b passes 0.72, from index
        // 217 on, c adds red and blue, so a strong trace turns from green towards white.
        double b = 1 - std::exp(-i / 170.0), c = std::max(0.0, b - 0.72) / 0.28;
        double g = 255 * b, r = 255 * std::min(1.0, 0.75 * c + 0.07 * b), bl = 255 * std::min(1.0, 0.7 * c + 0.16 * b);
        s.colour_y[i] = int(std::lround(0.299 * r + 0.587 * g + 0.114 * bl));
        s.colour_cb[i] = int(std::lround(-0.169 * r - 0.331 * g + 0.5 * bl));
        s.colour_cr[i] = int(std::lround(0.5 * r - 0.419 * g - 0.081 * bl));
        s.intensity[i] = int(std::lround(255 * b));
    }
    s.weight[0] = 256;
    for (int r = 1; r <= 507; r++)
        s.weight[r] = int(std::lround(256 / std::sqrt(double(r))));
    s.tables = true;
}

// Row positions (8.8 fixed point below row 23) of the 1024 codes for the scale in force.
void build_row_positions(State& s, const RendererInputs& in)
{
    // Three scales: with ms, clamped without it, and raw. The table is rebuilt only when the scale
    // changes.
    const int variant = in.ms ? 0 : in.clamp ? 1 : 2;
    if (s.row_pos_variant == variant)
        return;
    const double gain = in.ms ? 2.027027027027027 : 1.875;
    const int offset = variant == 2 ? 512 : 332;
    for (int code = 0; code < 1024; code++) {
        double mv = (code - offset) * gain;
        // A trace is one row thick and starts at this position, so half a row is subtracted to
        // centre it on the graticule. In the first two scales code 332 is 0 mV and gives 86229,
        // that is 336.83 rows below row 23, centred near row 360.
        s.row_pos[code] = int(std::lround(((800 - mv) * 0.4216666666666667 - 0.5) * 256));
    }
    s.row_pos_variant = variant;
}

void fade(int mul)
{
    for (uint16_t& c : st->phosphor)
        c = uint16_t(c * mul >> 8);
}

void gain(size_t cell, int amount)
{
    uint16_t& c = st->phosphor[cell];
    // Saturates before the value is narrowed to 16 bits, which could otherwise wrap to dark.
    c = uint16_t(std::min(PHOSPHOR_MAX, c + amount));
}

// Waveform message (type 11):
//   4 record count K (0..16) · 6 u16 sample count N
//   8 16 records of u16 first-sample index, u16 line number · 72 N × u16 10-bit codes
bool accumulate_waveform(const uint8_t* m, size_t len, const RendererInputs& in)
{
    State& s = *st;
    if (len < 72)
        return false;
    // The header has room for 16 records, whatever the count says.
    const int records = std::min<int>(16, m[4]), n = u16(m + 6);
    // Guarantees that every sample index below n can be read. Both length tests come before the
    // fade, so a rejected message leaves the phosphor as it was.
    if (len < 72 + 2 * size_t(n))
        return false;
    build_tables(s);
    build_row_positions(s, in);
    fade(171);
    const uint8_t* samples = m + 72;
    // The mask keeps the code inside the table of 1024 entries.
    auto pos = [&](int k) { return s.row_pos[u16(samples + 2 * size_t(k)) & 0x3FF]; };
    for (int r = 0; r < records; r++) {
        const int start = u16(m + 8 + 4 * r);
        int line = u16(m + 10 + 4 * r);
        // Numbers the second field like the first, so that 314 becomes 1 and the skipped ranges
        // below apply to both.
        if (line > 313)
            line -= 313;
        if (line <= 6 || (in.ms_osd && line >= 38 && line <= 56))
            continue;
        // The last sample used is 1733 after the start, the right edge of the graticule, or the
        // last one in the message. A record starting beyond the samples gives first > last and is
        // skipped.
        const int first = std::max(start, 1), last = std::min(start + 1733, n - 1);
        if (first > last)
            continue;
        int prev = pos(first);
        for (int k = first + 1; k <= last; k++) {
            // 1734 samples spread over 634 columns: offset 0 is column 45, offset 866 column 361
            // and offset 1733 column 678. About three neighbouring samples share a column and add
            // up there.
            const int cur = pos(k), col = 45 + (k - start) * 633 / 1733;
            // The step from one sample to the next becomes a vertical stroke, one row (256) taller
            // than the difference. From 2560 to 3072, lo is 2560 and hi 3328, so it fills rows 10
            // to 12, and each gains 148, the weight for three rows.
            const int lo = std::min(prev, cur), hi = std::max(prev, cur) + 256;
            prev = cur;
            const int rows = std::min(507, (hi - lo + 255) >> 8);
            const int w = s.weight[rows];
            // Limited to 506 rows below row 23, so codes far off the scale are not drawn on the
            // caption or outside the canvas.
            const int r0 = std::max(0, lo >> 8), r1 = std::min(505, (hi - 1) >> 8);
            for (int row = r0; row <= r1; row++) {
                // The part of this row that the stroke covers, up to 256; partial first and last
                // rows give the trace its smooth edge.
                const int cov = std::min(hi, (row + 1) * 256) - std::max(lo, row * 256);
                gain(size_t(23 + row) * W + size_t(col), cov * w / 256);
            }
        }
    }
    return true;
}

// Vectorscope message (type 10):
//   4 block count · 8 blocks of u16 line, u16 point count P, then P × (s16 U, s16 V) in 0.25 mV
bool accumulate_vectorscope(const uint8_t* m, size_t len)
{
    if (len < 8)
        return false;
    fade(154);
    const int blocks = m[4];
    size_t at = 8;
    for (int b = 0; b < blocks && at + 4 <= len; b++) {
        // Limited to the points that fit into the rest of the message, so a truncated last block
        // is drawn as far as it goes.
        size_t count = std::min<size_t>(u16(m + at + 2), (len - at - 4) / 4);
        at += 4;
        double px0 = 0, py0 = 0;
        for (size_t i = 0; i < count; i++, at += 4) {
            // Converts 0.25 mV units to pixels: U = 1024 is 256 mV, thus 125 pixels right of the
            // centre, x = 485.
            const double x = 360 + s16(m + at) * 0.25 * 0.48828125, y = 276 - s16(m + at + 2) * 0.25 * 0.48828125;
            if (i > 0) {
                const double dx = x - px0, dy = y - py0;
                // One step per pixel of the longer direction leaves no gaps. The first point of a
                // block only sets the start, so blocks are not joined to each other.
                const int steps = std::max(1, int(std::ceil(std::max(std::fabs(dx), std::fabs(dy)))));
                // Jumps of more than 63 pixels are not drawn, but the next segment still starts at
                // their end. Counting from k = 1 keeps the shared point of two segments from being
                // lit twice.
                if (steps <= 63)
                    for (int k = 1; k <= steps; k++) {
                        int cx = int(std::lround(px0 + dx * k / steps)), cy = int(std::lround(py0 + dy * k / steps));
                        if (inside(cx, cy))
                            gain(size_t(cy) * W + size_t(cx), 832);
                    }
            }
            px0 = x, py0 = y;
        }
    }
    return true;
}

void compose()
{
    State& s = *st;
    // Needed here as well, because the vectorscope path does not build the tables itself. The
    // phosphor is only read, so composing again without a new message does not fade it.
    build_tables(s);
    const uint16_t* a = s.phosphor.data();
    // glow at half resolution, then a 5 × 5 box
    for (int by = 0; by < GLOW_H; by++)
        for (int bx = 0; bx < GLOW_W; bx++) {
            const uint16_t* c = a + size_t(2 * by) * W + size_t(2 * bx);
            int sum = c[0] + c[1] + c[W] + c[W + 1];
            // The sum of four cells times 3 / 128 is their mean times 3 / 32, the same brightness
            // scale as for single pixels below.
            s.glow[size_t(by) * GLOW_W + size_t(bx)] = s.intensity[std::min(1023, sum * 3 / 128)];
        }
    for (int by = 0; by < GLOW_H; by++)
        for (int bx = 0; bx < GLOW_W; bx++) {
            int sum = 0;
            for (int k = std::max(0, bx - 2); k <= std::min(GLOW_W - 1, bx + 2); k++)
                sum += s.glow[size_t(by) * GLOW_W + size_t(k)];
            // The box is done as a row pass and a column pass. The second buffer is needed because
            // blurring in place would read cells already blurred. Near the borders the sum has
            // fewer cells but is still divided by 5, so the glow weakens there.
            s.glow_tmp[size_t(by) * GLOW_W + size_t(bx)] = sum / 5;
        }
    for (int by = 0; by < GLOW_H; by++)
        for (int bx = 0; bx < GLOW_W; bx++) {
            int sum = 0;
            for (int k = std::max(0, by - 2); k <= std::min(GLOW_H - 1, by + 2); k++)
                sum += s.glow_tmp[size_t(k) * GLOW_W + size_t(bx)];
            s.glow[size_t(by) * GLOW_W + size_t(bx)] = sum / 5;
        }
    for (int y = 0; y < H; y++) {
        const uint16_t* row = a + size_t(y) * W;
        const int* g = &s.glow[size_t(y / 2) * GLOW_W];
        const size_t yo = size_t(y) * W, co = size_t(y) * CW;
        for (int j = 0; j < CW; j++) {
            const int il = std::min(1023, row[2 * j] * 3 / 32), ir = std::min(1023, row[2 * j + 1] * 3 / 32);
            // The glow adds luma and takes away chroma, more from Cr than from Cb, which makes it
            // greenish: gv = 255 gives +95 luma, −20 Cb and −30 Cr.
            const int gv = g[j], gy = 3 * gv / 8, gc = 21 * gv / 256;
            s.out_y[yo + 2 * size_t(j)] = uint8_t(std::clamp(s.bg_y[yo + 2 * size_t(j)] + s.colour_y[il] + gy, 0, 255));
            s.out_y[yo + 2 * size_t(j) + 1] =
                uint8_t(std::clamp(s.bg_y[yo + 2 * size_t(j) + 1] + s.colour_y[ir] + gy, 0, 255));
            // Two pixels share one chroma sample, so the mean of their colours is added. The clamp
            // is needed because background, trace and glow together can leave 0..255.
            s.out_cb[co + size_t(j)] =
                uint8_t(std::clamp(s.bg_cb[co + size_t(j)] + (s.colour_cb[il] + s.colour_cb[ir]) / 2 - gc, 0, 255));
            s.out_cr[co + size_t(j)] =
                uint8_t(std::clamp(s.bg_cr[co + size_t(j)] + (s.colour_cr[il] + s.colour_cr[ir]) / 2 - 3 * gc / 2, 0, 255));
        }
    }
}

} // namespace

void render_canvas_to_ycbcr(const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr)
{
    for (int row = 0; row < H; row++) {
        const uint8_t* p = rgb + size_t(row) * W * 3;
        uint8_t* yr = y + size_t(row) * W;
        uint8_t* cbr = cb + size_t(row) * CW;
        uint8_t* crr = cr + size_t(row) * CW;
        for (int i = 0; i < CW; i++) {
            const int r0 = p[6 * i], g0 = p[6 * i + 1], b0 = p[6 * i + 2];
            const int r1 = p[6 * i + 3], g1 = p[6 * i + 4], b1 = p[6 * i + 5];
            // The weights add up to 256, so white gives 255 and black 0: the luma uses the full
            // range.
            yr[2 * i] = uint8_t((77 * r0 + 150 * g0 + 29 * b0) >> 8);
            yr[2 * i + 1] = uint8_t((77 * r1 + 150 * g1 + 29 * b1) >> 8);
            const int r = r0 + r1, g = g0 + g1, b = b0 + b1;
            // r, g and b are sums of two pixels, hence the shift by 9 instead of 8. The weights
            // add up to zero, so any grey gives exactly 128, and the extremes stay within 0 and
            // 255 without a clamp.
            cbr[i] = uint8_t(128 + ((128 * b - 43 * r - 85 * g) >> 9));
            crr[i] = uint8_t(128 + ((128 * r - 107 * g - 21 * b) >> 9));
        }
    }
}

void renderer_set_inputs(const RendererInputs& in)
{
    std::lock_guard<std::mutex> g(data_lock);
    inputs = in;
}

void renderer_feed(const uint8_t* msg, size_t len)
{
    // At least 4 bytes, because the type is read from byte 3. Unsuitable messages are dropped
    // without a report.
    if (!msg || len < 4 || len > SLOT_BYTES)
        return;
    // The slot is the display mode minus 1: spectrum, waveform, vectorscope.
    const int slot = msg[3] == 3 ? 0 : msg[3] == 11 ? 1 : msg[3] == 10 ? 2 : -1;
    if (slot < 0)
        return;
    std::lock_guard<std::mutex> g(data_lock);
    Slot& s = slots[slot];
    if (s.buf.size() < SLOT_BYTES)
        s.buf.resize(SLOT_BYTES);
    memcpy(s.buf.data(), msg, len);
    s.len = len;
    s.fresh = true;
}

int render_scope_picture(int mode, uint8_t* y, uint8_t* cb, uint8_t* cr, bool for_controller)
{
    // Refused before any lock is taken or state changed. The caller's buffers need 414720 bytes
    // for y and 207360 each for cb and cr.
    if (mode < 1 || mode > 3 || !y || !cb || !cr)
        return -1;
    std::lock_guard<std::mutex> rg(render_lock);
    State& s = state();
    // Stays 0 when no new message has arrived since the last render of this mode.
    size_t len = 0;
    RendererInputs in;
    {
        std::lock_guard<std::mutex> dg(data_lock);
        Slot& sl = slots[mode - 1];
        if (sl.fresh) {
            memcpy(s.work.data(), sl.buf.data(), sl.len);
            len = sl.len;
            sl.fresh = false;
        }
        in = inputs;
    }
    s.scaled = mode == 1 && for_controller;
    const int64_t now = now_ms();
    // last_mode starts at 0, which is not a valid mode, so the first call also goes through this
    // reset. Because changing the target resets too, alternating between controller and other
    // output would restart the traces each time.
    if (mode != s.last_mode || for_controller != s.last_ctrl || now - s.last_ms > RESET_AFTER_MS) {
        std::fill(s.phosphor.begin(), s.phosphor.end(), uint16_t(0));
        s.trace_kind = -1;
        s.top_valid = false;
        s.bg_valid = false;
        if (mode == 1) {
            // Shown until a valid spectrum arrives. The other modes need no such picture, since
            // the invalid background makes them draw their empty graticule.
            draw_waiting();
            render_canvas_to_ycbcr(s.canvas.data(), s.out_y.data(), s.out_cb.data(), s.out_cr.data());
        }
    }
    if (mode == 1) {
        std::optional<Spectrum> sp = len > 0 ? spectrum_parse(s.work.data(), len) : std::nullopt;
        // A message that does not parse is used up, and the previous picture stays.
        if (sp) {
            draw_spectrum(*sp, in);
            render_canvas_to_ycbcr(s.canvas.data(), s.out_y.data(), s.out_cb.data(), s.out_cr.data());
        }
    } else {
        const int key = int(in.clamp) + 2 * int(in.ms) + 4 * in.scope_line;
        const bool redraw = !s.bg_valid || s.bg_mode != mode || s.bg_key != key;
        if (redraw) {
            if (mode == 2)
                draw_waveform_background(in);
            else
                draw_vectorscope_background(in);
            render_canvas_to_ycbcr(s.canvas.data(), s.bg_y.data(), s.bg_cb.data(), s.bg_cr.data());
            s.bg_valid = true;
            s.bg_mode = mode;
            s.bg_key = key;
        }
        // The phosphor fades inside these calls, so it stands still while no messages arrive.
        const bool fed = len > 0 && (mode == 2 ? accumulate_waveform(s.work.data(), len, in)
                                               : accumulate_vectorscope(s.work.data(), len));
        // A new graticule is shown at once, with the phosphor as it stands.
        if (fed || redraw)
            compose();
    }
    s.last_mode = mode;
    s.last_ctrl = for_controller;
    s.last_ms = now;
    memcpy(y, s.out_y.data(), Y_BYTES);
    memcpy(cb, s.out_cb.data(), C_BYTES);
    memcpy(cr, s.out_cr.data(), C_BYTES);
    return 0;
}

void renderer_reset_for_test()
{
    std::lock_guard<std::mutex> rg(render_lock);
    {
        std::lock_guard<std::mutex> dg(data_lock);
        for (Slot& s : slots) {
            s.len = 0;
            s.fresh = false;
        }
        // The slot buffers keep their memory; clearing len and fresh is enough to make them count
        // as empty.
        inputs = RendererInputs{};
    }
    st.reset();
}

bool renderer_read_for_test(const uint8_t* msg, size_t len, const RendererInputs& in)
{
    if (!msg || len < 4 || len > SLOT_BYTES)
        return false;
    std::lock_guard<std::mutex> rg(render_lock);
    // The accumulate functions work on st, so it has to exist. Their traces really go into the
    // phosphor here, and the given inputs are used instead of the stored ones.
    state();
    if (msg[3] == 3)
        return spectrum_parse(msg, len).has_value();
    if (msg[3] == 11)
        return accumulate_waveform(msg, len, in);
    if (msg[3] == 10)
        return accumulate_vectorscope(msg, len);
    return false;
}
