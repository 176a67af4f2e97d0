// The settings sections of the REST API: the long names of the settings, the sections
// built from them, their patches, the "settings" channel's changes and memory objects.
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/cfg.h"
#include "core/mem.h"
#include "web/rest.h"
#include "web/rest/routes.h"
#include "web/ws.h"

const char* const REST_SECTIONS[REST_SECTION_COUNT] = {
    "tuner",  "lnb",    "video", "preview",           "magicsync", "audio", "ad936x", "spectrum/settings",
    "vban",   "stream", "system/settings", "firmware/settings",
};

namespace {

// The long names of the settings, section by section in the order each section shows them.
struct LongName {
    const char* section;
    const char* name;
    const char* key;
};
constexpr LongName LONG_NAMES[] = {
    {"tuner", "sdrFrequencyMhz", "f"},
    {"tuner", "fineKhz", "fijn"},
    {"tuner", "rfInput", "rf_in"},
    {"tuner", "filterMhz", "filter"},
    {"tuner", "automagic", "auto"},
    {"tuner", "seekFilter", "vang"},
    {"tuner", "autoFind", "find_auto"},
    {"tuner", "seekFilterMhz", "vang_bw"},
    {"tuner", "gainMode", "agc"},
    {"tuner", "gainDb", "gain"},
    {"tuner", "afc", "afc"},
    {"lnb", "activeLnbId", "lnb"},
    {"lnb", "polarization", "pol"},
    {"lnb", "tone22kHz", "tone"},
    {"lnb", "lnbs", "lnbs"},
    {"video", "modulation", "mod"},
    {"video", "videoBandwidthMhz", "vbw"},
    {"video", "clamping", "clamp"},
    {"video", "scopeSource", "wfm_src"},
    {"video", "invert", "inv"},
    {"video", "deemphasisOff", "deemph_off"},
    {"video", "aspect", "aspect"},
    {"video", "dacFilter", "dac_filt"},
    {"video", "dacClockInvert", "dac_cinv"},
    {"video", "testSignal", "colorbar"},
    {"video", "testSignalFull", "cb_ramp"},
    {"video", "noiseFilter", "dac_tnr"},
    {"video", "noiseFilterSplit", "dac_tnr_split"},
    {"video", "noiseFilterLevel", "dac_tnr_lvl"},
    {"video", "noiseFilterContrast", "dac_tnr_contrast"},
    {"preview", "enabled", "prev"},
    {"preview", "format", "prev_fmt"},
    {"preview", "combFilter", "prev_comb"},
    {"preview", "rawComposite", "prev_raw"},
    {"preview", "framesPerSecond", "prev_fps"},
    {"preview", "jpegQuality", "prev_q"},
    {"preview", "saturationPercent", "prev_sat"},
    {"preview", "hueDegrees", "prev_hue"},
    {"preview", "noiseFilter", "prev_tnr"},
    {"preview", "chromaLineFilter", "prev_cfilt"},
    {"preview", "combFilter3d", "prev_3d"},
    {"preview", "motionThreshold3d", "prev_3d_t"},
    {"preview", "sharpness", "prev_sharp"},
    {"magicsync", "enabled", "ms"},
    {"magicsync", "osd", "ms_osd"},
    {"magicsync", "osdAuto", "osd_auto"},
    {"magicsync", "osdLine1", "osd_u1"},
    {"magicsync", "osdLine1Text", "osd_u1_txt"},
    {"magicsync", "osdLine2", "osd_u2"},
    {"magicsync", "osdLine2Text", "osd_u2_txt"},
    {"magicsync", "noBurst", "ms_noburst"},
    {"magicsync", "syncDepth", "ms_sync"},
    {"magicsync", "fixedGain", "ms_gainfix"},
    {"magicsync", "gain", "ms_gain"},
    {"magicsync", "testPictureOff", "ms_cont_off"},
    {"magicsync", "testVMaskOff", "ms_mask_off"},
    {"audio", "source", "snd"},
    {"audio", "nicam585", "nc585"},
    {"audio", "fmLeftMhz", "f1"},
    {"audio", "fmRightMhz", "f2"},
    {"audio", "fmDeviationKhz", "fm_dev"},
    {"audio", "fmDeemphasisUs", "fm_tau"},
    {"audio", "nicamVolumeDb", "vol_nc"},
    {"audio", "fmVolumeDb", "vol_fm"},
    {"audio", "nicamMirror", "nc_mirror"},
    {"audio", "nicamTest", "nc_test"},
    {"audio", "fallbackHoldMs", "back_hold"},
    {"audio", "fallbackBitErrors", "back_err"},
    {"audio", "squelch", "sql"},
    {"audio", "squelchSnrDb", "sql_sn"},
    {"ad936x", "fpgaFirOff", "fpga_fir_off"},
    {"ad936x", "ad936xFirOff", "ad_fir_off"},
    {"ad936x", "ad936xFirFollows", "ad_follow"},
    {"ad936x", "analogFollows", "ana_follow"},
    {"ad936x", "analogBandwidthMhz", "ana_bw"},
    {"ad936x", "iShift", "rx_ish"},
    {"ad936x", "qShift", "rx_qsh"},
    {"ad936x", "swapIq", "rx_swap"},
    {"ad936x", "negateQ", "rx_negq"},
    {"spectrum/settings", "enabled", "spec"},
    {"spectrum/settings", "source", "spec_src"},
    {"vban", "port", "vban_port"},
    {"vban", "destinations", "vban_dst"},
    {"stream", "enabled", "rtsp"},
    {"stream", "audioFormat", "rtsp_audio"},
    {"stream", "resolution", "stream_res"},
    {"stream", "quality", "stream_q"},
    {"stream", "format", "stream_fmt"},
    {"stream", "source", "stream_src"},
    {"system/settings", "updateRate", "rate"},
    {"firmware/settings", "serverUrl", "fw_url"},
};

// Array settings whose elements get long member names too: (stored, long) pairs.
struct MemberPair {
    const char* stored;
    const char* shown;
};
constexpr MemberPair LNB_MEMBERS[] = {{"id", "id"}, {"naam", "name"}, {"lo", "loMhz"}, {"boven", "above"}};
constexpr MemberPair VBAN_MEMBERS[] = {{"naam", "name"}, {"ip", "ip"}, {"on", "enabled"}};

constexpr const char* MEMORY_SECTIONS[] = {"tuner", "lnb", "audio", "video"};

struct SettingsPublishing {
    JsonPtr settings;      // the settings as last published, nullptr = none taken
    double settings_rf = NAN;
};
SettingsPublishing pub;

using Request = RestRequest;
void respond_error(int c, int code, const char* err, const std::string& message, const char* field = nullptr)
{
    rest_respond_error(c, code, err, message, field);
}
const cJSON* need_object(const Request& r) { return rest_need_object(r); }
void respond_section(int c, const char* section) { rest_respond_section(c, section); }
bool subscribed(int channel) { return ws_channel_count(1u << channel) > 0; }

double rounded6(double v) { return std::round(v * 1000000) / 1000000; }

const LongName* long_name(const char* section, const char* name)
{
    for (const LongName& l : LONG_NAMES)
        if (strcmp(l.section, section) == 0 && strcmp(l.name, name) == 0)
            return &l;
    return nullptr;
}

const LongName* long_name_of_key(const char* key)
{
    for (const LongName& l : LONG_NAMES)
        if (strcmp(l.key, key) == 0)
            return &l;
    return nullptr;
}

const MemberPair* array_members(const char* key, size_t* count)
{
    if (strcmp(key, "lnbs") == 0) {
        *count = std::size(LNB_MEMBERS);
        return LNB_MEMBERS;
    }
    if (strcmp(key, "vban_dst") == 0) {
        *count = std::size(VBAN_MEMBERS);
        return VBAN_MEMBERS;
    }
    *count = 0;
    return nullptr;
}

// A stored array renamed element by element (to_long: stored -> long names, else back).
// Members without a pair and elements that are not objects stay as they are.
JsonPtr rename_array(const cJSON* arr, const MemberPair* pairs, size_t count, bool to_long)
{
    JsonPtr out(cJSON_CreateArray());
    const cJSON* el;
    cJSON_ArrayForEach(el, arr)
    {
        if (!cJSON_IsObject(el)) {
            cJSON_AddItemToArray(out.get(), cJSON_Duplicate(el, true));
            continue;
        }
        cJSON* o = cJSON_CreateObject();
        const cJSON* m;
        cJSON_ArrayForEach(m, el)
        {
            const char* name = m->string;
            for (size_t i = 0; i < count; i++) {
                const char* from = to_long ? pairs[i].stored : pairs[i].shown;
                if (strcmp(from, m->string) == 0) {
                    name = to_long ? pairs[i].shown : pairs[i].stored;
                    break;
                }
            }
            if (!cJSON_GetObjectItemCaseSensitive(o, name))
                cJSON_AddItemToObject(o, name, cJSON_Duplicate(m, true));
        }
        cJSON_AddItemToArray(out.get(), o);
    }
    return out;
}

// A stored value as the REST API shows it.
cJSON* shown_value(const char* key, const cJSON* v)
{
    size_t n = 0;
    const MemberPair* pairs = array_members(key, &n);
    if (pairs && cJSON_IsArray(v))
        return rename_array(v, pairs, n, true).release();
    return cJSON_Duplicate(v, true);
}

double rf_frequency_of(const cJSON* settings)
{
    const cJSON* f = cJSON_GetObjectItemCaseSensitive(settings, "f");
    if (!cJSON_IsNumber(f))
        return NAN;
    return rounded6(sdr_to_rf(f->valuedouble));
}

// One section built from a settings document; rf is the tuner's read-only RF frequency.
JsonPtr section_from(const cJSON* settings, const char* section, double rf)
{
    JsonPtr out(cJSON_CreateObject());
    for (const LongName& l : LONG_NAMES) {
        if (strcmp(l.section, section) != 0)
            continue;
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(settings, l.key);
        if (v)
            cJSON_AddItemToObject(out.get(), l.name, shown_value(l.key, v));
        if (strcmp(l.key, "f") == 0 && std::isfinite(rf))
            cJSON_AddNumberToObject(out.get(), "rfFrequencyMhz", rf);
    }
    return out;
}

void patch_section(const Request& r, const char* section)
{
    const cJSON* b = need_object(r);
    if (!b)
        return;
    struct Change {
        const char* key;
        JsonPtr value;
    };
    std::vector<Change> changes;
    bool has_source = false;
    const cJSON* m;
    cJSON_ArrayForEach(m, b)
    {
        if (strcmp(section, "tuner") == 0 && strcmp(m->string, "rfFrequencyMhz") == 0)
            continue;
        const LongName* l = long_name(section, m->string);
        if (!l) {
            respond_error(r.c, 400, "unknown_field", "Unknown field", m->string);
            return;
        }
        JsonPtr stored;
        size_t n = 0;
        if (const MemberPair* pairs = array_members(l->key, &n)) {
            if (!cJSON_IsArray(m)) {
                respond_error(r.c, 400, "bad_value", "Wrong type or unknown value", m->string);
                return;
            }
            stored = rename_array(m, pairs, n, false);
        } else {
            stored.reset(cJSON_Duplicate(m, true));
        }
        JsonPtr clean = cfg_validate(l->key, stored.get());
        if (!clean) {
            respond_error(r.c, 400, "bad_value", "Wrong type or unknown value", m->string);
            return;
        }
        if (strcmp(l->key, "stream_src") == 0)
            has_source = true;
        changes.push_back({l->key, std::move(clean)});
    }
    if (strcmp(section, "stream") == 0) {
        std::string src = cfg_str("stream_src"), res = cfg_str("stream_res");
        for (const Change& ch : changes) {
            if (strcmp(ch.key, "stream_src") == 0 && cJSON_IsString(ch.value.get()))
                src = ch.value->valuestring;
            if (strcmp(ch.key, "stream_res") == 0 && cJSON_IsString(ch.value.get()))
                res = ch.value->valuestring;
        }
        if (src != "video" && res != "d1") {
            respond_error(r.c, 409, "needs_d1", "Spectrum, waveform and vectorscope need resolution d1",
                          has_source ? "source" : "resolution");
            return;
        }
    }
    for (const Change& ch : changes)
        cfg_set_json(ch.key, ch.value.get());
    respond_section(r.c, section);
}

} // namespace

