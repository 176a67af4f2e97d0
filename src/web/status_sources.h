// What the status message reads from the other services of the daemon, in one place:
// each getter answers with the owner's figure, or with "not running" while that owner
// is absent from this build.
#pragma once
#include <cstdint>
#include <string>

struct SearchState {
    bool active = false;
    int dir = 0; // already negated for an LNB above the signal
    std::string text;
};

struct StreamFigures {
    int viewers = 0, width = 0, height = 0;
    double fps = 0, enc_ms = 0, kbps = 0;
};

struct PreviewFigures {
    double fps = 0, enc_ms = 0;
};

struct NtpFigures {
    int source = 0;
    long long last = 0;
    int attempts = 0, errors = 0;
};

// Widescreen signalling as decoded from line 23: aspect is the label of the code ("ar",
// "" unless decoded), format "16:9" or "4:3" ("fmt", "16:9" unless decoded).
struct WssFigures {
    bool ok = false;
    std::string g1 = "-", aspect, format = "16:9";
};

// The VBAN sender: destination state (one character per destination,
// "x" on, "-" off), packets built and audio FIFO overflows.
struct VbanFigures {
    char state[7] = "------";
    unsigned packets = 0, dropped = 0;
};

// The DAC noise reduction ("tnr", "dtnr").
struct NoiseReductionFigures {
    int state = 0;
    unsigned ml = 0, mh = 0;
    bool zw = false, sp = false, kl = false, bu = false;
    int level = 0, contrast = 0, p2 = -999, p98 = -999;
};

// The active LNB; present false without one.
struct LnbFigures {
    bool present = false;
    int id = 0;
    std::string name;
    double lo_mhz = 0;
    bool above = false;
};

struct ClientCounts {
    int pages = 0, audio = 0, rtsp_video = 0, rtsp_audio = 0, vban = 0;
};

double src_sdr_mhz();             // current SDR frequency
double src_sdr_to_rf(double mhz); // through the active LNB
double src_ms_quality();          // RorazAdod quality 0..1
double src_afc_khz();
double src_gain_db();             // NaN when unknown
double src_rssi();                // NaN when unknown
double src_spectrum_cn();         // NaN when unknown
double src_am_snr();              // NaN when unknown
int src_heat_state();
// The de-click flag as last written to register 68, and its two levels in percent.
bool src_declick_on();
double src_declick_first();
double src_declick_second();
double src_sound_carrier_mhz(int channel);
int src_am_video_mhz();
void src_squelch_update(bool left_closed, bool right_closed);
SearchState src_search_state();
StreamFigures src_stream_figures();
PreviewFigures src_preview_figures();
NtpFigures src_ntp_figures();
WssFigures src_wss_figures();
VbanFigures src_vban_figures();
NoiseReductionFigures src_noise_reduction_figures();
LnbFigures src_active_lnb();
// Clients reached through interface 0 ("usb") or 1 ("eth"), whose first IPv4 address
// the status step found.
void src_set_iface_addr(int iface, const std::string& ipv4);
ClientCounts src_clients_on(int iface);
// A web page, a REST "status" subscriber or the controller box wants the message.
bool src_any_status_listener();
void src_broadcast_status(const std::string& text);
