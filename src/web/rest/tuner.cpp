// The REST tuner operations: tune to an RF frequency, step, seek and stop, the sync
// restart of MagicSync and the AD936x defaults.
#include <cmath>
#include <string>
#include <string_view>

#include "core/cfg.h"
#include "core/mem.h"
#include "rx/lnb.h"
#include "rx/rx_keys.h"
#include "rx/tune.h"
#include "web/action.h"
#include "web/http.h"
#include "web/rest/routes.h"

namespace {

// Handles the REST requests that move the tuner or reset parts of the receiver. A handler that
// needs a JSON body asks rest_need_object for it and stops on null; a bad value is answered with a
// 400 that names the field. Valid requests go to one action_ function, and only then is the reply
// written, so a section sent back is read after the action.
constexpr size_t LONG_MESSAGE_CHARS = 199;

} // namespace

void rest_post_tune(const RestRequest& r)
{
    const cJSON* b = rest_need_object(r);
    if (!b)
        return;
    const cJSON* rf = cJSON_GetObjectItemCaseSensitive(b, "rfMhz");
    if (!cJSON_IsNumber(rf) || !std::isfinite(rf->valuedouble)) {
        rest_respond_error(r.c, 400, "bad_value", "rfMhz is required", "rfMhz");
        return;
    }
    double v = rf->valuedouble;
    double sdr = rf_to_sdr(v);
    // Written as a negated range, so a NaN from the conversion is refused as well. The limits
    // apply to the SDR frequency, not to the one requested.
    if (!(sdr >= SDR_MIN_MHZ && sdr <= SDR_MAX_MHZ)) {
        std::string msg;
        // The long form only when an LNB really takes part in the conversion.
        if (cfg_num(KEY_LNB) != 0 && lnb_active()) {
            msg = web_format("rfMhz is the real frequency: %.3f MHz with LNB LO %.3f MHz needs the SDR at %.3f MHz, "
                             "outside %d .. %d MHz. To set the SDR itself: PATCH /tuner sdrFrequencyMhz",
                             v, lnb_lo(), sdr, int(SDR_MIN_MHZ), int(SDR_MAX_MHZ));
            // The cut takes the end of the text, so the PATCH hint is lost first.
            if (msg.size() > LONG_MESSAGE_CHARS)
                msg.resize(LONG_MESSAGE_CHARS);
        } else {
            msg = web_format("%.3f MHz is outside %d .. %d MHz", v, int(SDR_MIN_MHZ), int(SDR_MAX_MHZ));
        }
        rest_respond_error(r.c, 400, "out_of_range", msg, "rfMhz");
        return;
    }
    action_tune_rf(std::nullopt, v);
    rest_respond_section(r.c, "tuner");
}

void rest_post_step(const RestRequest& r)
{
    const cJSON* b = rest_need_object(r);
    if (!b)
        return;
    const cJSON* mhz = cJSON_GetObjectItemCaseSensitive(b, "mhz");
    // action_step runs only for a real number; a non-zero result means it refused the step.
    if (!cJSON_IsNumber(mhz) || action_step(mhz->valuedouble) != 0) {
        rest_respond_error(r.c, 400, "out_of_range", "mhz: -100 .. 100", "mhz");
        return;
    }
    rest_respond_section(r.c, "tuner");
}

void rest_post_seek(const RestRequest& r)
{
    const cJSON* b = rest_need_object(r);
    if (!b)
        return;
    const cJSON* mode = cJSON_GetObjectItemCaseSensitive(b, "mode");
    // A missing or non-string mode matches none of the words and ends in the 400 below.
    std::string_view m = cJSON_IsString(mode) ? mode->valuestring : "";
    if (m == "here") {
        action_find();
    } else if (m == "up" || m == "down") {
        action_seek(m == "up");
    } else {
        rest_respond_error(r.c, 400, "bad_value", "mode: here, up or down", "mode");
        return;
    }
    rest_respond_empty(r.c, 202);
}

void rest_delete_seek(const RestRequest& r)
{
    action_stop();
    rest_respond_empty(r.c, 204);
}

void rest_post_ms_restart(const RestRequest& r)
{
    action_ms_restart();
    rest_respond_empty(r.c, 204);
}

void rest_post_ad_defaults(const RestRequest& r)
{
    action_ad_defaults();
    rest_respond_section(r.c, "ad936x");
}
