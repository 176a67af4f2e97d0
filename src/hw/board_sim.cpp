// The simulated board: three stations on the air, status registers that move, pictures
// in the frame store and IQ samples for the spectrum, all from the tuned LO frequency.
#include "hw/board_sim.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"

namespace {

struct Station {
    double mhz;
    const char* name; // exactly 8 characters, the NICAM station name
    double level_db;
};

constexpr Station STATIONS[3] = {
    {1252.0, "PA3RUZ  ", 38.0},
    {1280.0, "PE1ORB  ", 26.0},
    {2330.0, "PI6NEP  ", 17.0},
};

struct Bar {
    uint8_t y, cb, cr;
};

constexpr Bar BARS[8] = {
    {253, 128, 128}, {167, 32, 143}, {132, 160, 32}, {110, 65, 48},
    {78, 191, 208},  {56, 96, 223},  {21, 223, 113}, {0, 128, 128},
};

constexpr double IN_RANGE_MHZ = 3.5;
constexpr double LOCK_MHZ = 0.6;
constexpr double SEARCH_RANGE_MHZ = 12.0;
constexpr int64_t SEARCH_MS = 1000;
constexpr double NCO_CLOCK_HZ = 54000000.0;
constexpr double AM_NCO_SHIFT_HZ = 3500000.0;
constexpr double VIDEO_FREQ_UNIT_HZ = 412.0; // 27e6 / 65536, rounded as the FPGA does
constexpr uint32_t STATUS_LINES_MASK = 0x7FF; // up to 1042 lines at the slowest status rate

// Small fast uniform generator; the simulation only needs the ranges right.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); } // [0, 1)
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

struct SimState {
    int64_t next_tick_ms = 0; // the FPGA's own timeline
    bool ticked = false;
    uint32_t status_counter = 0;
    int frame_index = 0;
    uint32_t scroll = 0;
    uint32_t picture_steps = 0; // steps with capture on, for the 25-a-second rate
    int64_t picture_ms = INT64_MIN / 2; // when the last picture was written
    // What each frame buffer holds, so that the next bars picture rewrites only the lines
    // the scrolling band leaves or enters (a whole picture is 207 360 words).
    struct Held {
        bool bars = false, full = false;
        uint32_t scroll = 0;
    } held[3];
    double rssi_db = -1; // the level the RSSI file holds since the last write, -1 = not written
    // The powers of the last level: the level stays while the tuning does.
    double noise_p = NAN, ber_u = NAN;
    uint32_t noise16 = 0;
    double ber = 0;
    uint32_t nicam_frames = 0;
    uint32_t nicam_errors = 0;
    uint32_t third_counter = 0;
    Rng rng{0x9E3779B97F4A7C15ull};
};

// The capture runs on the spectrum thread, so its phases and generator are its own.
struct CaptureState {
    int iq_sample = 0;    // mode 0: the sample within the television line, 0..3455
    int demod_sample = 0; // mode 1: the same at 27 MS/s, 0..1727
    double carrier_rad[3] = {}; // per station, so a carrier stays continuous from capture to capture
    int line_sample = 0; // position in the line, 0 = the start of its sync
    int line = 1;        // the line that position is in
    double sub_re = 1, sub_im = 0; // the colour subcarrier, running on from capture to capture
    Rng rng{0xD1B54A32D192ED03ull};
};

SimState sim;
CaptureState cap;
// Written by reg_write (the search strobe) and read by the step; -1 = unarmed.
std::atomic<int64_t> search_deadline_ms{-1};

void write_initial_file(const std::string& dir, const char* name, const char* text)
{
    std::string path = dir + "/" + name;
    if (FILE* f = fopen(path.c_str(), "w")) {
        fputs(text, f);
        fclose(f);
    }
}

// The frequency the demodulator sees: LO plus the NCO offset, decoded the way tuning
// encodes it (AM adds 3.5 MHz; swap XOR negate-Q flips the sign).
double demod_mhz()
{
    double lo_hz = double(lo_read());
    double nco_hz = double(int32_t(reg_read(reg::NCO))) * NCO_CLOCK_HZ / 4294967296.0;
    if (reg_read(reg::VIDEO) & reg::VIDEO_AM)
        nco_hz -= AM_NCO_SHIFT_HZ;
    uint32_t iq = reg_read(reg::IQ_INPUT);
    bool flipped = bool(iq & reg::IQ_SWAP) != bool(iq & reg::IQ_NEGATE_Q);
    if (flipped)
        nco_hz = -nco_hz;
    return (lo_hz + nco_hz) / 1e6;
}

int nearest_station(double f_mhz)
{
    int best = 0;
    for (int i = 1; i < 3; i++)
        if (std::fabs(f_mhz - STATIONS[i].mhz) < std::fabs(f_mhz - STATIONS[best].mhz))
            best = i;
    return best;
}

uint32_t name_word(const char* name)
{
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint32_t(uint8_t(name[3]));
}

uint32_t pair_word(uint8_t y0, uint8_t cb, uint8_t y1, uint8_t cr)
{
    // Bytes in memory order Y0, Cb, Y1, Cr on the little-endian bus.
    return uint32_t(y0) | uint32_t(cb) << 8 | uint32_t(y1) << 16 | uint32_t(cr) << 24;
}

// Picture written into frame buffer n, packed YCbCr 4:2:2 as the capture side reads it:
//   layout   when (register 100)      pixels     pitch   bar width  scroll-line rows
//   CIF      bits 24-25 not both set  352 x 288  704 B   44 px      8 lines
//   full     bits 24-25 both set      720 x 576  1472 B  90 px      16 lines (8 per field)
//   line y at byte y x pitch; pixel pair x at +2x: Y0, Cb, Y1, Cr; rest of the line unused.
void write_picture(int n, bool in_range, bool full)
{
    const int width = full ? 720 : 352;
    const int height = full ? 576 : 288;
    const size_t pitch = full ? 1472 : 704;
    const int bar_px = width / 8;
    uint32_t bars[360], white[360];
    for (int x = 0; x < width; x += 2) {
        const Bar& b = BARS[x / bar_px];
        bars[x / 2] = pair_word(b.y, b.cb, b.y, b.cr);
        white[x / 2] = pair_word(235, b.cb, 235, b.cr);
    }
    SimState::Held& h = sim.held[n];
    const size_t words = size_t(width / 2);
    auto band = [&](int field_line, uint32_t scroll) { return (uint32_t(field_line) + scroll) % 288 < 8; };
    // Field line fl as bars or white: line fl, or lines 2 fl and 2 fl + 1 of the full picture.
    auto put = [&](int field_line, bool white_line) {
        for (int y = full ? 2 * field_line : field_line; y <= (full ? 2 * field_line + 1 : field_line); y++)
            frame_store_words(n, size_t(y) * pitch, white_line ? white : bars, words);
    };
    if (in_range && h.bars && h.full == full) {
        // Bars again: only the field lines the band left or entered, those of either window.
        for (uint32_t scroll : {h.scroll, sim.scroll})
            for (int j = 0; j < 8; j++) {
                int field_line = int((288 - scroll % 288 + uint32_t(j)) % 288);
                bool now_white = band(field_line, sim.scroll);
                if (now_white != band(field_line, h.scroll))
                    put(field_line, now_white);
            }
    } else if (in_range) {
        for (int field_line = 0; field_line < 288; field_line++)
            put(field_line, band(field_line, sim.scroll));
    } else {
        uint32_t noise[360];
        for (int y = 0; y < height; y++) {
            for (size_t i = 0; i < words; i++) {
                auto r = uint32_t(sim.rng.next() >> 32);
                noise[i] = pair_word(uint8_t(r), 128, uint8_t(r >> 8), 128);
            }
            frame_store_words(n, size_t(y) * pitch, noise, words);
        }
    }
    h = {in_range, full, sim.scroll};
}

// Frequency deviation of the simulated FM video at time t (s): sync, ramp and a 6 MHz tone.
double deviation_hz(double t)
{
    double pos = t * 15625.0;
    double ph = pos - std::floor(pos);
    double dev = ph < 0.07 ? -3800000.0 : ph * 6000000.0 - 2000000.0;
    return dev + 200000.0 * std::sin(t * 2.0 * M_PI * 6000000.0);
}

// The deviation repeats every television line (384 cycles of the 6 MHz tone): one line of
// it at 54 MS/s, made once, with the turn of a carrier's phase over each sample that it
// gives. The capture then turns each carrier's phasor by a product instead of a sine and a
// cosine per sample: the simulation, not the board, would pay for those.
constexpr int LINE_SAMPLES_54 = 3456; // 54 MS/s / 15625 lines a second

struct LineTable {
    double dev_hz[LINE_SAMPLES_54];
    std::complex<double> turn[LINE_SAMPLES_54]; // exp(i 2 pi dev / 54 MHz)
};

const LineTable& line_table()
{
    static const LineTable* table = [] {
        auto* t = new LineTable;
        for (int k = 0; k < LINE_SAMPLES_54; k++) {
            t->dev_hz[k] = deviation_hz(double(k) / 54000000.0);
            t->turn[k] = std::polar(1.0, t->dev_hz[k] * 2.0 * M_PI / 54000000.0);
        }
        return t;
    }();
    return *table;
}

int16_t clamp16(double v)
{
    if (v > 32767.0)
        return 32767;
    if (v < -32768.0)
        return -32768;
    return int16_t(v);
}

// One station's carrier in the complex capture: offset from the LO as the AD936x delivers
// it (mirrored when the FPGA swaps or negates, as the tuning does), amplitude from its level.
struct Carrier {
    int station;
    bool mirrored; // the board delivers the band mirrored
    std::complex<double> step; // the turn of the offset over one sample
    double amplitude;
    std::complex<double> phasor; // unit length, at the carrier's phase
};

// Stations closer to the LO than this are in the capture (54 MS/s, a little margin).
constexpr double CAPTURE_HALF_BAND_HZ = 25e6;
constexpr double STRONGEST_AMPLITUDE = 900.0; // the strongest station's carrier amplitude

int carriers_in_band(Carrier out[3])
{
    const double lo_hz = double(lo_read());
    uint32_t iq = reg_read(reg::IQ_INPUT);
    const bool flipped = bool(iq & reg::IQ_SWAP) != bool(iq & reg::IQ_NEGATE_Q);
    int n = 0;
    for (int i = 0; i < 3; i++) {
        double off = STATIONS[i].mhz * 1e6 - lo_hz;
        if (std::fabs(off) >= CAPTURE_HALF_BAND_HZ)
            continue;
        double amp = STRONGEST_AMPLITUDE * std::pow(10.0, (STATIONS[i].level_db - STATIONS[0].level_db) / 20.0);
        double sign = flipped ? -1.0 : 1.0;
        out[n++] = {i, flipped, std::polar(1.0, sign * off * 2.0 * M_PI / 54000000.0), amp,
                    std::polar(1.0, cap.carrier_rad[i])};
    }
    return n;
}

// a × b, or a × conj(b), written out: the library's product checks for infinities on
// every call.
std::complex<double> turned(std::complex<double> a, std::complex<double> b, bool conj_b)
{
    const double bi = conj_b ? -b.imag() : b.imag();
    return {a.real() * b.real() - a.imag() * bi, a.real() * bi + a.imag() * b.real()};
}

// The demodulator has a picture only while it is tuned near a station.
bool tuned_station_in_range()
{
    double f = demod_mhz();
    return std::fabs(f - STATIONS[nearest_station(f)].mhz) < IN_RANGE_MHZ;
}

// The scope samples of a tuned station: the picture's bars as a PAL composite line, 8-bit
// codes at 27 MHz, 1728 to a line, with the field-sync pulses, the colour burst and the
// bars' chroma, so that waveform, vectorscope and vertical-sync views show real shapes.
constexpr int SCOPE_LINE = 1728;
constexpr int SCOPE_HALF_LINE = SCOPE_LINE / 2;
constexpr int SCOPE_LATE_MARK = 204;
constexpr int SCOPE_SYNC = 45, SCOPE_BLANK = 82, SCOPE_WHITE_SPAN = 86; // 86 codes = 700 mV
constexpr int SCOPE_NOISE_LOW = 60, SCOPE_NOISE_SPAN = 45;            // off the air: noise only
constexpr int LINE_SYNC_END = 127, EQUALISING_END = 63, BROAD_END = 737; // 4.7, 2.35, 27.3 us
constexpr int BURST_FROM = 168, BURST_TO = 208;
constexpr int ACTIVE_FROM = 284, ACTIVE_TO = 1680;
constexpr double BURST_CODES = 150.0 / 700.0 * SCOPE_WHITE_SPAN;
constexpr double SUB_RAD = 1.0317499328754045; // 4.43361875 MHz at 27 MHz
const double SUB_COS = std::cos(SUB_RAD), SUB_SIN = std::sin(SUB_RAD);

struct BarSignal {
    double luma, u, v; // codes above blanking; U and V amplitudes in codes
};

// The bars of write_picture as Y, U = 0.493 (B - Y), V = 0.877 (R - Y), from their full-range bytes.
const std::array<BarSignal, 8> BAR_SIGNALS = [] {
    std::array<BarSignal, 8> out{};
    for (size_t i = 0; i < out.size(); i++) {
        const Bar& b = BARS[i];
        out[i] = {b.y * double(SCOPE_WHITE_SPAN) / 255.0, 0.493 * (b.cb - 128) / 143.8 * SCOPE_WHITE_SPAN,
                  0.877 * (b.cr - 128) / 181.8 * SCOPE_WHITE_SPAN};
    }
    return out;
}();

// What begins each half of a line: 'n' line sync, 'e' equalising pulse, 'b' broad pulse, '-' nothing.
std::pair<char, char> half_line_pulses(int line)
{
    switch (line) {
    case 1: case 2: case 314: case 315: return {'b', 'b'};
    case 3: return {'b', 'e'};
    case 313: return {'e', 'b'};
    case 4: case 5: case 311: case 312: case 316: case 317: case 624: case 625: return {'e', 'e'};
    case 318: return {'e', '-'};
    case 623: return {'n', 'e'};
    default: return {'n', '-'};
    }
}

bool pulse_low(char pulse, int at)
{
    return (pulse == 'n' && at < LINE_SYNC_END) || (pulse == 'e' && at < EQUALISING_END) ||
           (pulse == 'b' && at < BROAD_END);
}

// The level at position pos (0 = start of the line's sync) of line 1..625, with the
// subcarrier's phase (re, im): chroma = Re((U + i s V) e^(i phi)), s the PAL switch.
double composite(int line, int pos, double re, double im)
{
    const auto [first, second] = half_line_pulses(line);
    const bool second_half = pos >= SCOPE_HALF_LINE;
    if (pulse_low(second_half ? second : first, second_half ? pos - SCOPE_HALF_LINE : pos))
        return SCOPE_SYNC;
    if (first != 'n')
        return SCOPE_BLANK;
    const double s = line % 2 ? 1.0 : -1.0;
    const bool burst_line = (line >= 7 && line <= 310) || (line >= 320 && line <= 622);
    if (burst_line && pos >= BURST_FROM && pos < BURST_TO) // -U, +-45 degrees by the switch
        return SCOPE_BLANK + BURST_CODES * M_SQRT1_2 * (-re - s * im);
    const bool active_line = (line >= 23 && line <= 310) || (line >= 336 && line <= 623);
    if (!active_line || pos < ACTIVE_FROM || pos >= ACTIVE_TO || (line == 623 && second_half))
        return SCOPE_BLANK;
    const BarSignal& b = BAR_SIGNALS[size_t((pos - ACTIVE_FROM) * 8 / (ACTIVE_TO - ACTIVE_FROM))];
    return SCOPE_BLANK + b.luma + b.u * re - s * b.v * im;
}

} // namespace

