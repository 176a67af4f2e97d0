// What a picture costs: the full-size path (copy, frame filter, 4:2:2 JPEG at q90) beside
// bare libjpeg-turbo on the same planes, the CIF path, the noise reduction and WSS.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "hw/regmap.h"
#include "picture/convert.h"
#include "picture/wss.h"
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

void BM_D1Path(benchmark::State& state)
{
    EncPicture p;
    enc_picture_alloc(p, 720, 576, 1472);
    chroma_vfilter_set_enabled(true);
    for (auto _ : state) {
        frame_copy(p, frame_bytes(), 1472);
        chroma_vfilter(p, true);
        if (jpeg_encode_422(p, 90) != 0)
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

// The D1 path's parts before the encoder: the copy out of frame memory, the frame filter.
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
