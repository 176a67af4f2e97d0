// Speed of the analysis thread's transforms against FFTW (linked into the benchmark only):
// the 1024-, 2048- and 4096-point FFTs and one IF job on a full 16384-sample capture.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "picture/fft.h"
#include "picture/iq_spectrum.h"

namespace {

// Owns both buffers and the plan through raw pointers, so an object is used where it was built and
// not copied. The plan is bound to these two buffers: new input has to be written into them.
struct FftwPlan {
    explicit FftwPlan(int n) : n(n)
    {
        in = fftwf_alloc_complex(size_t(n));
        out = fftwf_alloc_complex(size_t(n));
        // FFTW_MEASURE runs trial transforms that overwrite the arrays, so the input is filled
        // only after planning.
        plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
        // Same seed and same draw order (real, then imaginary) as in OwnFft, so both libraries
        // transform the same numbers.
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

// Keeps real and imaginary parts in separate arrays, where FFTW interleaves them. The tables
// depend on the length, so one object serves one n.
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
BENCHMARK(BM_OwnFft)->Arg(1024)->Arg(2048)->Arg(4096);

void BM_FftwFft(benchmark::State& state)
{
    FftwPlan p(int(state.range(0)));
    for (auto _ : state) {
        fftwf_execute(p.plan);
        benchmark::DoNotOptimize(p.out);
    }
}
BENCHMARK(BM_FftwFft)->Arg(1024)->Arg(2048)->Arg(4096);

// Both transforms timed side by side in one run, so the ratio comes out in the report.
template <typename F>
double ns_per_call(F&& f, int calls)
{
    // The clock is read once around the whole batch, which spreads its own cost over all the
    // calls.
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
        own_ns += ns_per_call([&] { own.run(); }, 200);
        fftw_ns += ns_per_call([&] { fftwf_execute(p.plan); }, 200);
        benchmark::DoNotOptimize(own.re.data());
        benchmark::DoNotOptimize(p.out);
    }
    state.counters["own_us"] = own_ns / double(state.iterations()) / 1000;
    state.counters["fftw_us"] = fftw_ns / double(state.iterations()) / 1000;
    state.counters["ratio"] = own_ns / fftw_ns;
    // The path fft_init chose: 0 portable, 1 four lanes, 2 eight lanes.
    state.counters["path"] = double(int(own.t.path));
}
BENCHMARK(BM_FftRatioToFftw)->Arg(1024)->Arg(2048)->Arg(4096);

// ---- one IF job: 16384 samples, eight windowed 2048-point transforms and the analysis ----

std::vector<int16_t> if_capture()
{
    // A noisy FM-like carrier, as the simulated board delivers it.
    std::vector<int16_t> s(2 * SPEC_CAPTURE_SAMPLES);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 40);
    double ph = 0;
    for (int i = 0; i < SPEC_CAPTURE_SAMPLES; i++) {
        // The phase step swings with the sine up to 2 pi * 3 / 54, about 0.35 rad, which is 3 MHz
        // either way at 54 MHz sampling. One swing takes about 6283 samples, so a capture holds
        // some 2.6 of them.
        ph += 2 * M_PI * 3e6 * std::sin(i * 1e-3) / 54e6;
        s[size_t(2 * i)] = int16_t(900 * std::cos(ph) + noise(rng));
        s[size_t(2 * i + 1)] = int16_t(900 * std::sin(ph) + noise(rng));
    }
    return s;
}

// Callers move posted_ms on by 100 after each job, so successive jobs carry rising times.
SpecJob if_job()
{
    SpecJob j;
    j.video_bw_hz = 16e6;
    j.filter_bw_hz = 16e6;
    j.ad_fir_off = true;
    j.ana_bw_mhz = 56;
    j.lo_hz = 1252000000;
    j.gain_db = 42;
    j.posted_ms = 1000;
    return j;
}

// The transform part of the IF job done with FFTW: window, eight FFTs, power sum.
struct FftwIf {
    FftwIf() : plan(2048), window(2048), power(2048)
    {
        // A periodic Hann window: dividing by 2048 rather than 2047 gives 0 at i = 0 and 1 at i =
        // 1024, and the last value is not quite 0.
        for (int i = 0; i < 2048; i++)
            window[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * M_PI * i / 2048));
    }
    void run(const std::vector<int16_t>& s)
    {
        // Cleared on every run, so power holds the sum of one capture and not of all iterations.
        std::fill(power.begin(), power.end(), 0.0);
        // Blocks do not overlap: 16384 / 2048 gives eight, each 4096 values long because a sample
        // is an I/Q pair. The last starts at value 28672 and ends at 32768, so s must hold the
        // full capture.
        for (int b = 0; b < SPEC_CAPTURE_SAMPLES / 2048; b++) {
            const int16_t* p = s.data() + size_t(b) * 4096;
            for (int i = 0; i < 2048; i++) {
                plan.in[i][0] = p[2 * i] * window[size_t(i)];
                plan.in[i][1] = p[2 * i + 1] * window[size_t(i)];
            }
            fftwf_execute(plan.plan);
            for (int k = 0; k < 2048; k++)
                power[size_t(k)] += double(plan.out[k][0] * plan.out[k][0] + plan.out[k][1] * plan.out[k][1]);
        }
    }
    FftwPlan plan;
    std::vector<float> window;
    std::vector<double> power;
};

void BM_IfJob(benchmark::State& state)
{
    auto s = if_capture();
    SpecJob j = if_job();
    uint8_t msg[SPEC_MSG_BYTES];
    for (auto _ : state) {
        benchmark::DoNotOptimize(spectrum_if_job(j, s.data(), SPEC_CAPTURE_SAMPLES, msg));
        j.posted_ms += 100;
    }
}
BENCHMARK(BM_IfJob);

// Runs on the same samples as BM_IfJob, so the two times can be compared directly.
void BM_IfTransformsFftw(benchmark::State& state)
{
    auto s = if_capture();
    FftwIf f;
    for (auto _ : state) {
        f.run(s);
        benchmark::DoNotOptimize(f.power.data());
    }
}
BENCHMARK(BM_IfTransformsFftw);

// The whole IF job (transforms, levels, message, C/N, level) against only the transform
// part in FFTW: a ratio of 2 or less means the analysis costs less than twice FFTW's FFTs.
void BM_IfJobRatioToFftw(benchmark::State& state)
{
    auto s = if_capture();
    SpecJob j = if_job();
    uint8_t msg[SPEC_MSG_BYTES];
    FftwIf f;
    double own_ns = 0, fftw_ns = 0;
    for (auto _ : state) {
        // posted_ms moves on inside the batch, so each of the 20 jobs has its own time, as in
        // BM_IfJob.
        own_ns += ns_per_call([&] {
            spectrum_if_job(j, s.data(), SPEC_CAPTURE_SAMPLES, msg);
            j.posted_ms += 100;
        }, 20);
        fftw_ns += ns_per_call([&] { f.run(s); }, 20);
        benchmark::DoNotOptimize(msg);
        benchmark::DoNotOptimize(f.power.data());
    }
    state.counters["own_us"] = own_ns / double(state.iterations()) / 1000;
    state.counters["fftw_us"] = fftw_ns / double(state.iterations()) / 1000;
    // For example, 80 us for the job against 50 us for the FFTW part gives 1.6.
    state.counters["ratio"] = own_ns / fftw_ns;
}
BENCHMARK(BM_IfJobRatioToFftw);

} // namespace
