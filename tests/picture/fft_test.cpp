// The single-precision FFT on every code path this machine runs, against a direct DFT in
// double precision and against the portable path.
#include "picture/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace {

using cd = std::complex<double>;

// Asks the library about each path at run time, so a test looping over this list covers the paths
// the machine can run and skips the others.
std::vector<FftPath> available_paths()
{
    std::vector<FftPath> paths;
    for (FftPath p : {FftPath::portable, FftPath::lanes4, FftPath::lanes8})
        if (fft_path_available(p))
            paths.push_back(p);
    return paths;
}

std::string path_name(FftPath p)
{
    // Covers the three enumerators without a default; the "?" at the end is returned only for a
    // value outside them.
    switch (p) {
    case FftPath::portable:
        return "portable";
    case FftPath::lanes4:
        return "lanes4";
    case FftPath::lanes8:
        return "lanes8";
    }
    return "?";
}

// The reference the fast paths are held against: the plain sum over all samples for each bin, with
// the forward sign e^(-2 pi i k/n) and no scaling. It reads im at the indices of re, so both need
// the same length.
std::vector<cd> direct_dft(const std::vector<float>& re, const std::vector<float>& im)
{
    size_t n = re.size();
    // The index product modulo n keeps the angle exact for large n.
    std::vector<cd> turn(n);
    for (size_t i = 0; i < n; i++)
        turn[i] = std::polar(1.0, -2.0 * M_PI * double(i) / double(n));
    std::vector<cd> out(n);
    // For n = 16, i = 5 and k = 7 the product 35 wraps to 3, so turn[3] serves and no angle beyond
    // one turn is ever computed.
    for (size_t k = 0; k < n; k++) {
        cd sum = 0;
        for (size_t i = 0; i < n; i++)
            sum += cd(re[i], im[i]) * turn[(i * k) % n];
        out[k] = sum;
    }
    return out;
}

struct Spectrum {
    std::vector<float> re, im;
};

// Forces one path, whatever path the tables chose. The FFT writes through raw pointers, so both
// outputs get their full size first; t must have been initialised for re.size() points.
Spectrum transform(FftPath path, const FftTables& t, const std::vector<float>& re, const std::vector<float>& im)
{
    Spectrum s{std::vector<float>(re.size()), std::vector<float>(re.size())};
    fft_forward_on(path, t, re.data(), im.data(), s.re.data(), s.im.data());
    return s;
}

// Worst deviation from want relative to the rms of want.
double relative_error(const std::vector<cd>& want, const Spectrum& got)
{
    // Until the return, rms holds the sum of squared magnitudes. For want {3, 4} that is 25, so
    // the rms is sqrt(12.5) = 3.54, and a worst deviation of 0.1 gives 0.028.
    double rms = 0, worst = 0;
    for (size_t k = 0; k < want.size(); k++) {
        rms += std::norm(want[k]);
        worst = std::max(worst, std::abs(want[k] - cd(got.re[k], got.im[k])));
    }
    return worst / std::sqrt(rms / double(want.size()));
}

// Worst deviation from want relative to its largest value: for spectra with all their
// energy in one bin, where the rms says little.
double error_to_peak(const std::vector<cd>& want, const Spectrum& got)
{
    // With one filled bin the rms is the peak divided by sqrt(n): a constant over 64 points would
    // show its error eight times larger against the rms than against the peak.
    double peak = 0, worst = 0;
    for (size_t k = 0; k < want.size(); k++) {
        peak = std::max(peak, std::abs(want[k]));
        worst = std::max(worst, std::abs(want[k] - cd(got.re[k], got.im[k])));
    }
    return worst / peak;
}

TEST(Fft, RejectsSizesThatAreNotPowersOfTwo)
{
    FftTables t;
    // 8 and 131072 are powers of two but are refused as well, so the size has limits besides its
    // form; 16 and 65536 are the smallest and largest sizes the tests here use successfully.
    for (int n : {0, 8, 100, 3000, 131072})
        EXPECT_EQ(fft_init(t, n), -1) << n;
    EXPECT_EQ(fft_init(t, 16), 0);
}

