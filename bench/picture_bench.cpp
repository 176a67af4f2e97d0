// What a picture costs: the full-size path (copy, frame filter, 4:2:2 JPEG at q90) beside
// bare libjpeg-turbo on the same planes, the CIF path, the noise reduction and WSS; the
// rendered pictures beside their period, the canvas conversion beside libswscale, and the
// vectorscope's field job beside its capture time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <jpeglib.h>
#ifdef RUZO_HAVE_SWSCALE
extern "C" {
#include <libswscale/swscale.h>
}
#endif

#include "core/cfg.h"
#include "core/clock.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/convert.h"
#include "picture/iq_spectrum.h"
#include "picture/render.h"
#include "picture/scope.h"
#include "picture/wss.h"
#include "support/test_support.h"
#include "support/wss_line.h"

namespace {

// A packed 720 x 576 frame buffer: eight colour bars with a little camera noise.
std::vector<uint32_t> bar_frame()
{
    static const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                       {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
    std::vector<uint32_t> words(reg::FRAME_BUFFER_BYTES / 4);
    auto* b = reinterpret_cast<uint8_t*>(words.data());
    std::mt19937 rng(5);
    for (int line = 0; line < 576; line++)
        for (int i = 0; i < 360; i++) {
            const uint8_t* c = bars[2 * i / 90];
            uint8_t* g = b + size_t(line) * 1472 + 4 * i;
            g[0] = uint8_t(c[0] + rng() % 5 - 2);
            g[1] = c[1];
            g[2] = uint8_t(c[0] + rng() % 5 - 2);
            g[3] = c[2];
        }
    return words;
}

const uint8_t* frame_bytes()
{
    static const std::vector<uint32_t> words = bar_frame();
    return reinterpret_cast<const uint8_t*>(words.data());
}

// The D1 path as the D1 workers take it: the copy, then the frame filter folded into the
// encoder's input.
void BM_D1Path(benchmark::State& state)
{
    EncPicture p;
    enc_picture_alloc(p, 720, 576, 1472);
    chroma_vfilter_set_enabled(true);
    for (auto _ : state) {
        frame_copy(p, frame_bytes(), 1472);
        if (jpeg_encode_422_filtered(p, 90, true) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(p.jpeg_len);
    }
    state.counters["jpeg_bytes"] = double(p.jpeg_len);
    chroma_vfilter_set_enabled(false);
}
BENCHMARK(BM_D1Path)->Unit(benchmark::kMillisecond);

// The anchor: libjpeg-turbo alone, raw 4:2:2 planes of the same picture, the same settings
// (fast DCT, q90, a 512 KiB memory destination), the compressor set up anew per picture.
void BM_D1BareLibjpeg(benchmark::State& state)
{
    EncPicture p;
    enc_picture_alloc(p, 720, 576, 1472);
    chroma_vfilter_set_enabled(true);
    frame_copy(p, frame_bytes(), 1472);
    chroma_vfilter(p, true);
    chroma_vfilter_set_enabled(false);
    std::vector<uint8_t> out(ENC_JPEG_INITIAL_BYTES);
    unsigned long len = 0;
    for (auto _ : state) {
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* buf = out.data();
        unsigned long size = out.size();
        jpeg_mem_dest(&c, &buf, &size);
        c.image_width = 720;
        c.image_height = 576;
        c.input_components = 3;
        c.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&c);
        jpeg_set_colorspace(&c, JCS_YCbCr);
        c.raw_data_in = TRUE;
        c.comp_info[0].h_samp_factor = 2;
        c.comp_info[0].v_samp_factor = 1;
        for (int i = 1; i < 3; i++)
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        c.dct_method = JDCT_IFAST;
        jpeg_set_quality(&c, 90, TRUE);
        jpeg_start_compress(&c, TRUE);
        JSAMPROW ry[8], rcb[8], rcr[8];
        JSAMPARRAY planes[3] = {ry, rcb, rcr};
        for (int r = 0; r < 576; r += 8) {
            for (int i = 0; i < 8; i++) {
                ry[i] = p.y.data() + size_t(r + i) * 720;
                rcb[i] = p.cb.data() + size_t(r + i) * 360;
                rcr[i] = p.cr.data() + size_t(r + i) * 360;
            }
            jpeg_write_raw_data(&c, planes, 8);
        }
        jpeg_finish_compress(&c);
        len = size;
        jpeg_destroy_compress(&c);
        if (buf != out.data())
            free(buf);
        benchmark::DoNotOptimize(len);
    }
    state.counters["jpeg_bytes"] = double(len);
}
BENCHMARK(BM_D1BareLibjpeg)->Unit(benchmark::kMillisecond);

// jpeg_encode_422 alone on the anchor's planes: what the encoder adds to libjpeg-turbo.
void BM_D1JpegOnly(benchmark::State& state)
{
    EncPicture p;
    enc_picture_alloc(p, 720, 576, 1472);
    chroma_vfilter_set_enabled(true);
    frame_copy(p, frame_bytes(), 1472);
    chroma_vfilter(p, true);
    chroma_vfilter_set_enabled(false);
    for (auto _ : state) {
        jpeg_encode_422(p, 90);
        benchmark::DoNotOptimize(p.jpeg_len);
    }
}
BENCHMARK(BM_D1JpegOnly)->Unit(benchmark::kMillisecond);

// One field, field filter, 720 -> 352 across, 4:2:2 JPEG.
void BM_CifPath(benchmark::State& state)
{
    EncPicture field, out;
    enc_picture_alloc(field, 720, 288, 2944);
    enc_picture_alloc(out, 352, 288, 704);
    chroma_vfilter_set_enabled(true);
    for (auto _ : state) {
        frame_copy(field, frame_bytes(), 2944);
        chroma_vfilter(field, false);
        scale_h(field.y.data(), 720, 288, out.y.data(), 352);
        scale_h(field.cb.data(), 360, 288, out.cb.data(), 176);
        scale_h(field.cr.data(), 360, 288, out.cr.data(), 176);
        if (jpeg_encode_422(out, 90) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.jpeg_len);
    }
    chroma_vfilter_set_enabled(false);
}
BENCHMARK(BM_CifPath)->Unit(benchmark::kMillisecond);

void BM_PictureNr(benchmark::State& state)
{
    EncPicture p;
    enc_picture_alloc(p, 720, 576, 1472);
    frame_copy(p, frame_bytes(), 1472);
    picture_nr_set_level(2);
    int64_t now = 1000;
    for (auto _ : state) {
        picture_nr(p.y.data(), p.cb.data(), p.cr.data(), 720, 576, 5, now += 40);
        benchmark::DoNotOptimize(p.y[0]);
    }
    picture_nr_set_level(0);
    convert_reset_for_test();
}
BENCHMARK(BM_PictureNr)->Unit(benchmark::kMillisecond);

void BM_WssCheckLine(benchmark::State& state)
{
    WssLine l;
    l.bits = 8;
    l.noise = 4;
    if (state.range(0) == 0)
        l.high = l.low = 100; // no WSS: the timing search alone
    const std::vector<uint8_t> line = l.make();
    int64_t now = 1000;
    for (auto _ : state)
        benchmark::DoNotOptimize(wss_check_line(line.data(), 720, now += 40));
    wss_reset_for_test();
}
BENCHMARK(BM_WssCheckLine)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace

namespace {

// The D1 path's parts beside the encoder: the copy out of frame memory, and the frame
// filter as a pass of its own (as the capture threads take it; the D1 path folds it into
// the encoder's input).
void BM_D1Copy(benchmark::State& state)
{
    EncPicture p;
    enc_picture_alloc(p, 720, 576, 1472);
    for (auto _ : state) {
        frame_copy(p, frame_bytes(), 1472);
        benchmark::DoNotOptimize(p.y[0]);
    }
}
BENCHMARK(BM_D1Copy)->Unit(benchmark::kMicrosecond);

void BM_D1Filter(benchmark::State& state)
{
    EncPicture p;
    enc_picture_alloc(p, 720, 576, 1472);
    frame_copy(p, frame_bytes(), 1472);
    chroma_vfilter_set_enabled(true);
    for (auto _ : state) {
        chroma_vfilter(p, true);
        benchmark::DoNotOptimize(p.cb[0]);
    }
    chroma_vfilter_set_enabled(false);
}
BENCHMARK(BM_D1Filter)->Unit(benchmark::kMicrosecond);

} // namespace

// ---- the renderer and the field job ------------------------------------------------

namespace {

// The capture threads ask for one picture every 40 ms: every render counter below is its
// share of that period ("of_40ms", a ratio that the report prints in seconds; goal at most
// 0.25 on this PC).
constexpr double PICTURE_PERIOD_S = 0.040;

void put16(std::vector<uint8_t>& m, size_t at, int v) { m[at] = uint8_t(v), m[at + 1] = uint8_t(unsigned(v) >> 8); }

// A full IF spectrum message: noise and a channel, new values every picture.
std::vector<uint8_t> spectrum_message(std::mt19937& rng)
{
    std::vector<uint8_t> m(32 + 1024, 0);
    memcpy(m.data(), "ORB\x03", 4);
    put16(m, 6, 1024);
    const float f0 = -27e6f, df = 52734.375f, center = 0;
    const double lo = 1252e6;
    memcpy(&m[8], &f0, 4), memcpy(&m[12], &df, 4), memcpy(&m[16], &lo, 8), memcpy(&m[24], &center, 4);
    put16(m, 28, -40);
    for (int i = 0; i < 1024; i++)
        m[32 + size_t(i)] = uint8_t(90 + rng() % 12 + (std::abs(i - 512) < 170 ? 60 : 0));
    return m;
}

// A waveform message of 16384 samples in nine line records, noisy steps.
std::vector<uint8_t> waveform_message(std::mt19937& rng)
{
    std::vector<uint8_t> m(72 + 2 * 16384, 0);
    memcpy(m.data(), "ORB\x0b", 4);
    m[4] = 9;
    put16(m, 6, 16384);
    for (int r = 0; r < 9; r++)
        put16(m, 8 + 4 * size_t(r), r * 1728), put16(m, 10 + 4 * size_t(r), 20 + r);
    for (int i = 0; i < 16384; i++) {
        int pos = i % 1728;
        int code = pos < 330 ? 184 : 332 + (pos / 200) * 40;
        put16(m, 72 + 2 * size_t(i), code + int(rng() % 7) - 3);
    }
    return m;
}

// A vectorscope message: two blocks of 1400 points on a ring of colour-bar-like points.
std::vector<uint8_t> vector_message(std::mt19937& rng)
{
    std::vector<uint8_t> m(8 + 2 * (4 + 1400 * 4), 0);
    memcpy(m.data(), "ORB\x0a", 4);
    m[4] = 2;
    for (int b = 0; b < 2; b++) {
        size_t at = 8 + size_t(b) * (4 + 1400 * 4);
        put16(m, at, 135 + b), put16(m, at + 2, 1400);
        for (int i = 0; i < 1400; i++) {
            double a = (i / 197) * 0.9 + 0.3, r = 900 + rng() % 40;
            put16(m, at + 4 + 4 * size_t(i), int(r * std::cos(a)));
            put16(m, at + 6 + 4 * size_t(i), int(r * std::sin(a) * (b ? -1 : 1)));
        }
    }
    return m;
}

// render_scope_picture with a new message every picture (arg 0 spectrum, 1 spectrum for
// the controller, 2 waveform, 3 vectorscope), in its steady state.
void BM_RenderScopePicture(benchmark::State& state)
{
    const int which = int(state.range(0));
    const int mode = which <= 1 ? 1 : which;
    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 4; i++)
        msgs.push_back(mode == 1 ? spectrum_message(rng) : mode == 2 ? waveform_message(rng) : vector_message(rng));
    std::vector<uint8_t> y(720 * 576), cb(360 * 576), cr(360 * 576);
    RendererInputs in;
    in.ms = true;
    renderer_set_inputs(in);
    render_scope_picture(mode, y.data(), cb.data(), cr.data(), which == 1);
    size_t k = 0;
    for (auto _ : state) {
        const auto& m = msgs[k++ % msgs.size()];
        renderer_feed(m.data(), m.size());
        render_scope_picture(mode, y.data(), cb.data(), cr.data(), which == 1);
        benchmark::DoNotOptimize(y[0]);
    }
    state.counters["of_40ms"] =
        benchmark::Counter(double(state.iterations()) * PICTURE_PERIOD_S, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
    renderer_reset_for_test();
}
BENCHMARK(BM_RenderScopePicture)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The waveform or vectorscope picture when its graticule is drawn anew (the scope line
// changes every picture): the worst case of a render.
void BM_RenderScopeNewGraticule(benchmark::State& state)
{
    const int mode = int(state.range(0));
    std::mt19937 rng(4);
    const std::vector<uint8_t> m = mode == 2 ? waveform_message(rng) : vector_message(rng);
    std::vector<uint8_t> y(720 * 576), cb(360 * 576), cr(360 * 576);
    RendererInputs in;
    int line = 0;
    for (auto _ : state) {
        in.scope_line = ++line % 625;
        renderer_set_inputs(in);
        renderer_feed(m.data(), m.size());
        render_scope_picture(mode, y.data(), cb.data(), cr.data(), false);
        benchmark::DoNotOptimize(y[0]);
    }
    state.counters["of_40ms"] =
        benchmark::Counter(double(state.iterations()) * PICTURE_PERIOD_S, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
    renderer_reset_for_test();
}
BENCHMARK(BM_RenderScopeNewGraticule)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The canvas of a picture: a noisy gradient, RGB24.
const std::vector<uint8_t>& canvas_rgb()
{
    static const std::vector<uint8_t> rgb = [] {
        std::vector<uint8_t> v(720 * 576 * 3);
        std::mt19937 rng(8);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = uint8_t((i / 3 % 720) / 3 + i % 3 * 40 + rng() % 16);
        return v;
    }();
    return rgb;
}

void BM_CanvasToYcbcr(benchmark::State& state)
{
    std::vector<uint8_t> y(720 * 576), cb(360 * 576), cr(360 * 576);
    for (auto _ : state) {
        render_canvas_to_ycbcr(canvas_rgb().data(), y.data(), cb.data(), cr.data());
        benchmark::DoNotOptimize(y[0]);
    }
}
BENCHMARK(BM_CanvasToYcbcr)->Unit(benchmark::kMicrosecond);

#ifdef RUZO_HAVE_SWSCALE
// The anchor of the conversion: libswscale, RGB24 to YUV422P of the same canvas, point
// sampling (no scaling takes place), its context made once.
void BM_CanvasSwscale(benchmark::State& state)
{
    std::vector<uint8_t> y(720 * 576), cb(360 * 576), cr(360 * 576);
    SwsContext* ctx =
        sws_getContext(720, 576, AV_PIX_FMT_RGB24, 720, 576, AV_PIX_FMT_YUV422P, SWS_POINT, nullptr, nullptr, nullptr);
    if (!ctx) {
        state.SkipWithError("no swscale context");
        return;
    }
    const uint8_t* src[1] = {canvas_rgb().data()};
    const int src_stride[1] = {720 * 3};
    uint8_t* dst[3] = {y.data(), cb.data(), cr.data()};
    const int dst_stride[3] = {720, 360, 360};
    for (auto _ : state) {
        sws_scale(ctx, src, src_stride, 0, 576, dst, dst_stride);
        benchmark::DoNotOptimize(y[0]);
    }
    sws_freeContext(ctx);
}
BENCHMARK(BM_CanvasSwscale)->Unit(benchmark::kMicrosecond);
#endif

// The field job on its 1 123 200 samples (PAL colour bars), beside the 41.6 ms the FPGA
// takes to deliver them at 27 MHz ("of_capture", goal at most 1): arg 0 the vectorscope,
// 1 the luminance histograms of field 1.
void BM_FieldJob(benchmark::State& state)
{
    TempDir dir;
    reset_all_modules_for_test();
    cfg_set_data_dir(dir.path());
    board_open(dir.file("nep").c_str());
    bank_set_present(true);
    ScopeSelection sel;
    sel.field = 1, sel.vectorscope = state.range(0) == 0, sel.flipped = true, sel.luma_only = state.range(0) == 1;
    std::vector<int16_t> cap(size_t(SPEC_VECTOR_SAMPLES) * 2);
    const double omega = 1.0317499328754045;
    int line = 120, pos = 0;
    for (size_t i = 0; i < size_t(SPEC_VECTOR_SAMPLES); i++) {
        int rel = pos;
        double c = 0;
        if (rel >= 364 && rel < 424)
            c = 40 * std::cos(omega * double(i) + (line % 2 ? 2.356 : -2.356));
        else if (rel >= 494 && rel < 1874)
            c = 60 * std::cos(omega * double(i) + (rel / 197) * 0.9 * (line % 2 ? 1 : -1));
        cap[2 * i] = int16_t(332 + std::lround(c) + (rel >= 494 && rel < 1874 ? 100 : 0));
        cap[2 * i + 1] = int16_t(line | 0x4000 | (pos == 0 ? 0x8000 : 0));
        if (++pos == 1728)
            pos = 0, line = line % 625 + 1;
    }
    for (auto _ : state) {
        state.PauseTiming();
        scope_select(sel);
        scope_selection(now_ms(), nullptr);
        state.ResumeTiming();
        auto m = field_job(cap.data(), SPEC_VECTOR_SAMPLES);
        if (m.empty())
            state.SkipWithError("no message");
        benchmark::DoNotOptimize(m.data());
    }
    state.counters["of_capture"] =
        benchmark::Counter(double(state.iterations()) * 0.0416, benchmark::Counter::kIsRate |
                                                                    benchmark::Counter::kInvert);
    reset_all_modules_for_test();
}
BENCHMARK(BM_FieldJob)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
