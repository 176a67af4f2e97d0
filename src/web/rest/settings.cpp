// The settings sections of the REST API: sections built from the long names of the
// settings tables, their patches, the "settings" channel's changes and memory objects.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "core/cfg.h"
#include "core/mem.h"
#include "picture/picture_keys.h"
#include "rx/lnb.h"
#include "web/key.h"
#include "web/rest.h"
#include "web/rest/routes.h"
#include "web/ws.h"

// Turns stored settings into the REST API's sections and back, with the descriptors of the
// settings tables mapping each stored key to a section and a long name. Reading builds objects
// from a copy of the configuration. A patch goes the other way and checks the whole body before
// the first value is stored. The settings channel compares the configuration with the snapshot in
// pub and sends the difference. Memory objects use the same descriptors, limited to four sections.
const char* const REST_SECTIONS[REST_SECTION_COUNT] = {
    "tuner",  "lnb",    "video", "preview",           "magicsync", "audio", "ad936x", "spectrum/settings",
    "vban",   "stream", "system/settings", "firmware/settings",
};

namespace {

// The order here is the order in a memory object, and rest_memory_object pairs each name with the
// object at the same index.
constexpr const char* MEMORY_SECTIONS[] = {"tuner", "lnb", "audio", "video"};

// What the next publish is compared against. The RF frequency is kept separately because it is
// computed, not stored, and can move while f stays the same.
struct SettingsPublishing {
    JsonPtr settings;      // the settings as last published, nullptr = none taken
    double settings_rf = NAN;
};
SettingsPublishing pub;


// Six decimals of a MHz value make steps of 1 Hz: 1252.0000004 becomes 1252. Without this,
// floating-point residue could count as a moved frequency in rest_publish_settings.
double rounded6(double v) { return std::round(v * 1000000) / 1000000; }

// The settings the REST API shows, in the order its sections show them; built again when
// a settings table was added.
std::span<const SettingDesc* const> shown_settings()
{
    static std::vector<const SettingDesc*> shown;
    static size_t built_from = 0;
    // A changed number of settings is the sole trigger for a rebuild. The returned span points
    // into the static vector, so one kept across a rebuild would dangle.
    if (built_from != cfg_settings().size()) {
        built_from = cfg_settings().size();
        shown.clear();
        for (const SettingDesc* d : cfg_settings())
            if (d->rest_section && d->rest_name)
                shown.push_back(d);
        // Stable, so settings with equal rest_pos keep their table order.
        std::stable_sort(shown.begin(), shown.end(),
                         [](const SettingDesc* a, const SettingDesc* b) { return a->rest_pos < b->rest_pos; });
    }
    return shown;
}

const SettingDesc* long_name(const char* section, const char* name)
{
    for (const SettingDesc* d : shown_settings())
        if (strcmp(d->rest_section, section) == 0 && strcmp(d->rest_name, name) == 0)
            return d;
    return nullptr;
}

const SettingDesc* long_name_of_key(const char* key)
{
    const SettingDesc* d = cfg_setting(key);
    return d && d->rest_section && d->rest_name ? d : nullptr;
}

// A stored array renamed element by element (to_long: stored -> long names, else back).
// Members without a pair and elements that are not objects stay as they are.
JsonPtr rename_array(const cJSON* arr, std::span<const SettingMember> pairs, bool to_long)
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
            for (const SettingMember& p : pairs) {
                const char* from = to_long ? p.stored : p.shown;
                if (strcmp(from, m->string) == 0) {
                    name = to_long ? p.shown : p.stored;
                    break;
                }
            }
            // The first member to claim a name wins. With a pair stored a, shown b, the element
            // {"b":1,"a":2} becomes {"b":1} in long names: b has no pair in that direction and is
            // kept, then a finds its name taken.
            if (!cJSON_GetObjectItemCaseSensitive(o, name))
                cJSON_AddItemToObject(o, name, cJSON_Duplicate(m, true));
        }
        cJSON_AddItemToArray(out.get(), o);
    }
    return out;
}

// A stored value as the REST API shows it.
cJSON* shown_value(const SettingDesc& d, const cJSON* v)
{
    if (!d.members.empty() && cJSON_IsArray(v))
        return rename_array(v, d.members, true).release();
    return cJSON_Duplicate(v, true);
}

// NAN means f is missing or not a number. Callers have to test with isfinite, as NAN compares
// unequal even to itself.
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
    for (const SettingDesc* d : shown_settings()) {
        if (strcmp(d->rest_section, section) != 0)
            continue;
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(settings, d->key);
        if (v)
            cJSON_AddItemToObject(out.get(), d->rest_name, shown_value(*d, v));
        // The RF frequency follows f in whichever section f belongs to, and is left out when
        // unknown, as JSON has no NAN.
        if (strcmp(d->key, "f") == 0 && std::isfinite(rf))
            cJSON_AddNumberToObject(out.get(), "rfFrequencyMhz", rf);
    }
    return out;
}

