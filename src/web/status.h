// The status message "m": the receiver's telemetry, read from the FPGA's status block
// whenever it is refreshed, with derived and smoothed values, sent to every web page.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

// Every value one status message carries, filled once per message and kept as the
// snapshot the REST object is built from. The groups follow the message's objects; the
// field table in status.cpp says for each member its wire key, REST name, unit and format.
// A double shown with "or null" in the table is written as null when it is not finite.
struct StatusSnapshot {
    // Tuning, sync and timing (register 272: horizontal state, video present, field 2,
    // window, vertical state and quality).
    uint32_t block_count = 0; // register 20 of this block
    double sdr_mhz = 0, rf_mhz = 0;
    bool locked = false, synced = false;
    unsigned horizontal_state = 0, timing_window = 0;
    bool video_present = false;
    unsigned vertical_state = 0, vertical_quality = 0;
    double quality_smoothed_pct = 0, quality_pct = 0;
    const char* lock_class = "LOST";
    unsigned field_number = 1;
    double line_hz = 0, colour_phase = 0, black_khz = 0, afc_khz = 0;
    double video_snr_db = 0;
    unsigned clk_count = 0, spk_count = 0; // the two event counters of register 288
    double cnr_db = 0;
    const char* filter_name = "uit";
    double gain_db = 0, rssi_dbuv = 0;
    int analog_bandwidth_mhz = 0;
    double zynq_c = 0, ad936x_c = 0;
    int heat_state = 0;

    // NICAM ("nc").
    bool nicam_locked = false;
    int nicam_mode = 0;
    bool nicam_mirrored = false;
    std::string nicam_name;
    int nicam_agc = 0;
    std::string nicam_control_bits = "00000";
    double nicam_ber = 0, nicam_errors_per_s = 0;

    // Sound levels ("lv"), source, meters ("vu") and mute.
    double nicam_level_db = 0;
    double fm_left_level_db = 0, fm_right_level_db = 0;
    double fm_left_snr_db = 0, fm_right_snr_db = 0;
    const char* audio_source = "NICAM";
    double meter_nicam_left_db = 0, meter_nicam_right_db = 0, meter_fm_left_db = 0, meter_fm_right_db = 0,
           meter_out_left_db = 0, meter_out_right_db = 0;
    bool muted_left = false, muted_right = false;

    // Preview and colour PLL ("prev").
    double preview_fps = 0, preview_encode_ms = 0;
    bool preview_colour = false, preview_burst = false;
    double colour_pll_hz = 0, colour_pll_deg = 0, colour_pll_burst_pct = 0;

    // Seek ("zoek"): the direction already negated for an LNB above the signal.
    bool search_active = false;
    int search_direction = 0;
    std::string search_text;

    // Widescreen signalling: the label of the accepted code and the picture's shape.
    bool wss_present = false;
    std::string wss_group1 = "-", wss_aspect, wss_format = "16:9";

    // VBAN: one character per destination ("x" on, "-" off), packets, FIFO overflows.
    std::string vban_state = "------";
    unsigned vban_packets = 0, vban_dropped = 0;

    // The RTSP stream.
    int stream_viewers = 0, stream_width_px = 0, stream_height_px = 0;
    double stream_fps = 0, stream_encode_ms = 0, stream_kbps = 0;

    // AM demodulation.
    bool am_on = false, am_locked = false;
    double am_carrier_hz = 0;
    unsigned am_sync_tip = 0;
    double am_tip_pct = 0, am_black_pct = 0, am_white_pct = 0;
    int am_video_bandwidth_mhz = 0;

    // The host: CPU loads (core 0, core 1, the process; nothing until all three are
    // known), the network list (already JSON), the wall clock (nothing before 2023).
    std::optional<std::array<double, 3>> cpu_load_pct;
    std::string network_json = "[]";
    std::optional<int64_t> wall_clock_s;
    int ntp_source = 0;
    int64_t ntp_last_sync_s = 0; // time() of the last accepted answer
    int ntp_attempts = 0, ntp_errors = 0;

    // Noise reduction ("tnr", "dtnr") and de-click ("dc").
    int noise_reduction_state = 0;
    unsigned dtnr_ml = 0, dtnr_mh = 0; // register 136 bits 23-16 and 31-24
    bool dtnr_black_white = false;
    int dtnr_level = 0, dtnr_contrast_pct = 0;
    bool dtnr_sp = false, dtnr_colour = false;
    int dtnr_p2 = -999, dtnr_p98 = -999; // -999 = not measured
    bool dtnr_unusable = false;
    bool declick_on = false;
    double declick_first_pct = 0, declick_second_pct = 0;

    // The two expanded OSD lines; "osdt" is added only when it fits.
    std::string osd_lines[2];
};

// Once per main-loop pass; true when it built a new message.
bool status_step(int64_t now);

// The last status message text, nothing before the first build.
std::optional<std::string> status_last();

// The REST status object from the snapshot of the last status message,
// nullptr before the first message.
JsonPtr status_rest_object();
// The snapshot of the last status message itself (history, metrics); nullptr before the
// first message. Valid until the next status_step.
const StatusSnapshot* status_snapshot();

// The once-a-second reads (temperatures, /proc CPU counters, network interfaces) that
// the status step makes itself; exposed for the benchmark.
void status_read_system(int64_t now);

// Smoothed video S/N (dB) and line frequency (Hz), NaN when older than 3000 ms.
double status_video_snr(int64_t now);
double status_line_hz(int64_t now);

// Lookup table of the FM sound S/N from a noise count.
double status_fm_snr(unsigned noise);

// The NICAM station name from registers 328 and 332, printable and JSON-safe.
std::string status_nicam_name(uint32_t r328, uint32_t r332);

// First IPv4 address seen on a "usb" or "eth" interface ("" none); used to count
// clients per interface.
std::string status_iface_addr(const char* kind);

// Resets all module state; for tests.
void status_reset_for_test();
