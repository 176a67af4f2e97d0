// The analysis thread's transform: an iterative radix-2 complex FFT in single precision on
// separate real and imaginary arrays, with its permutation and twiddle tables built once.
#pragma once
#include <cstdint>
#include <vector>

struct FftTables {
    int n = 0;
    std::vector<uint32_t> bitrev; // bit-reversal permutation of 0..n-1
    std::vector<float> cos_k;     // cos(2 pi k / n), k < n/2
    std::vector<float> msin_k;    // -sin(2 pi k / n), k < n/2
    // The same twiddles regrouped per stage so that each butterfly loop reads them in
    // order: the stage with half-width h finds its h factors at offset h.
    std::vector<float> stage_re, stage_im;
};

// Builds the tables for n, a power of two from 16 to 65536; -1 for any other size.
int fft_init(FftTables& t, int n);

// X[k] = sum over i of x[i] e^(-2 pi i i k / n), unscaled, from the input arrays into the
// output arrays (which must not overlap the input). The bit-reversal permutation is done
// while the first two stages read the input, so it costs no pass of its own.
void fft_forward(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im);

// The input side of a transform of an I/Q capture: n interleaved 16-bit (I, Q) pairs,
// I and Q exchanged and then Q negated as asked, times the window, into float arrays.
void fft_load_iq(const int16_t* iq, const float* window, int n, bool swap, bool negate_q, float* re, float* im);

// acc[k] += re[k]^2 + im[k]^2 for k < n (n a multiple of 8).
void fft_add_power(const float* re, const float* im, int n, float* acc);
