// The channel measurements of the analysis thread (C/N, level, AM carrier and peak list),
// handed down to the receiver control that acts on them; each expires 3000 ms after it was taken.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>

constexpr int64_t SPEC_EXPIRY_MS = 3000; // measurements older than this are absent
constexpr int SPEC_MAX_PEAKS = 32;

struct SpecAmCarrier {
    double offset_hz = NAN; // carrier position relative to the tuned frequency
    int64_t at_ms = 0;      // 0 = never found
};
struct SpecPeak {
    double offset_hz; // relative to the tuned frequency
    double ratio;     // power over the median of the examined band
};
struct SpecPeakList {
    int count = 0;
    SpecPeak peaks[SPEC_MAX_PEAKS] = {};
    double edge_lo_hz = 0, edge_hi_hz = 0; // the examined band, as offsets
    int64_t at_ms = 0;                     // posting time of the job, 0 = never
};

// Posted by the analysis thread, stamped with the time its job was posted.
void measure_post_cn(double cn27, int64_t cn27_ms, double cn_video, int64_t cn_video_ms);
void measure_post_level(double dbuv, int64_t at_ms);
// AM only: a carrier found, a peak list examined (either may be absent).
void measure_post_am(std::optional<double> carrier_hz, int64_t at_ms, const SpecPeakList* list);

// NaN when older than 3000 ms or not measured.
double measure_cn27(int64_t now);     // C/N over +-13.5 MHz around the carrier, dB
double measure_cn_video(int64_t now); // C/N in the video bandwidth, dB
double measure_level_dbuv(int64_t now);

// Copies taken under the lock; callers judge the age by at_ms.
SpecAmCarrier measure_am_carrier();
SpecPeakList measure_am_peaks();

void measure_reset_for_test();
