// The receive filter path: the AD936x FIR and analogue bandwidth, then register 68.
#include "rx/filter.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/cfg.h"
#include "core/log.h"
#include "core/notice.h"
#include "hw/iio.h"
#include "rx/rx_keys.h"
#include "rx/tune.h"
#include "rx/tuner.h"
#include "rx/video.h"

namespace {

// Turns the filter settings into a FIR choice and an analogue bandwidth, writes what differs from
// the remembered state, and ends with the video configuration. The FIR goes first, because loading
// one invalidates the remembered bandwidth.
constexpr int WIDE_FILTER_MIN_BW = 45;

void fir_disable()
{
    iio_write_attr("in_voltage_filter_fir_en", "0");
    ad_fir_set_loaded("uit");
}

void ad_fir_take(const char* name)
{
    ad_fir_select(name);
    gain_apply();
    ms_holdoff_start();
    ad_fir_set_loaded(name);
    // No bandwidth equals 0, so filter_apply writes it again after a FIR load.
    ad_set_rf_bandwidth_mhz(0);
}

} // namespace

int ana_bw_mhz()
{
    // Text that is no number gives 0 and so ends at 30, as does "60".
    int v = atoi(cfg_str(KEY_ANA_BW).c_str());
    return v >= 20 && v <= 56 ? v : 30;
}

void filter_apply(bool by_hand)
{
    // Done before KEY_AUTO is read below, so the filter chosen by hand already counts in this
    // call.
    if (by_hand) {
        seek_filter_clear();
        if (cfg_bool(KEY_AUTO)) {
            cfg_set_bool(KEY_AUTO, false);
            display_flags_write_now();
            notice(false, "Viziziruv off (filter chosen manually)");
        }
    }

    bool fir_off = cfg_bool(KEY_AD_FIR_OFF);
    const std::string& loaded = ad_fir_loaded();
    int bw;
    if (tune_am_active()) {
        if (!fir_off && loaded != "18")
            ad_fir_take("18");
        else if (fir_off && loaded != "uit")
            fir_disable();
        bw = ana_bw_mhz();
    } else {
        bool automatic = cfg_bool(KEY_AUTO);
        const FilterRow& row = filter_row(cfg_str(KEY_FILTER));
        std::string fir = automatic || !cfg_bool(KEY_AD_FOLLOW) ? "27" : row.ad_fir;
        bw = automatic || !cfg_bool(KEY_ANA_FOLLOW) ? ana_bw_mhz() : row.rf_bw_mhz;
        // Comes last to overrule the choices above: the wide filter runs without a FIR and with at
        // least 45 MHz, so 30 becomes 45 while 56 stays.
        if (row.code == WIDE_FILTER_CODE && !automatic) {
            fir = "uit";
            bw = std::max(bw, WIDE_FILTER_MIN_BW);
        }
        if (!fir_off && fir != ad_fir_loaded()) {
            if (fir == "uit") {
                fir_disable();
            } else {
                ad_fir_take(fir.c_str());
                log_info("AD936x-FIR %s MHz geladen", fir.c_str());
            }
        } else if (fir_off && ad_fir_loaded() != "uit") {
            fir_disable();
        }
    }
    if (double(bw) != ad_rf_bandwidth_mhz()) {
        iio_write_attr_fmt("in_voltage_rf_bandwidth", "%d", bw * 1000000);
        ad_set_rf_bandwidth_mhz(bw);
    }
    // Written on every call, even when FIR and bandwidth were already right.
    video_config_write_now();
}