void board_sim_setup(const char* dir)
{
    std::string d = dir;
    mkdir(dir, 0755); // before the attribute directory is watched
    iio_use_fake_dir(d);
    write_initial_file(d, "out_altvoltage0_RX_LO_frequency", "1252000000\n");
    write_initial_file(d, "in_voltage0_hardwaregain", "42.000000 dB\n");
    write_initial_file(d, "in_voltage0_gain_control_mode", "slow_attack\n");
    write_initial_file(d, "in_voltage0_rssi", "88.25 dB\n");
    write_initial_file(d, "in_temp0_input", "39000\n");
    reg_write(reg::ID, reg::BANK_ID_ORB1);
    reg_write(reg::BUILD_TIME, 0x26102318);
    reg_write(reg::REVISION, 0xA955938F);
    reg_write(reg::STATUS_RATE, 312);
    // Before its first picture the FPGA names no frame buffer; a reader that took buffer 0
    // then would copy memory nothing has written.
    reg_write(reg::PICTURE, 3u << reg::PICTURE_BUF_SHIFT);
    sim = SimState{};
    cap = CaptureState{};
    search_deadline_ms.store(-1);
}

void board_sim_search_started() { search_deadline_ms.store(-1); }

void board_sim_tick(int64_t now)
{
    if (!fake_board() || (sim.ticked && now < sim.next_tick_ms))
        return;
    uint32_t lines = reg_read(reg::STATUS_RATE) & STATUS_LINES_MASK;
    if (lines < 16)
        lines = 16;
    // The FPGA publishes on its own line clock: a late pass does not delay the next block,
    // unless the loop fell so far behind that catching up would only burst.
    int64_t period_ms = int64_t(lines) * 64 / 1000;
    if (!sim.ticked || now - sim.next_tick_ms > 4 * period_ms)
        sim.next_tick_ms = now + period_ms;
    else
        sim.next_tick_ms += period_ms;
    sim.ticked = true;

    double f = demod_mhz();
    const Station& st = STATIONS[nearest_station(f)];
    double off = f - st.mhz;
    double d = std::fabs(off);
    bool in_range = d < IN_RANGE_MHZ;
    double u = in_range ? st.level_db - 2.5 * d : 3.0;
    double p = in_range ? u / 20.0 : 0.15;

    reg_write(reg::ST_LOCK, in_range ? 0xD6C00000u : 0x16C00000u);

    // Same error in both halves: the AFC estimate hi + 2 (hi - lo) / 3 then reads it directly.
    double err_units = std::trunc(off * 1e6 / VIDEO_FREQ_UNIT_HZ);
    auto err = uint32_t(uint16_t(int16_t(std::clamp(err_units, -32768.0, 32767.0))));
    reg_write(reg::ST_VIDEO_LEVELS, err << 16 | err);

    if (in_range) {
        reg_write(reg::ST_TIMING, 0x33070000);
        int cn_db = std::clamp(int(u) - 10, 0, 63);
        reg_write(reg::ST_CN, reg::ST_CN_VALID | uint32_t(cn_db) << 24);
        reg_write(reg::ST_EVENTS, u > 25 ? 0 : uint32_t(25 - u) * 0x30000);
    } else {
        reg_write(reg::ST_CN, reg::ST_CN_VALID | reg::ST_CN_LOW);
        reg_write(reg::ST_TIMING, 0);
        reg_write(reg::ST_EVENTS, 0x3840000);
    }

    if (p != sim.noise_p) {
        sim.noise_p = p;
        sim.noise16 = uint32_t(700.0 / std::pow(10.0, p) * 1.6 * 16.0);
    }
    const uint32_t noise16 = sim.noise16;
    reg_write(reg::ST_VIDEO_SN, noise16 << 16 | 300);

    uint32_t s = reg_read(reg::ST_SEARCH);
    if (s & reg::ST_SEARCH_BUSY) {
        int64_t deadline = search_deadline_ms.load();
        if (deadline < 0) {
            search_deadline_ms.store(now + SEARCH_MS);
        } else if (now >= deadline) {
            double n = st.mhz - f;
            if (std::fabs(n) < SEARCH_RANGE_MHZ) {
                auto sync_pos = uint32_t(std::lround((n - 0.9) * 40.0));
                auto black_pos = uint32_t(std::lround((n - 0.1) * 40.0));
                s = 0x63000000u | ((sync_pos << 10) & 0xFFC00u) | (black_pos & 0x3FFu);
            } else {
                s = 0;
            }
        }
    }
    s &= ~(reg::ST_SEARCH_HLOCK | reg::ST_SEARCH_VLOCK);
    if (in_range && d < LOCK_MHZ)
        s |= reg::ST_SEARCH_HLOCK | reg::ST_SEARCH_VLOCK;
    reg_write(reg::ST_SEARCH, s);

    bool nicam = in_range && u > 15;
    unsigned default_noise;
    if (!in_range) {
        reg_write(reg::ST_NICAM, 0x21900001);
        reg_write(reg::ST_FM_CARRIERS, 0);
        default_noise = 2450;
    } else if (!nicam) {
        reg_write(reg::ST_NICAM, 0x21900001);
        reg_write(reg::ST_FM_CARRIERS, 0x13881388);
        default_noise = 400;
    } else {
        bool fm_chosen = (reg_read(reg::SOUND_SOURCE) & reg::SOUND_SOURCE_MASK) == 1;
        reg_write(reg::ST_NICAM, 0xA1900000u | (fm_chosen ? 1u : 0u));
        reg_write(reg::ST_NICAM_NAME1, name_word(st.name));
        reg_write(reg::ST_NICAM_NAME2, name_word(st.name + 4));
        sim.nicam_frames += uint32_t(period_ms);
        if (u != sim.ber_u) {
            sim.ber_u = u;
            sim.ber = std::pow(10.0, -(u - 8.0) / 4.0);
        }
        const double ber = sim.ber;
        sim.nicam_errors += uint32_t(ber * 64 * 7 * double(lines) * 64 / 1000 + sim.rng.below(2));
        sim.third_counter += sim.rng.below(2);
        reg_write(reg::ST_FM_CARRIERS, 0x13881388);
        default_noise = 400;
    }

    unsigned noise_l = default_noise, noise_r = default_noise;
    if (const char* nz = getenv("NEP_NZ"))
        sscanf(nz, "%u,%u", &noise_l, &noise_r);
    reg_write(reg::ST_NOISE_L, noise_l & 0xFFFF);
    reg_write(reg::ST_NOISE_R, noise_r & 0xFFFF);

    double t = double(now) / 1000.0;
    if (in_range) {
        double level_l = 0.5 + 0.45 * std::sin(2.1 * t) * std::sin(7.7 * t);
        double level_r = 0.5 + 0.45 * std::sin(1 + 2.3 * t) * std::sin(6.1 * t);
        auto li = uint32_t(level_l * 32767 * level_l);
        auto ri = uint32_t(level_r * 32767 * level_r);
        reg_write(reg::ST_METER_NICAM, nicam ? (li << 16 | ri) : 0);
        // Left in the upper half, as the status message reads every meter.
        reg_write(reg::ST_METER_FM, (li / 2) << 16 | (ri / 2));
    } else {
        reg_write(reg::ST_METER_NICAM, 0);
        reg_write(reg::ST_METER_FM, 0x003C003C);
    }

    reg_write(reg::ST_NICAM_FRAMES, sim.nicam_frames);
    reg_write(reg::ST_NICAM_ERRORS, sim.nicam_errors);
    reg_write(reg::ST_NICAM_THIRD, sim.third_counter);
    reg_write(reg::STATUS_COUNT, ++sim.status_counter);

    uint32_t picproc = reg_read(reg::PICPROC);
    // At 25 pictures a second the FPGA writes a new picture every second 50 Hz step.
    bool picture_due = (picproc & reg::PICPROC_CAPTURE) &&
                       (!(picproc & reg::PICPROC_FPS25) || sim.picture_steps++ % 2 == 0);
    // Steps that catch up a late loop come in a burst; the FPGA never writes pictures
    // faster than its rate, so such a burst would lap the buffer a reader still copies.
    const int64_t picture_period_ms = (picproc & reg::PICPROC_FPS25) ? 2 * period_ms : period_ms;
    if (picture_due && now - sim.picture_ms < picture_period_ms * 3 / 4)
        picture_due = false;
    if (picture_due) {
        sim.picture_ms = now;
        sim.frame_index = (sim.frame_index + 1) % 3;
        bool full = (picproc & reg::PICPROC_LAYOUT_D1) == reg::PICPROC_LAYOUT_D1;
        write_picture(sim.frame_index, in_range, full);
        sim.scroll++;
        reg_write(reg::PICTURE, 0x80000000u | (in_range ? reg::PICTURE_BURST : 0) |
                                    uint32_t(sim.frame_index) << reg::PICTURE_BUF_SHIFT |
                                    (sim.scroll & reg::PICTURE_SEQ_MASK));
    }

    // The file changes with the station only: rewriting it every step would cost a file
    // truncation, and on many file systems a flush, 50 times a second.
    const double rssi_db = in_range ? 110.0 - st.level_db : 120.0;
    if (rssi_db != sim.rssi_db && iio_write_attr_fmt("in_voltage0_rssi", "%.2f dB\n", rssi_db) == 0)
        sim.rssi_db = rssi_db;
}