// Works in two passes: the loop checks and converts the members into changes, and values are
// stored only after the last test, so a refused patch alters nothing. A member given twice is
// stored twice in body order, so the last one stands.
void patch_section(const RestRequest& r, const char* section)
{
    const cJSON* b = rest_need_object(r);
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
        // A client may send a section back as it read it, so the read-only frequency is passed
        // over instead of refused as unknown.
        if (strcmp(section, "tuner") == 0 && strcmp(m->string, "rfFrequencyMhz") == 0)
            continue;
        const SettingDesc* l = long_name(section, m->string);
        if (!l) {
            rest_respond_error(r.c, 400, "unknown_field", "Unknown field", m->string);
            return;
        }
        // The same rule as a page's and the box's: with a stored key, a setting that needs
        // it changes only for its holder.
        if (l->needs_key && web_key_try(r.c, r.key) == WebKey::wrong) {
            rest_respond_error(r.c, 401, "unauthorized", "API key missing or wrong");
            return;
        }
        JsonPtr stored;
        if (!l->members.empty()) {
            if (!cJSON_IsArray(m)) {
                rest_respond_error(r.c, 400, "bad_value", "Wrong type or unknown value", m->string);
                return;
            }
            // Validation works on stored names, so the array is translated back first.
            stored = rename_array(m, l->members, false);
        } else {
            stored.reset(cJSON_Duplicate(m, true));
        }
        // The value cfg_validate returns is what gets stored, not the client's own; null means
        // refused.
        JsonPtr clean = cfg_validate(l->key, stored.get());
        if (!clean) {
            rest_respond_error(r.c, 400, "bad_value", "Wrong type or unknown value", m->string);
            return;
        }
        if (strcmp(l->key, "stream_src") == 0)
            has_source = true;
        changes.push_back({l->key, std::move(clean)});
    }
    // The rule concerns the pair as it will be after the patch: stored values, overlaid with those
    // in the body. With video and a resolution other than d1 stored, changing only the source gets
    // 409 naming "source"; with d1 in the same body it passes.
    if (strcmp(section, "stream") == 0) {
        std::string src = cfg_str(KEY_STREAM_SRC), res = cfg_str(KEY_STREAM_RES);
        for (const Change& ch : changes) {
            if (strcmp(ch.key, "stream_src") == 0 && cJSON_IsString(ch.value.get()))
                src = ch.value->valuestring;
            if (strcmp(ch.key, "stream_res") == 0 && cJSON_IsString(ch.value.get()))
                res = ch.value->valuestring;
        }
        if (src != "video" && res != "d1") {
            rest_respond_error(r.c, 409, "needs_d1", "Spectrum, waveform and vectorscope need resolution d1",
                          has_source ? "source" : "resolution");
            return;
        }
    }
    for (const Change& ch : changes)
        cfg_set_json(ch.key, ch.value.get());
    rest_respond_section(r.c, section);
}

} // namespace

void rest_get_section(const RestRequest& r) { rest_respond_section(r.c, r.section); }
void rest_patch_section(const RestRequest& r) { patch_section(r, r.section); }

// Sends what changed since the last publish, grouped by section. Without a subscriber the snapshot
// is dropped; the next call with one only takes a new snapshot, so changes made while nobody
// listened are not reported.
void rest_publish_settings()
{
    if (!ws_subscribed(WS_CH_SETTINGS)) {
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
    for (const SettingDesc* l : shown_settings()) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(now.get(), l->key);
        const cJSON* old = cJSON_GetObjectItemCaseSensitive(pub.settings.get(), l->key);
        // A key new to the configuration counts as changed; one that disappeared is not reported.
        bool differs = v && (!old || !cJSON_Compare(v, old, true));
        // A retune and an LNB switch both move the RF frequency; a retune reports it even
        // when an LNB switch in the same interval kept it where it was.
        bool rf_moved = strcmp(l->key, "f") == 0 && std::isfinite(rf) && (differs || rf != pub.settings_rf);
        if (!differs && !rf_moved)
            continue;
        cJSON* sec = cJSON_GetObjectItemCaseSensitive(change.get(), l->rest_section);
        if (!sec)
            sec = cJSON_AddObjectToObject(change.get(), l->rest_section);
        if (differs)
            cJSON_AddItemToObject(sec, l->rest_name, shown_value(*l, v));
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
    // One copy serves all sections, so they show the same moment. "spectrum/settings" stays a
    // single member with a slash, not a nested object.
    JsonPtr settings = cfg_copy();
    double rf = rf_frequency_of(settings.get());
    JsonPtr out(cJSON_CreateObject());
    for (const char* s : REST_SECTIONS)
        cJSON_AddItemToObject(out.get(), s, section_from(settings.get(), s, rf).release());
    return out;
}

JsonPtr rest_memory_object(int nr)
{
    // Memory 1 is element 0. cJSON returns null for a negative index, so nr 0 reads nothing before
    // the range test.
    const cJSON* stored = cJSON_GetArrayItem(mem_doc(), nr - 1);
    if (nr < 1 || nr > MEM_PLACES || !cJSON_IsObject(stored))
        return nullptr;
    JsonPtr out(cJSON_CreateObject());
    const cJSON* naam = cJSON_GetObjectItemCaseSensitive(stored, "naam");
    if (cJSON_IsString(naam))
        cJSON_AddStringToObject(out.get(), "name", naam->valuestring);
    cJSON* sections[std::size(MEMORY_SECTIONS)];
    // Created up front, so all four appear in a fixed order, even when empty.
    for (size_t i = 0; i < std::size(MEMORY_SECTIONS); i++)
        sections[i] = cJSON_AddObjectToObject(out.get(), MEMORY_SECTIONS[i]);
    const cJSON* m;
    cJSON_ArrayForEach(m, stored)
    {
        const SettingDesc* l = long_name_of_key(m->string);
        if (!l)
            continue;
        // A setting of any other section matches none and is dropped; for a repeated key the first
        // value stays.
        for (size_t i = 0; i < std::size(MEMORY_SECTIONS); i++)
            if (strcmp(l->rest_section, MEMORY_SECTIONS[i]) == 0 &&
                !cJSON_GetObjectItemCaseSensitive(sections[i], l->rest_name))
                cJSON_AddItemToObject(sections[i], l->rest_name, shown_value(*l, m));
    }
    return out;
}

