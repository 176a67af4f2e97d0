// The noise-reduction level 0..3 of the capture path: fixed by the setting "prev_tnr" or,
// on "auto", following the signal quality with hysteresis.
#include "picture/tnr_level.h"

#include <atomic>
#include <cmath>
#include <string>

#include "core/cfg.h"
#include "picture/convert.h"
#include "picture/noise.h"
#include "picture/picture_keys.h"
#include "rx/tuner.h"

namespace {

constexpr double TNR_UP_DB[3] = {10, 6, 2}; // step up from level L while q < T[L]
constexpr double TNR_HYSTERESIS_DB = 2;

struct Choice {
    bool automatic = false;
    int fixed_level = 0; // without "auto"
};
Choice choice;
int level = 0;
std::atomic<int> published{0};

int choose(double q)
{
    // The DAC's own noise reduction does the work; the capture path stays out of it.
    if (dac_tnr_present())
        return 0;
    if (!choice.automatic)
        return choice.fixed_level;
    if (tuner_searching())
        return 0;
    if (std::isnan(q))
        return level;
    int l = level;
    while (l < 3 && q < TNR_UP_DB[l])
        l++;
    while (l > 0 && q > TNR_UP_DB[l - 1] + TNR_HYSTERESIS_DB)
        l--;
    return l;
}

} // namespace

void tnr_level_apply()
{
    const std::string s = cfg_str(KEY_PREV_TNR);
    choice.automatic = s == "auto";
    choice.fixed_level = s == "licht" ? 1 : s == "middel" ? 2 : s == "sterk" ? 3 : 0;
}

int tnr_level_step(double quality_db)
{
    level = choose(quality_db);
    published.store(level);
    picture_nr_set_level(level);
    return level;
}

int tnr_level() { return published.load(); }

void tnr_level_reset_for_test()
{
    choice = Choice{}; // the default "uit"
    level = 0;
    published.store(0);
}
