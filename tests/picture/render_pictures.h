// Measurement messages and picture planes for the renderer's tests and its golden pictures.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "picture/render.h"

namespace render_pictures {

constexpr int W = 720, H = 576;

struct Planes {
    std::vector<uint8_t> y = std::vector<uint8_t>(size_t(W) * H), cb = std::vector<uint8_t>(size_t(W / 2) * H),
                         cr = std::vector<uint8_t>(size_t(W / 2) * H);
    int luma(int x, int row) const { return y[size_t(row) * W + size_t(x)]; }
    bool operator==(const Planes& o) const { return y == o.y && cb == o.cb && cr == o.cr; }
};

inline Planes render(int mode, bool ctrl = false)
{
    Planes p;
    render_scope_picture(mode, p.y.data(), p.cb.data(), p.cr.data(), ctrl);
    return p;
}

inline void put16(std::vector<uint8_t>& m, size_t at, int v)
{
    m[at] = uint8_t(v), m[at + 1] = uint8_t(unsigned(v) >> 8);
}

// A spectrum message (type 3) of n values.
inline std::vector<uint8_t> spectrum_msg(bool baseband, int n, float f0, float df, double lo_hz, float center_hz,
                                         int db0, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> m(32 + size_t(n), 0);
    memcpy(m.data(), "ORB\x03", 4);
    m[4] = baseband ? 1 : 0;
    put16(m, 6, n);
    memcpy(&m[8], &f0, 4);
    memcpy(&m[12], &df, 4);
    memcpy(&m[16], &lo_hz, 8);
    memcpy(&m[24], &center_hz, 4);
    put16(m, 28, db0);
    for (int i = 0; i < n; i++)
        m[32 + size_t(i)] = values.empty() ? 0 : values[size_t(i) % values.size()];
    return m;
}
inline std::vector<uint8_t> baseband_msg(int n = 1024, std::vector<uint8_t> values = {})
{
    return spectrum_msg(true, n, 0, 13183.59375f, 1252e6, 0, -110, values);
}

// A waveform message (type 11): records of (first sample, line) over the samples' codes.
inline std::vector<uint8_t> waveform_msg(const std::vector<std::pair<int, int>>& records,
                                         const std::vector<uint16_t>& codes)
{
    std::vector<uint8_t> m(72 + 2 * codes.size(), 0);
    memcpy(m.data(), "ORB\x0b", 4);
    m[4] = uint8_t(records.size());
    put16(m, 6, int(codes.size()));
    for (size_t r = 0; r < records.size() && r < 16; r++) {
        put16(m, 8 + 4 * r, records[r].first);
        put16(m, 10 + 4 * r, records[r].second);
    }
    for (size_t i = 0; i < codes.size(); i++)
        put16(m, 72 + 2 * i, codes[i]);
    return m;
}

// A vectorscope message (type 10) of blocks of (U, V) points in 0.25 mV.
inline std::vector<uint8_t> vector_msg(const std::vector<std::vector<std::pair<int, int>>>& blocks)
{
    std::vector<uint8_t> m(8, 0);
    memcpy(m.data(), "ORB\x0a", 4);
    m[4] = uint8_t(blocks.size());
    int line = 135;
    for (const auto& b : blocks) {
        size_t at = m.size();
        m.resize(at + 4 + 4 * b.size());
        put16(m, at, line++);
        put16(m, at + 2, int(b.size()));
        for (size_t i = 0; i < b.size(); i++) {
            put16(m, at + 4 + 4 * i, b[i].first);
            put16(m, at + 6 + 4 * i, b[i].second);
        }
    }
    return m;
}

// One PAL line of 75 % colour bars as the waveform source delivers it with RorazAdod on
// (code = 332 + mV / 2.027): sync, burst, the bars' luminance, with a little noise.
inline std::vector<uint16_t> colour_bar_line(unsigned& seed)
{
    const double luma[8] = {700 * .75, 700 * .75 * .886, 700 * .75 * .701, 700 * .75 * .587,
                            700 * .75 * .413, 700 * .75 * .299, 700 * .75 * .114, 0};
    std::vector<uint16_t> out(1728);
    for (int i = 0; i < 1728; i++) {
        double us = (i - 204) / 27.0, mv;
        if (us < 0)
            mv = 0;
        else if (us < 4.7)
            mv = -300;
        else if (us >= 5.6 && us < 7.85)
            mv = 150 * std::sin(2 * M_PI * 4.43361875 * us);
        else if (us >= 10.5 && us < 62.5)
            mv = luma[std::min(7, int((us - 10.5) / 6.5))];
        else
            mv = 0;
        seed = seed * 1103515245u + 12345u;
        mv += double(int(seed >> 16) % 9 - 4);
        out[size_t(i)] = uint16_t(std::lround(332 + mv / 2.027027027027027));
    }
    return out;
}

// The 75 % bars' chroma points (U, V in mV) of one line, V by the PAL switch phase.
inline std::vector<std::pair<int, int>> colour_bar_points(double v_sign, unsigned& seed)
{
    const double rgb[7][3] = {{.75, .75, .75}, {.75, .75, 0}, {0, .75, .75}, {0, .75, 0},
                              {.75, 0, .75},   {.75, 0, 0},   {0, 0, .75}};
    std::vector<std::pair<int, int>> pts;
    for (int i = 0; i < 20; i++) { // burst
        seed = seed * 1103515245u + 12345u;
        int jitter = int(seed >> 16) % 9 - 4;
        pts.emplace_back(int(std::lround(-4 * 150 * M_SQRT1_2)) + jitter, int(std::lround(4 * 150 * M_SQRT1_2)) - jitter);
    }
    double pu = 0, pv = 0;
    for (int i = 0; i < 1380; i++) {
        const double* c = rgb[std::min(6, i / 197)];
        double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
        double u = 0.493 * (c[2] - y) * 700, v = v_sign * 0.877 * (c[0] - y) * 700;
        // the decoder's low-pass: a few samples from one bar to the next
        pu += (u - pu) * 0.35, pv += (v - pv) * 0.35;
        seed = seed * 1103515245u + 12345u;
        int jitter = int(seed >> 16) % 13 - 6;
        pts.emplace_back(int(std::lround(4 * pu)) + jitter, int(std::lround(4 * pv)) - jitter);
    }
    return pts;
}

// FNV-1a over Y, Cb and Cr.
inline uint64_t planes_hash(const Planes& p)
{
    uint64_t h = 14695981039346656037ull;
    for (const std::vector<uint8_t>* v : {&p.y, &p.cb, &p.cr})
        for (uint8_t b : *v)
            h = (h ^ b) * 1099511628211ull;
    return h;
}

} // namespace render_pictures