// The comparison of the vector paths takes its reference from this path, and its presence keeps
// available_paths() from being empty, which would let the loops over it pass without checking
// anything.
TEST(Fft, PortablePathIsAlwaysThere)
{
    EXPECT_TRUE(fft_path_available(FftPath::portable));
}

// Every size class of the passes: a radix-4 or radix-8 first pass, the pass of length 4 on
// eight lanes, and above 4096 points the passes run block by block.
TEST(Fft, EveryPathMatchesDirectDftOnRandomInput)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-2048, 2048);
    for (int n : {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192}) {
        FftTables t;
        ASSERT_EQ(fft_init(t, n), 0);
        std::vector<float> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            re[size_t(i)] = u(rng);
            im[size_t(i)] = u(rng);
        }
        // Computed once per size and shared by the paths, because the cost is quadratic: 8192
        // points already take about 67 million complex products.
        auto want = direct_dft(re, im);
        for (FftPath p : available_paths()) {
            // Single precision: errors grow with log2(n) times the rms of the output.
            EXPECT_LT(relative_error(want, transform(p, t, re, im)), 2e-6) << "n=" << n << " " << path_name(p);
        }
    }
}

// Structured inputs whose transform is known exactly; each lights up particular butterflies.
TEST(Fft, EveryPathTransformsStructuredInputs)
{
    struct Case {
        const char* name;
        int n;
        // Read only for "impulse" and "tone"; the other two kinds have their energy in a fixed
        // bin, 0 or n / 2.
        int at; // position of the impulse or bin of the tone
    };
    const Case cases[] = {
        {"impulse", 16, 0},    {"impulse", 32, 5},     {"impulse", 2048, 1},   {"impulse", 4096, 4095},
        {"impulse", 1024, 333}, {"constant", 64, 0},    {"constant", 8192, 0},  {"alternating", 128, 0},
        {"alternating", 2048, 0}, {"tone", 256, 17},    {"tone", 16384, 9001},  {"tone", 65536, 12345},
    };
    for (const Case& c : cases) {
        FftTables t;
        ASSERT_EQ(fft_init(t, c.n), 0);
        const size_t n = size_t(c.n);
        std::vector<float> re(n), im(n);
        std::vector<cd> want(n);
        const std::string kind = c.name;
        // One index serves two purposes: i is the sample number for re and im, and the bin number
        // for want. Where im is not set it keeps the zero from its constructor.
        for (size_t i = 0; i < n; i++) {
            if (kind == "impulse") {
                re[i] = i == size_t(c.at) ? 3.0f : 0.0f;
                // 3 e^(-2 pi i at k / n)
                want[i] = std::polar(3.0, -2.0 * M_PI * double((size_t(c.at) * i) % n) / double(n));
            } else if (kind == "constant") {
                re[i] = 1.5f;
                im[i] = -0.5f;
                // The samples add up in phase only in bin 0: 64 points of 1.5 - 0.5i give 96 - 32i
                // there, and zero elsewhere.
                want[i] = i == 0 ? cd(1.5, -0.5) * double(n) : 0.0;
            } else if (kind == "alternating") {
                re[i] = i % 2 ? -1.0f : 1.0f;
                // A sign change at each sample is half a turn per sample, which is bin n / 2: for
                // n = 128 the value 128 in bin 64.
                want[i] = i == n / 2 ? double(n) : 0.0;
            } else {
                double a = 2.0 * M_PI * double((i * size_t(c.at)) % n) / double(n);
                re[i] = float(std::cos(a));
                im[i] = float(std::sin(a));
                want[i] = i == size_t(c.at) ? double(n) : 0.0;
            }
        }
        for (FftPath p : available_paths()) {
            EXPECT_LT(error_to_peak(want, transform(p, t, re, im)), 1e-6)
                << c.name << " n=" << c.n << " at " << c.at << " " << path_name(p);
        }
    }
}

