// The single-precision FFT against a direct DFT in double precision.
#include "picture/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

// Checks the fast transform against a plain O(n²) sum in double precision, and against tones whose
// bin and level are known beforehand. Tables are set up once per size with fft_init and then
// passed to fft_forward, which writes to separate output arrays. Both sides use the negative
// exponent and no scaling, so a tone of amplitude A comes out as A times n.
std::vector<std::complex<double>> direct_dft(const std::vector<float>& re, const std::vector<float>& im)
{
    size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; k++) {
        std::complex<double> sum = 0;
        for (size_t i = 0; i < n; i++) {
            // The index product modulo n keeps the angle exact for large n.
            double a = -2.0 * M_PI * double((i * k) % n) / double(n);
            sum += std::complex<double>(re[i], im[i]) * std::complex<double>(std::cos(a), std::sin(a));
        }
        out[k] = sum;
    }
    return out;
}

TEST(Fft, RejectsSizesThatAreNotPowersOfTwo)
{
    FftTables t;
    // 8 and 131072 are powers of two but lie outside the accepted range; the others are not powers
    // of two. 16 is accepted right after, in the same table object.
    for (int n : {0, 8, 100, 3000, 131072})
        EXPECT_EQ(fft_init(t, n), -1) << n;
    EXPECT_EQ(fft_init(t, 16), 0);
}

TEST(Fft, MatchesDirectDftOnRandomInput)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-2048, 2048);
    // The exponents 4, 5, 6, 7, 11 and 12 include odd and even ones, which matters to a transform
    // that combines stages.
    for (int n : {16, 32, 64, 128, 2048, 4096}) {
        FftTables t;
        ASSERT_EQ(fft_init(t, n), 0);
        std::vector<float> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            re[size_t(i)] = u(rng);
            im[size_t(i)] = u(rng);
        }
        auto want = direct_dft(re, im);
        // The results go back into re and im, so the input needs its own copy.
        std::vector<float> in_re = re, in_im = im;
        fft_forward(t, in_re.data(), in_im.data(), re.data(), im.data());
        // Single precision: errors grow with log2(n) times the rms of the output.
        double rms = 0;
        for (auto& w : want)
            rms += std::norm(w);
        rms = std::sqrt(rms / n);
        double worst = 0;
        for (int k = 0; k < n; k++)
            worst = std::max(worst, std::abs(want[size_t(k)] - std::complex<double>(re[size_t(k)], im[size_t(k)])));
        // The limit is relative to the output's rms. For n = 4096 that rms is about 107,000, so
        // the worst bin may be off by about 0.2.
        EXPECT_LT(worst / rms, 2e-6) << "n=" << n;
    }
}

TEST(Fft, PutsKnownTonesInTheirBinsAtTheirLevels)
{
    // Complex tones land in one bin at amplitude x n; real cosines split into k and n - k.
    struct Case {
        int n, bin;
        double amp;
        bool complex_tone;
    };
    const Case cases[] = {
        {2048, 0, 1.0, true},      {2048, 1, 900.0, true},  {2048, 1000, 10.0, true},
        {2048, 2047, 100.0, true}, {4096, 37, 2000.0, true}, {4096, 2048, 3.0, true},
        {2048, 300, 500.0, false}, {4096, 1500, 1.5, false},
    };
    for (const Case& c : cases) {
        FftTables t;
        ASSERT_EQ(fft_init(t, c.n), 0);
        std::vector<float> re(static_cast<size_t>(c.n)), im(static_cast<size_t>(c.n));
        for (int i = 0; i < c.n; i++) {
            // Reducing the product modulo n keeps the angle within one turn, where the sine and
            // cosine stay accurate.
            double a = 2.0 * M_PI * double((int64_t(i) * c.bin) % c.n) / c.n;
            re[size_t(i)] = float(c.amp * std::cos(a));
            im[size_t(i)] = c.complex_tone ? float(c.amp * std::sin(a)) : 0.0f;
        }
        std::vector<float> in_re = re, in_im = im;
        fft_forward(t, in_re.data(), in_im.data(), re.data(), im.data());
        // A real cosine splits its energy over two bins: amplitude 500 at n = 2048 gives 512,000
        // in each.
        double peak = c.amp * c.n * (c.complex_tone ? 1.0 : 0.5);
        for (int k = 0; k < c.n; k++) {
            double mag = std::hypot(re[size_t(k)], im[size_t(k)]);
            // The mirror of bin 300 is 1748. The modulo keeps the index in range for bin 0.
            bool tone_bin = k == c.bin || (!c.complex_tone && k == (c.n - c.bin) % c.n);
            if (tone_bin)
                EXPECT_NEAR(20 * std::log10(mag / peak), 0.0, 1e-4) << "n=" << c.n << " bin " << k;
            else
                EXPECT_LT(mag, peak * 1e-5) << "n=" << c.n << " bin " << k << " tone " << c.bin;
        }
    }
}

TEST(Fft, LeavesItsInputUntouchedAndRepeatsExactly)
{
    FftTables t;
    ASSERT_EQ(fft_init(t, 4096), 0);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> re(4096), im(4096);
    for (size_t i = 0; i < 4096; i++) {
        re[i] = u(rng);
        im[i] = u(rng);
    }
    const std::vector<float> keep_re = re, keep_im = im;
    std::vector<float> a_re(4096), a_im(4096), b_re(4096), b_im(4096);
    // Two runs with one table must agree bit for bit, which also shows that a transform leaves
    // nothing behind in the table that affects the next.
    fft_forward(t, re.data(), im.data(), a_re.data(), a_im.data());
    fft_forward(t, re.data(), im.data(), b_re.data(), b_im.data());
    EXPECT_EQ(re, keep_re);
    EXPECT_EQ(im, keep_im);
    EXPECT_EQ(a_re, b_re);
    EXPECT_EQ(a_im, b_im);
}

} // namespace