void rest_get_section(const RestRequest& r) { respond_section(r.c, r.section); }
void rest_patch_section(const RestRequest& r) { patch_section(r, r.section); }

void rest_publish_settings()
{
    if (!subscribed(WS_CH_SETTINGS)) {
        pub.settings.reset();
        return;
    }
    JsonPtr now = cfg_copy();
    double rf = rf_frequency_of(now.get());
    if (!pub.settings) {
        pub.settings = std::move(now);
        pub.settings_rf = rf;
        return;
    }
    JsonPtr change(cJSON_CreateObject());
    for (const LongName& l : LONG_NAMES) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(now.get(), l.key);
        const cJSON* old = cJSON_GetObjectItemCaseSensitive(pub.settings.get(), l.key);
        bool differs = v && (!old || !cJSON_Compare(v, old, true));
        // A retune and an LNB switch both move the RF frequency; a retune reports it even
        // when an LNB switch in the same interval kept it where it was.
        bool rf_moved = strcmp(l.key, "f") == 0 && std::isfinite(rf) && (differs || rf != pub.settings_rf);
        if (!differs && !rf_moved)
            continue;
        cJSON* sec = cJSON_GetObjectItemCaseSensitive(change.get(), l.section);
        if (!sec)
            sec = cJSON_AddObjectToObject(change.get(), l.section);
        if (differs)
            cJSON_AddItemToObject(sec, l.name, shown_value(l.key, v));
        if (rf_moved)
            cJSON_AddNumberToObject(sec, "rfFrequencyMhz", rf);
    }
    if (cJSON_GetArraySize(change.get()) == 0)
        return;
    ws_publish(WS_CH_SETTINGS, json_print(change.get()), false);
    pub.settings = std::move(now);
    pub.settings_rf = rf;
}

