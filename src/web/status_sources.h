// What the status message reads from the other services of the daemon, in one place:
// the figures they own go straight into the snapshot; the few values the status step
// computes with, and its hand-overs to the services, are single functions.
#pragma once
#include <cstdint>
#include <string>

#include "web/status.h"

// The snapshot's figures owned by other services: tuning, gain and level, heat, search,
// preview, stream, VBAN, widescreen signalling, NTP, noise reduction and de-click.
void src_fill_snapshot(StatusSnapshot& s);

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

double src_ms_quality();          // RorazAdod quality 0..1
double src_afc_khz();
double src_spectrum_cn();         // NaN when unknown
double src_am_snr();              // NaN when unknown
double src_sound_carrier_mhz(int channel);
void src_squelch_update(bool left_closed, bool right_closed);
// For the REST object, read when it is built.
LnbFigures src_active_lnb();
// Clients reached through interface 0 ("usb") or 1 ("eth"), whose first IPv4 address
// the status step found.
void src_set_iface_addr(int iface, const std::string& ipv4);
ClientCounts src_clients_on(int iface);
// A web page, a REST "status" subscriber or the controller box wants the message.
bool src_any_status_listener();
void src_broadcast_status(const std::string& text);