// Using the portable path as reference instead of the quadratic DFT allows every power of two up
// to 65536. The portable path is in the loop too, where it is compared with a second run of
// itself.
TEST(Fft, VectorPathsEqualThePortablePathWithinRounding)
{
    std::mt19937 rng(13);
    std::normal_distribution<float> g(0, 1000);
    for (int n = 16; n <= 65536; n *= 2) {
        FftTables t;
        ASSERT_EQ(fft_init(t, n), 0);
        std::vector<float> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            re[size_t(i)] = g(rng);
            im[size_t(i)] = g(rng);
        }
        Spectrum ref = transform(FftPath::portable, t, re, im);
        std::vector<cd> want(static_cast<size_t>(n));
        for (int k = 0; k < n; k++)
            want[size_t(k)] = cd(ref.re[size_t(k)], ref.im[size_t(k)]);
        for (FftPath p : available_paths())
            EXPECT_LT(relative_error(want, transform(p, t, re, im)), 2e-6) << "n=" << n << " " << path_name(p);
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
    for (FftPath p : available_paths()) {
        for (const Case& c : cases) {
            FftTables t;
            ASSERT_EQ(fft_init(t, c.n), 0);
            std::vector<float> re(static_cast<size_t>(c.n)), im(static_cast<size_t>(c.n));
            for (int i = 0; i < c.n; i++) {
                // The remainder keeps the angle within one turn: sample 4095 of bin 2048 in 4096
                // points gives remainder 2048, exactly half a turn.
                double a = 2.0 * M_PI * double((int64_t(i) * c.bin) % c.n) / c.n;
                re[size_t(i)] = float(c.amp * std::cos(a));
                im[size_t(i)] = c.complex_tone ? float(c.amp * std::sin(a)) : 0.0f;
            }
            Spectrum s = transform(p, t, re, im);
            // A cosine of amplitude 500 over 2048 points puts 500 x 2048 / 2 = 512000 into each of
            // bins 300 and 1748; a complex tone of that amplitude would put 1024000 into one bin.
            double peak = c.amp * c.n * (c.complex_tone ? 1.0 : 0.5);
            for (int k = 0; k < c.n; k++) {
                double mag = std::hypot(s.re[size_t(k)], s.im[size_t(k)]);
                bool tone_bin = k == c.bin || (!c.complex_tone && k == (c.n - c.bin) % c.n);
                // The tone bins may be off by 1e-4 dB, about 1.2e-5 of the level; every other bin
                // must stay 100 dB below the peak.
                if (tone_bin)
                    EXPECT_NEAR(20 * std::log10(mag / peak), 0.0, 1e-4)
                        << "n=" << c.n << " bin " << k << " " << path_name(p);
                else
                    EXPECT_LT(mag, peak * 1e-5) << "n=" << c.n << " bin " << k << " tone " << c.bin << " "
                                                << path_name(p);
            }
        }
    }
}

// fft_init leaves its choice in t.path. Forcing that same path must give bit-identical output to
// fft_forward, hence the comparison without tolerance.
TEST(Fft, RunsOnTheAvailablePathItsTablesChose)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int n : {16, 2048, 4096}) {
        FftTables t;
        ASSERT_EQ(fft_init(t, n), 0);
        EXPECT_TRUE(fft_path_available(t.path)) << n;
        std::vector<float> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            re[size_t(i)] = u(rng);
            im[size_t(i)] = u(rng);
        }
        Spectrum want = transform(t.path, t, re, im);
        Spectrum got{std::vector<float>(re.size()), std::vector<float>(re.size())};
        fft_forward(t, re.data(), im.data(), got.re.data(), got.im.data());
        EXPECT_EQ(got.re, want.re) << n;
        EXPECT_EQ(got.im, want.im) << n;
    }
}

// Both calls share the same tables and input but write to separate outputs, so a call that altered
// either one could show up as a difference between the two results.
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
    // These copies have to be taken before the first transform, or a changed input would be
    // compared with itself.
    const std::vector<float> keep_re = re, keep_im = im;
    std::vector<float> a_re(4096), a_im(4096), b_re(4096), b_im(4096);
    fft_forward(t, re.data(), im.data(), a_re.data(), a_im.data());
    fft_forward(t, re.data(), im.data(), b_re.data(), b_im.data());
    EXPECT_EQ(re, keep_re);
    EXPECT_EQ(im, keep_im);
    EXPECT_EQ(a_re, b_re);
    EXPECT_EQ(a_im, b_im);
}

} // namespace
