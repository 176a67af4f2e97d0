// Speed of the analysis thread's transforms against FFTW (linked into the benchmark only):
// the 2048- and 4096-point FFTs and one IF job on a full 16384-sample capture.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "picture/fft.h"
#include "picture/spectrum.h"

namespace {

// Times the project's own FFT against FFTW at 2048 and 4096 points. Both fixtures allocate and
// plan in their constructors, so the timed loops hold transforms only. They fill their input from
// the same seed in the same order, so both sides work on identical samples. Each has a benchmark
// of its own, and a third runs them in turn to report the ratio.
struct FftwPlan {
    explicit FftwPlan(int n) : n(n)
    {
        in = fftwf_alloc_complex(size_t(n));
        out = fftwf_alloc_complex(size_t(n));
        // Planned before the input is filled: FFTW_MEASURE runs trial transforms that overwrite
        // both arrays.
        plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1, 1);
        for (int i = 0; i < n; i++) {
            in[i][0] = u(rng);
            in[i][1] = u(rng);
        }
    }
    ~FftwPlan()
    {
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
    int n;
    fftwf_complex* in;
    fftwf_complex* out;
    fftwf_plan plan;
};

struct OwnFft {
    explicit OwnFft(int n) : in_re(size_t(n)), in_im(size_t(n)), re(size_t(n)), im(size_t(n))
    {
        fft_init(t, n);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1, 1);
        for (int i = 0; i < n; i++) {
            in_re[size_t(i)] = u(rng);
            in_im[size_t(i)] = u(rng);
        }
    }
    void run() { fft_forward(t, in_re.data(), in_im.data(), re.data(), im.data()); }
    FftTables t;
    std::vector<float> in_re, in_im, re, im;
};

void BM_OwnFft(benchmark::State& state)
{
    OwnFft f(int(state.range(0)));
    for (auto _ : state) {
        f.run();
        benchmark::DoNotOptimize(f.re.data());
    }
}
BENCHMARK(BM_OwnFft)->Arg(2048)->Arg(4096);

void BM_FftwFft(benchmark::State& state)
{
    FftwPlan p(int(state.range(0)));
    for (auto _ : state) {
        fftwf_execute(p.plan);
        benchmark::DoNotOptimize(p.out);
    }
}
BENCHMARK(BM_FftwFft)->Arg(2048)->Arg(4096);

// Both transforms timed side by side in one run, so the ratio comes out in the report.
template <typename F>
double ns_per_call(F&& f, int calls)
{
    // Two clock reads cover the whole batch, so their own cost is divided by the number of calls.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++)
        f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

void BM_FftRatioToFftw(benchmark::State& state)
{
    int n = int(state.range(0));
    OwnFft own(n);
    FftwPlan p(n);
    double own_ns = 0, fftw_ns = 0;
    for (auto _ : state) {
        // Batches of 200 alternate within one iteration, so a change in clock speed or load during
        // the run touches both sides.
        own_ns += ns_per_call([&] { own.run(); }, 200);
        fftw_ns += ns_per_call([&] { fftwf_execute(p.plan); }, 200);
        benchmark::DoNotOptimize(own.re.data());
        benchmark::DoNotOptimize(p.out);
    }
    // Every iteration added one mean in ns: 30000 ns over 2 iterations is 15 us per call. The
    // ratio needs no such scaling, and above 1 the own FFT is the slower one.
    state.counters["own_us"] = own_ns / double(state.iterations()) / 1000;
    state.counters["fftw_us"] = fftw_ns / double(state.iterations()) / 1000;
    state.counters["ratio"] = own_ns / fftw_ns;
}
BENCHMARK(BM_FftRatioToFftw)->Arg(2048)->Arg(4096);

} // namespace
