// What the status message reads from the other services of the daemon, in one place.
#include "web/status_sources.h"

#include <cmath>
#include <cstring>

#include "core/cfg.h"
#include "core/log.h"

namespace {
bool squelch_known = false;
bool squelch_left = false, squelch_right = false;
}

double src_sdr_mhz() { return cfg_num("f"); }
double src_sdr_to_rf(double mhz) { return mhz; }
double src_ms_quality() { return 0; }
double src_afc_khz() { return 0; }
double src_gain_db() { return NAN; }
double src_rssi() { return NAN; }
double src_spectrum_cn() { return NAN; }
double src_am_snr() { return NAN; }
int src_heat_state() { return 0; }

double src_sound_carrier_mhz(int channel)
{
    if (cfg_str("mod") == "am")
        return 5.5;
    return cfg_num(channel == 1 ? "f1" : "f2");
}

void src_squelch_update(bool left_closed, bool right_closed)
{
    if (squelch_known && left_closed == squelch_left && right_closed == squelch_right)
        return;
    bool changed = squelch_known || left_closed || right_closed;
    squelch_known = true;
    squelch_left = left_closed;
    squelch_right = right_closed;
    if (changed)
        log_info("FM-geluid: links %s, rechts %s", left_closed ? "ruis (squelch dicht)" : "open",
                 right_closed ? "ruis (squelch dicht)" : "open");
}

SearchState src_search_state() { return {}; }

StreamFigures src_stream_figures()
{
    StreamFigures f;
    std::string res = cfg_str("stream_res");
    if (res == "cif") {
        f.width = 352;
        f.height = 288;
    } else if (res == "qcif") {
        f.width = 176;
        f.height = 144;
    } else {
        f.width = 720;
        f.height = 576;
    }
    return f;
}

PreviewFigures src_preview_figures() { return {}; }
NtpFigures src_ntp_figures() { return {}; }
ClientCounts src_clients_on(const std::string&) { return {}; }
bool src_any_status_listener() { return false; }
void src_broadcast_status(const std::string&) {}
