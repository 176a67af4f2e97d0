// The analysis thread and its per-tick scheduler: IQ capture from the AD936x, the IF and
// baseband spectra with their "ORB" message and JSON, and the channel measurements of the IF job.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/json.h"
#include "rx/measure.h"

constexpr int SPEC_VALUES = 1024;
constexpr size_t SPEC_MSG_BYTES = 32 + SPEC_VALUES;
constexpr int SPEC_CAPTURE_SAMPLES = 16384;
constexpr int SPEC_MIN_SAMPLES = 8192;         // a shorter capture yields nothing
constexpr int SPEC_VECTOR_SAMPLES = 1123200;   // the vectorscope's capture

// Job kinds; the waveform and vectorscope jobs come from the scope module.
enum SpecKind { SPEC_IF = 0, SPEC_BB = 1, SPEC_WAVEFORM = 2, SPEC_VECTOR = 3 };

// The main loop's spectrum and scope step, once per pass: publishes the finished job and
// posts the next one. The first call starts the analysis thread.
void spectrum_tick(int64_t now);

// The modules the step consults and feeds, most of them above the picture layer; app
// fills the record once at start-up, before the first spectrum_tick (the analysis thread
// reads scope_job without a lock). A null entry answers "no", "0" or "nothing to do".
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
    // Where finished spectra go and who looks at them: the web pages and the REST channel.
    int (*page_count)() = nullptr;                              // web pages connected
    bool (*api_subscribed)() = nullptr;                         // a REST "spectrum" subscriber
    void (*to_pages)(const uint8_t* msg, size_t len) = nullptr; // every message, bulk class
    void (*to_api)(const std::string& json) = nullptr;          // IF and baseband spectra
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
