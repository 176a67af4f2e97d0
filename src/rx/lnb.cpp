// The meaning of the LNB list: the active LNB, the RF <-> SDR frequency conversions and
// the active-LNB line of the log.
#include "rx/lnb.h"

#include <cmath>
#include <cstdio>

#include "core/cfg.h"
#include "core/log.h"
#include "rx/rx_keys.h"

namespace {

// Looks up the selected LNB in the configured list and derives from it the frequency conversions,
// the polarisation and the log line. Nothing is cached except the last logged text: lookups read
// the settings anew, so a changed list takes effect at the next call. lnb_list_validate builds the
// cleaned list whose whole-number ids the lookup can match.
char last_lnb_line[64] = "";

// Number of a setting as a whole number; NaN and values beyond the LNB ids give 0.
int setting_whole(const char* key)
{
    double v = cfg_num(key);
    // Checked before the cast, since converting a NaN or a too large double to int is undefined.
    if (!std::isfinite(v) || v < -1e6 || v > 1e6)
        return 0;
    return int(std::trunc(v));
}

} // namespace

std::optional<Lnb> lnb_active()
{
    int wanted = setting_whole(KEY_LNB);
    if (wanted <= 0)
        return std::nullopt;
    JsonPtr list = cfg_get_json(KEY_LNBS);
    if (!cJSON_IsArray(list.get()))
        return std::nullopt;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, list.get())
    {
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(e, "id");
        // An exact comparison with a whole number: an entry with id 2.5 is never found. With
        // duplicate ids the first entry wins.
        if (!cJSON_IsNumber(id) || id->valuedouble != double(wanted))
            continue;
        Lnb l;
        l.id = wanted;
        const cJSON* naam = cJSON_GetObjectItemCaseSensitive(e, "naam");
        if (cJSON_IsString(naam))
            l.naam = naam->valuestring;
        const cJSON* lo = cJSON_GetObjectItemCaseSensitive(e, "lo");
        if (cJSON_IsNumber(lo))
            l.lo_mhz = lo->valuedouble;
        l.above = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(e, "boven"));
        return l;
    }
    return std::nullopt;
}

bool lnb_above()
{
    auto l = lnb_active();
    return l && l->above;
}

double lnb_lo()
{
    auto l = lnb_active();
    return l ? l->lo_mhz : 0;
}

double sdr_to_rf(double mhz)
{
    auto l = lnb_active();
    if (!l)
        return mhz;
    // With the oscillator above the signal the band is mirrored: lo 5150 and 1150 MHz give 4000.
    // Below it the two add up: lo 9750 and 1250 give 11000.
    return l->above ? l->lo_mhz - mhz : mhz + l->lo_mhz;
}

double rf_to_sdr(double mhz)
{
    auto l = lnb_active();
    if (!l)
        return mhz;
    // Undoes sdr_to_rf: mirrored, 5150 - 4000 gives 1150 again; otherwise 11000 - 9750 gives 1250.
    return l->above ? l->lo_mhz - mhz : mhz - l->lo_mhz;
}

char lnb_polarisation()
{
    // "pol" is free text; the LNB only knows the two letters of its supply voltage.
    std::string pol = cfg_str(KEY_POL);
    size_t at = pol.find_first_not_of(" \t");
    // Only the first non-blank character counts; anything but H or h, an empty text included,
    // becomes V.
    return at != std::string::npos && (pol[at] == 'H' || pol[at] == 'h') ? 'H' : 'V';
}

std::string lnb_description()
{
    auto l = lnb_active();
    if (!l)
        return "none";
    char pol = lnb_polarisation();
    // The same size as last_lnb_line, so a shortened text still compares equal in lnb_log and is
    // not logged again on every call.
    char line[sizeof last_lnb_line];
    // Bounded: a name that slipped past validation only shortens the line.
    snprintf(line, sizeof line, "%s: %c (%s V), 22 kHz %s", l->naam.c_str(), pol, pol == 'H' ? "18" : "13",
             cfg_bool(KEY_TONE) ? "on" : "off");
    return line;
}

void lnb_log()
{
    std::string d = lnb_description();
    if (d == last_lnb_line)
        return;
    snprintf(last_lnb_line, sizeof last_lnb_line, "%s", d.c_str());
    log_info("LNB %s (nog geen ESP32)", last_lnb_line);
}

void lnb_reset_for_test() { last_lnb_line[0] = '\0'; }

// Null only when the value is no array. Bad entries are dropped silently, so the result may be
// empty.
JsonPtr lnb_list_validate(const cJSON* value)
{
    if (!cJSON_IsArray(value))
        return nullptr;
    JsonPtr out(cJSON_CreateArray());
    int taken = 0;
    const cJSON* el;
    cJSON_ArrayForEach(el, value)
    {
        // Counts accepted entries, so dropped ones do not use up the 16 places.
        if (taken >= 16)
            break;
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(el, "id");
        const cJSON* lo = cJSON_GetObjectItemCaseSensitive(el, "lo");
        const cJSON* boven = cJSON_GetObjectItemCaseSensitive(el, "boven");
        // Written as a negated range so that NaN is refused too.
        if (!cJSON_IsNumber(id) || !(id->valuedouble >= 1 && id->valuedouble <= 999))
            continue;
        if (!cJSON_IsNumber(lo) || !(lo->valuedouble >= 100 && lo->valuedouble <= 100000))
            continue;
        if (!cJSON_IsBool(boven))
            continue;
        cJSON* e = cJSON_CreateObject();
        // Cut to a whole number (3.7 becomes 3), as lnb_active needs for its exact match.
        cJSON_AddNumberToObject(e, "id", std::trunc(id->valuedouble));
        cJSON_AddStringToObject(e, "naam",
                                cfg_clean_name(cJSON_GetObjectItemCaseSensitive(el, "naam"), 15).c_str());
        // Rounded to whole kHz: 9750.12345 becomes 9750.123.
        cJSON_AddNumberToObject(e, "lo", std::round(lo->valuedouble * 1000) / 1000);
        cJSON_AddBoolToObject(e, "boven", cJSON_IsTrue(boven));
        // The array owns the entry from here and frees it with the list.
        cJSON_AddItemToArray(out.get(), e);
        taken++;
    }
    return out;
}
