// The status message "m": the receiver's telemetry, read from the FPGA's status block
// whenever it is refreshed, with derived and smoothed values, sent to every web page.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

// Every value one status message carries, in the groups of the message. A number that
// is not finite is written as null where the format allows null (the "…OrNull" members
// below); text members are inserted as they are (already JSON-safe) unless noted.
struct StatusSnapshot {
    struct Top {
        uint32_t seq = 0;
        double f = 0, frf = 0;
        bool lock = false, sync = false;
        unsigned hst = 0, win = 0;
        bool v = false;
        unsigned vst = 0, vq = 0;
        double msq = 0, msc = 0;
        const char* msl = "LOST";
        unsigned veld = 1;
        double line_hz = 0, fase = 0, zwart = 0, afc = 0;
        double sn = 0; // OrNull, "%.1f"
        unsigned clk = 0, spk = 0;
        double cnr = 0;  // OrNull, "%.0f"
        const char* filt = "uit";
        double gain = 0; // OrNull, "%.0f"
        double rssi = 0; // OrNull, "%.2f"
        int ana = 0;
        int heet = 0;
    } top;
    struct Temperatures {
        double zynq = 0, ad = 0; // OrNull, "%.1f"
    } temp;
    struct Nicam {
        bool lock = false;
        int mode = 0;
        bool mir = false;
        std::string naam;
        int agc = 0;
        char cb[6] = "00000";
        double ber = 0, err = 0;
    } nc;
    struct Levels {
        double nc = 0;
        double l = 0, r = 0;     // OrNull, "%.1f"
        double snl = 0, snr = 0; // OrNull, "%.0f"
    } lv;
    const char* src = "NICAM";
    struct Meters {
        double nl = 0, nr = 0, fl = 0, fr = 0, ol = 0, out_r = 0;
    } vu;
    struct Mute {
        bool l = false, r = false;
    } mute;
    struct Preview {
        double fps = 0, enc = 0;
        bool kleur = false, burst = false;
        double pll_hz = 0, pll_deg = 0, pll_burst = 0;
    } prev;
    struct Seek {
        bool act = false;
        int dir = 0;
        std::string txt; // written as a JSON string
    } zoek;
    struct Wss {
        bool ok = false;
        std::string g1, ar, fmt;
    } wss;
    struct Vban {
        char st[7] = "------";
        unsigned pkts = 0, drop = 0;
    } vban;
    struct Stream {
        int n = 0, w = 0, h = 0;
        double fps = 0, enc = 0, kbps = 0;
    } stream;
    struct Am {
        bool on = false, lock = false;
        double hz = 0;
        unsigned tip = 0;
        double tp = 0, zw = 0, wit = 0; // OrNull, "%.1f"
        int vbw = 0;
    } am;
    struct Cpu {
        bool known = false; // null until all three loads are known
        double core0 = 0, core1 = 0, process = 0;
    } cpu;
    std::string net = "[]"; // the network list, already JSON
    struct Clock {
        bool known = false; // null while the clock reads before 2023
        int64_t seconds = 0;
    } tijd;
    struct Ntp {
        int bron = 0;
        long long laatst = 0;
        int pog = 0, fout = 0;
    } ntp;
    int tnr = 0;
    struct Dtnr {
        unsigned ml = 0, mh = 0;
        bool zw = false;
        int lv = 0, ct = 0;
        bool sp = false, kl = false;
        int p2 = -999, p98 = -999;
        bool bu = false;
    } dtnr;
    struct Declick {
        bool on = false;
        double t = 0, d = 0;
    } dc;
    // The two expanded OSD lines; "osdt" is added only when it fits.
    struct Osd {
        std::string line[2];
    } osd;
};

// Once per main-loop pass; true when it built a new message.
bool status_step(int64_t now);

// The last status message text, nothing before the first build.
std::optional<std::string> status_last();

// The REST status object from the snapshot of the last status message,
// nullptr before the first message.
JsonPtr status_rest_object();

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
