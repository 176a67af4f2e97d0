// The analysis thread's transform: an iterative radix-4 complex FFT in single precision on
// separate real and imaginary arrays, with its permutation and twiddle tables built once.
#pragma once
#include <cstdint>
#include <vector>

// The code paths of the transform: one portable scalar path, which the others must match to
// within float rounding, four lanes (SSE2, NEON) and eight lanes (AVX2 with FMA).
enum class FftPath { portable, lanes4, lanes8 };

struct FftTables {
    int n = 0;
    // 8 when log2(n) is odd, else 4: the first pass takes that many stages, so that
    // radix-4 passes finish the transform.
    int first_radix = 0;
    // Where the first pass writes the first_radix outputs of input column b < n / first_radix:
    // the bit-reversed b.
    std::vector<uint32_t> first_pos;
    // Per radix-4 pass of sub-transform length s (first_radix, 4 first_radix, ... n / 4), the
    // factors w^k, w^2k, w^3k with w = e^(-2 pi i / 4s), in the order the pass reads them:
    // for each run of eight k, eight real and eight imaginary parts of each of the three.
    std::vector<float> twiddles;
    // The path fft_forward takes, timed by fft_init (see there).
    FftPath path = FftPath::portable;
};

// Builds the tables for n, a power of two from 16 to 65536; -1 for any other size. Then
// times the available paths on a few transforms and keeps the widest vector path unless a
// narrower one is clearly faster. On the board's Cortex-A9 NEON is expected to win; under
// user-mode emulation, which runs each NEON float instruction through a helper call, the
// scalar path does.
int fft_init(FftTables& t, int n);

// X[k] = sum over i of x[i] e^(-2 pi i i k / n), unscaled, from the input arrays into the
// output arrays (which must not overlap the input). The bit-reversal permutation is done
// while the first pass reads the input, so it costs no pass of its own. Runs on t.path.
void fft_forward(const FftTables& t, const float* in_re, const float* in_im, float* re, float* im);

// Whether this build carries the path and this processor can run it.
bool fft_path_available(FftPath path);

// fft_forward on the given path, which must be available.
void fft_forward_on(FftPath path, const FftTables& t, const float* in_re, const float* in_im, float* re, float* im);

// The input side of a transform of an I/Q capture: n interleaved 16-bit (I, Q) pairs,
// I and Q exchanged and then Q negated as asked, times the window, into float arrays.
void fft_load_iq(const int16_t* iq, const float* window, int n, bool swap, bool negate_q, float* re, float* im);

// acc[k] += re[k]^2 + im[k]^2 for k < n (n a multiple of 8).
void fft_add_power(const float* re, const float* im, int n, float* acc);
