// The RorazAdod regulator's arithmetic: one FIFO record and the tracker state in, the
// test queue, the words of registers 192-204 and the statistics out; no clock, no registers.
#pragma once
#include <cstdint>

constexpr double MS_LINE_SAMPLES = 1728; // 27 MHz samples per 64 us line
constexpr int MS_SHORT_WORDS = 17;
constexpr int MS_LONG_WORDS = 28;

// One record of the measurement FIFO, its fields decoded (positions in samples).
struct MsRecord {
    uint32_t line = 0;
    bool long_record = false;
    int a = 0, b = 0, g = 0;                 // sync A, reference B, averaging exponent
    int a_height = 0, a_fine = 0;
    bool a_invalid = false;
    int32_t a_num = 0, a_curv = 0, noise_mean = 0;
    uint32_t noise_dev = 0;
    int c = 0, c_height = 0;
    int32_t c_num = 0, c_curv = 0;
    int second_height = 0;
    int d_height = 0, d_offset = 0;
    int32_t d_num = 0, d_curv = 0, d_noise_mean = 0;
    uint32_t d_noise_dev = 0;
    // The hypothesis-test result of a long record.
    int h_offset = 0, h_length = 0, h_ref = 0, h_pos = 0;
    int h_height = 0;
    int32_t h_num = 0, h_curv = 0;
    int h_int_height = 0;
    int32_t h_int_num = 0, h_int_curv = 0, h_noise_mean = 0;
    uint32_t h_noise_dev = 0;
    int h_fine = 0;
};

// Decodes count words (17, or 28 with the long bit); -1 when the count does not fit.
int ms_record_parse(const uint32_t* w, int count, MsRecord* out);

enum class MsTestKind : uint8_t { Sweep, Confirm, Normal, Search };

struct MsTest {
    double rate = 0;  // samples per line
    int offset = 0;   // round(rate x 256), -512..511, as the FPGA is told
    int length = 64;  // lines
    MsTestKind kind = MsTestKind::Normal;
    double pos1 = 0;  // a confirmation: the first test's position and first line
    int64_t line1 = 0;
};

struct MsCore {
    bool tracking = false;
    double phase = 0, rate = 0;
    double p[2][2] = {};
    double nis_avg = 0;
    double quality = 0, phase_sd = 0;
    uint32_t low = 0, high = 0, c_mismatch = 0;
    uint32_t relocks = 0, acquisitions = 0, rejected = 0;
    bool attention = false;
    bool b_suspended = false;
    uint32_t b_suspended_count = 0;
    double avg_line = 0, avg_b = 0;
    uint32_t avg_count = 0;
    struct CPoint {
        double pos;
        int64_t line;
    } cpts[8] = {};
    int ncpts = 0;
    MsTest queue[4] = {};
    int nqueue = 0;
    MsTest newest;
    bool newest_new = false;
    bool sweep = false;
    uint32_t refill = 0;
    double ref_rate = 0;
    MsTest cand[48] = {};
    int ncand = 0;
    struct Pair {
        double rate, z;
    } pairs[64] = {};
    int npairs = 0;
    int64_t last_line = -1;
    uint32_t search_counter = 0;
};

// What one record gave beyond the state.
struct MsStepOut {
    bool relocked = false, acquired = false;
    bool search_result = false; // a search test matched with enough margin: its z-score
    double search_z = 0;
};

void ms_core_init(MsCore& s);
// One record; search_mode picks the weak-signal search's tests for the next hypothesis.
MsStepOut ms_core_step(MsCore& s, const MsRecord& rec, bool search_mode);

// Refills the sweep candidate list for the round the refill counter selects.
void ms_sweep_refill(MsCore& s);

// Register words from the state.
uint32_t ms_phase_word(double phase);        // 192: phase x 2^21, below 1728 x 2^21
uint32_t ms_rate_word(double rate);          // 196: rate x 2^30, two's complement
uint32_t ms_test_word(const MsTest& t, bool engage); // 204
uint32_t ms_status_word(const MsCore& s, bool relocked, bool acquired); // 200

// Building blocks, exposed for their tables.
double ms_zscore(double height, double mean1024, double dev1024);
double ms_interp(double num, double curv);
double ms_quality_curve(double t_half);
int ms_rate_offset(double rate);
double ms_wrap(double d); // into -864 .. +864
// One Kalman update with H = [1, lag]; dphi and drate accumulate this record's corrections.
// Returns whether it was applied (a gated update may be refused).
bool ms_kalman_update(MsCore& s, double y, double lag, double var, bool gated, double& dphi, double& drate);
