// Settings of the web plane: the OSD templates and the REST API key.
#include "web/web_settings.h"

#include <cctype>
#include <cstring>
#include <string>

#include "core/core_keys.h"
#include "rx/rx_keys.h"

namespace {

constexpr size_t MAX_OSD_KEPT = 255;

// The OSD shows printable ASCII only, at most 255 characters of a template.
JsonPtr osd_template_validate(const cJSON* value)
{
    std::string kept;
    for (const char* p = value->valuestring; *p && kept.size() < MAX_OSD_KEPT; p++)
        if (static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) <= 0x7E)
            kept += *p;
    return JsonPtr(cJSON_CreateString(kept.c_str()));
}

// A key with blanks at its edges could never be presented: HTTP drops them from a
// header value, so the REST API could never match it.
JsonPtr api_key_validate(const cJSON* value)
{
    const char* v = value->valuestring;
    size_t n = strlen(v);
    if (n > 0 && (isspace(static_cast<unsigned char>(v[0])) || isspace(static_cast<unsigned char>(v[n - 1]))))
        return nullptr;
    return JsonPtr(cJSON_CreateString(v));
}

constexpr SettingDesc SETTINGS[] = {
    {.key = KEY_OSD_U1_TXT, .file_pos = 18,
     .dflt = R"("ORB {rfFrequencyMhz:1} MHz  {rssiDbuv:0} dBuV  C/N {cnrDb} dB")", .max_len = 1000,
     .validate = osd_template_validate, .rest_section = "magicsync", .rest_name = "osdLine1Text",
     .rest_pos = 47},
    {.key = KEY_OSD_U2_TXT, .file_pos = 20,
     .dflt = R"("{nicam.name}  BW {filterMhz} MHz  {temperature.zynqC:0} C")", .max_len = 1000,
     .validate = osd_template_validate, .rest_section = "magicsync", .rest_name = "osdLine2Text",
     .rest_pos = 49},
    {.key = KEY_API_KEY, .file_pos = 61, .dflt = R"("")", .validate = api_key_validate, .needs_key = true,
     .kept_on_reset = true},
};

// An emptied template of a line that is off gets the default back, so that switching the
// line on shows something. A stored key that today's rule refuses stays: dropping it would
// leave the key-protected operations to whoever sets the next one.
void web_correct(cJSON* doc, const cJSON* file)
{
    const char* const lines[][2] = {{KEY_OSD_U1_TXT, KEY_OSD_U1}, {KEY_OSD_U2_TXT, KEY_OSD_U2}};
    for (const auto& [txt, sw] : lines) {
        const cJSON* t = cJSON_GetObjectItemCaseSensitive(doc, txt);
        bool empty = !cJSON_IsString(t) || t->valuestring[0] == 0;
        if (empty && !cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc, sw)))
            cfg_doc_replace(doc, txt, cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(cfg_defaults(), txt), true));
    }
    const cJSON* key = cJSON_GetObjectItemCaseSensitive(file, KEY_API_KEY);
    const cJSON* kept = cJSON_GetObjectItemCaseSensitive(doc, KEY_API_KEY);
    if (cJSON_IsString(key) && key->valuestring[0] && cJSON_IsString(kept) && !kept->valuestring[0])
        cfg_doc_replace(doc, KEY_API_KEY, cJSON_CreateString(key->valuestring));
}

} // namespace

std::span<const SettingDesc> web_settings() { return SETTINGS; }
SettingsOnLoad web_settings_on_load() { return {.correct = web_correct}; }