std::optional<double> board_sim_cn27_override()
{
    if (!fake_board())
        return std::nullopt;
    const char* v = getenv("NEP_CN27");
    if (!v)
        return std::nullopt;
    return strtod(v, nullptr);
}

// Sample pairs, two signed 16-bit values each, interleaved in samples[2 * i], [2 * i + 1]:
//   mode 0  I, Q of the complex baseband at 54 MS/s (amplitude 900 plus noise)
//   mode 1  demodulated frequency in units of 412 Hz, 0 — at 27 MS/s
//   mode 2  video level, line number 1..625 with bit 15 set on the line's mark — 1728
//           samples per line: the tuned station's bars as composite video, noise off the air
int board_sim_capture(int mode, int16_t* samples, int count)
{
    if (mode < 0 || mode > 2 || !samples)
        return -1;
    if (count <= 0)
        return 0;
    // What the antenna holds around the LO right now: every station inside the capture's
    // band at its own offset and level, so spectrum, level and seek tell the same story.
    Carrier on_air[3];
    const int carriers = mode == 0 ? carriers_in_band(on_air) : 0;
    const bool demodulating = mode == 1 && tuned_station_in_range();
    const bool station_on_air = mode == 2 && tuned_station_in_range();
    // With RorazAdod off the FPGA marks a line 204 samples after its start.
    const int mark_at = mode == 2 && !(reg_read(reg::MS_CONFIG) & reg::MS_ON) ? SCOPE_LATE_MARK : 0;
    const LineTable& line = line_table();
    for (int i = 0; i < count; i++) {
        int16_t a = 0, b = 0;
        if (mode == 0) {
            const int at = cap.iq_sample;
            double re = (cap.rng.unit() - 0.5) * 200.0, im = (cap.rng.unit() - 0.5) * 200.0;
            for (int k = 0; k < carriers; k++) {
                Carrier& c = on_air[k];
                c.phasor = turned(c.phasor, turned(c.step, line.turn[at], c.mirrored), false);
                re += c.phasor.real() * c.amplitude;
                im += c.phasor.imag() * c.amplitude;
            }
            a = clamp16(re);
            b = clamp16(im);
            if (++cap.iq_sample == LINE_SAMPLES_54) {
                cap.iq_sample = 0;
                // Rounding must not let the phasors grow or shrink over a long run.
                for (int k = 0; k < carriers; k++)
                    on_air[k].phasor /= std::abs(on_air[k].phasor);
            }
        } else if (mode == 1) {
            double dev = demodulating ? line.dev_hz[2 * cap.demod_sample] : 0.0;
            a = clamp16((dev + (cap.rng.unit() - 0.5) * 40000.0) / VIDEO_FREQ_UNIT_HZ);
            if (++cap.demod_sample == LINE_SAMPLES_54 / 2)
                cap.demod_sample = 0;
        } else {
            if (++cap.line_sample == SCOPE_LINE) {
                cap.line_sample = 0;
                cap.line = cap.line % 625 + 1;
                // Renormalised once a line: the rotation's rounding would grow the amplitude.
                double m = std::hypot(cap.sub_re, cap.sub_im);
                cap.sub_re /= m;
                cap.sub_im /= m;
            }
            const int pos = cap.line_sample;
            const int level = station_on_air ? int(std::lround(composite(cap.line, pos, cap.sub_re, cap.sub_im)))
                                             : SCOPE_NOISE_LOW + int(cap.rng.below(SCOPE_NOISE_SPAN));
            a = int16_t(level + int(cap.rng.below(3)));
            // Between a line's start and its mark the samples still carry the number before.
            const int tag = pos < mark_at ? (cap.line + 623) % 625 + 1 : cap.line;
            b = int16_t(tag | (pos == mark_at ? 0x8000 : 0));
            const double re = cap.sub_re * SUB_COS - cap.sub_im * SUB_SIN;
            cap.sub_im = cap.sub_re * SUB_SIN + cap.sub_im * SUB_COS;
            cap.sub_re = re;
        }
        samples[2 * i] = a;
        samples[2 * i + 1] = b;
    }
    for (int k = 0; k < carriers; k++)
        cap.carrier_rad[on_air[k].station] = std::arg(on_air[k].phasor);
    return count;
}