void rest_settings_forget() { pub = SettingsPublishing{}; }

bool rest_is_section(const std::string& name)
{
    for (const char* s : REST_SECTIONS)
        if (name == s)
            return true;
    return false;
}

JsonPtr rest_section_object(const std::string& section)
{
    if (!rest_is_section(section))
        return nullptr;
    JsonPtr settings = cfg_copy();
    return section_from(settings.get(), section.c_str(), rf_frequency_of(settings.get()));
}

JsonPtr rest_settings_object()
{
    JsonPtr settings = cfg_copy();
    double rf = rf_frequency_of(settings.get());
    JsonPtr out(cJSON_CreateObject());
    for (const char* s : REST_SECTIONS)
        cJSON_AddItemToObject(out.get(), s, section_from(settings.get(), s, rf).release());
    return out;
}

JsonPtr rest_memory_object(int nr)
{
    const cJSON* stored = cJSON_GetArrayItem(mem_doc(), nr - 1);
    if (nr < 1 || nr > MEM_PLACES || !cJSON_IsObject(stored))
        return nullptr;
    JsonPtr out(cJSON_CreateObject());
    const cJSON* naam = cJSON_GetObjectItemCaseSensitive(stored, "naam");
    if (cJSON_IsString(naam))
        cJSON_AddStringToObject(out.get(), "name", naam->valuestring);
    cJSON* sections[std::size(MEMORY_SECTIONS)];
    for (size_t i = 0; i < std::size(MEMORY_SECTIONS); i++)
        sections[i] = cJSON_AddObjectToObject(out.get(), MEMORY_SECTIONS[i]);
    const cJSON* m;
    cJSON_ArrayForEach(m, stored)
    {
        const LongName* l = long_name_of_key(m->string);
        if (!l)
            continue;
        for (size_t i = 0; i < std::size(MEMORY_SECTIONS); i++)
            if (strcmp(l->section, MEMORY_SECTIONS[i]) == 0 && !cJSON_GetObjectItemCaseSensitive(sections[i], l->name))
                cJSON_AddItemToObject(sections[i], l->name, shown_value(l->key, m));
    }
    return out;
}

