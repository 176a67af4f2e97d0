// Synthesised line 23 with widescreen signalling (EN 300 294): the run-in, the start code
// and 14 biphase bits, at a timing offset, sampled at 13.5 MHz (width 720) or 6.75 MHz.
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct WssLine {
    int bits = 8;            // bits 0-13; group 1 is bits 0-3
    double offset_ns = 0;    // shift of the whole signal against the nominal timing
    int width = 720;
    double high = 180, low = 16;
    double noise = 0;        // standard deviation of added Gaussian noise
    bool run_in_only = false; // the bits part held at the low level (no valid biphase)
    unsigned seed = 1;

    std::vector<uint8_t> make() const
    {
        std::string e = "11111000111000111000111000111" "000111100011110000011111";
        for (int i = 0; i < 14; i++)
            e += run_in_only ? "000000" : (bits >> i & 1) ? "111000" : "000111";
        std::vector<uint8_t> line(static_cast<size_t>(width));
        std::mt19937 rng(seed);
        std::normal_distribution<double> n(0, noise > 0 ? noise : 1);
        for (int j = 0; j < width; j++) {
            // Time of sample j after the line reference, in 27 MHz counts / 0.027.
            const double t = width > 400 ? (2.0 * j + 252) / 0.027 : (4.0 * j + 284) / 0.027;
            const double k = std::floor((t - 11000 - offset_ns) / 200);
            double v = (k >= 0 && k < double(e.size()) && e[size_t(k)] == '1') ? high : low;
            if (noise > 0)
                v += n(rng);
            line[size_t(j)] = uint8_t(std::lround(std::fmin(std::fmax(v, 0), 255)));
        }
        return line;
    }
};
