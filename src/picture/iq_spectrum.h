// The analysis thread and its per-tick scheduler: IQ capture from the AD936x, the IF and
// baseband spectra with their "ORB" message and JSON, and the channel measurements of the IF job.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/json.h"

constexpr int SPEC_VALUES = 1024;
constexpr size_t SPEC_MSG_BYTES = 32 + SPEC_VALUES;
constexpr int SPEC_CAPTURE_SAMPLES = 16384;
constexpr int SPEC_MIN_SAMPLES = 8192;         // a shorter capture yields nothing
constexpr int SPEC_VECTOR_SAMPLES = 1123200;   // the vectorscope's capture
constexpr int64_t SPEC_EXPIRY_MS = 3000;       // measurements older than this are absent
constexpr int SPEC_MAX_PEAKS = 32;

// Job kinds; the waveform and vectorscope jobs come from the scope module.
enum SpecKind { SPEC_IF = 0, SPEC_BB = 1, SPEC_WAVEFORM = 2, SPEC_VECTOR = 3 };

// Reads one block of count sample pairs (2 x count int16 values) from the AD936x capture
// device "cf-ad9361-lpc" (the simulated board in fake-board mode). mode 0: I/Q sign-extended
// from 12 bits; modes 1 and 2: both words as the FPGA delivers them. Returns the number of
// complete samples read, or -1. Analysis thread only.
int iio_capture(int16_t* samples, int count, int mode);
// Where iio_capture finds the character device ("/dev"); tests point it at a directory.
void iio_capture_set_dev_root(const std::string& dir);

// The main loop's spectrum and scope step, once per pass: publishes the finished job and
// posts the next one. The first call starts the analysis thread.
void spectrum_tick(int64_t now);

// Other modules of the daemon the step consults or feeds; each may be left null until its
// module exists (null answers "no", "0" or "nothing to do"). Set once at start-up, before
// the first spectrum_tick: the analysis thread reads scope_job without a lock.
struct SpecPeers {
    bool (*heat_holds)() = nullptr;               // heat protection holds the receiver off
    double (*gain_db)() = nullptr;                // receive gain read-back, NaN when unknown
    bool (*rtsp_playing)() = nullptr;             // an RTSP client is playing
    bool (*streaming_spectrum)() = nullptr;       // the RTSP stream shows the rendered spectrum
    bool (*ctrl_spectrum_wanted)() = nullptr;     // the controller box wants spectra
    int (*ctrl_render_request)() = nullptr;       // 0, 1, or 2 for the baseband spectrum
    void (*ctrl_spectrum_submit)(const uint8_t* msg, size_t len) = nullptr;
    void (*renderer_feed)(const uint8_t* msg, size_t len) = nullptr;
    // Scope selection younger than 3000 ms: 0 none, 1 lines (waveform), 2 a field
    // (vectorscope mode); line is the selected line for register 96 (0 = all).
    int (*scope_selection)(int64_t now, int* line) = nullptr;
    // Runs a waveform or vectorscope job on the analysis thread and returns its message
    // (empty = none); the bytes stay valid until the next job of that kind.
    std::span<const uint8_t> (*scope_job)(int kind, const int16_t* samples, int count) = nullptr;
};
void spectrum_set_peers(const SpecPeers& peers);

// An API subscriber to "spectrum", a GET "/spectrum" within 3000 ms, or the RTSP stream
// showing the spectrum.
bool spectrum_wanted_elsewhere(int64_t now);

// The JSON object of a spectrum message, nullptr when msg is not one.
JsonPtr spectrum_message_json(const uint8_t* msg, size_t len);
// The JSON object of the last stored spectrum message, nullptr before the first.
JsonPtr spectrum_json();
// GET "/spectrum": notes the request; 200 with *out set when a spectrum younger than
// 1000 ms is stored, else 503 (the caller answers "busy").
int spectrum_rest_get(int64_t now, JsonPtr* out);

// Measurements of the IF job; NaN when older than 3000 ms or not measured.
double spectrum_cn27(int64_t now);     // C/N over +-13.5 MHz around the carrier, dB
double spectrum_cn_video(int64_t now); // C/N in the video bandwidth, dB
double spectrum_level_dbuv(int64_t now);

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
// AM only; copies taken under the peak-list lock. Callers judge the age by at_ms.
SpecAmCarrier spectrum_am_carrier();
SpecPeakList spectrum_am_peaks();

// Parameters copied when a job is posted (main thread), owned by the thread afterwards.
struct SpecJob {
    int kind = SPEC_IF;
    bool no_publish = false;
    int iq_sign = 1;             // +1 when "rx_swap" equals "rx_negq"
    bool am = false;
    double video_bw_hz = 0;      // 0 in AM
    double filter_bw_hz = 27e6;
    bool rx_swap = false, rx_negq = false;
    bool scope_source = false;   // the FPGA can replace I/Q in the capture stream
    bool wfm_source = false;     // ... by the waveform source
    bool wfm_src = false;        // setting "wfm_src"
    int scope_line = 0;
    bool ad_fir_off = false;
    int ana_bw_mhz = 30;
    int64_t carrier_hz = 0;      // NCO offset of the tuned carrier from the LO
    int64_t lo_hz = 0;
    int gain_db = 0;
    int64_t posted_ms = 0;
};

// The two spectrum analyses on count sample pairs, as the thread runs them: the message
// goes to msg (SPEC_MSG_BYTES) and its length is returned (0 = none). The IF job also
// updates the measurements, stamped with the posting time.
size_t spectrum_if_job(const SpecJob& job, const int16_t* samples, int count, uint8_t* msg);
size_t spectrum_bb_job(const SpecJob& job, const int16_t* samples, int count, uint8_t* msg);

// The scheduler's decision for one tick, with its timers (for tests: spectrum_tick calls it).
struct SpecDecision {
    bool run = false;
    int kind = SPEC_IF;
    bool no_publish = false;
};
SpecDecision spectrum_decide(int64_t now);

// Stops the thread and clears all state; for tests.
void spectrum_reset_for_test();
