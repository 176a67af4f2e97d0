// Settings of the streaming services: RTSP, its audio format and the VBAN destinations.
#include "stream/stream_settings.h"

#include <cmath>
#include <string>

#include "core/ipv4.h"
#include "stream/rtsp.h"
#include "stream/vban.h"

namespace {

// The one VBAN destination of older files; no table holds these keys any more.
constexpr char OLD_VBAN_IP[] = "vban_ip";
constexpr char OLD_VBAN_NAME[] = "vban_name";
constexpr char OLD_VBAN_ON[] = "vban";

// Describes the streaming settings as one constant table that stream_settings() hands out as a
// span. Each row gives a key with its default, its position and its REST name; some add limits or
// hooks. The destination list is rebuilt by its validate hook into six complete entries before
// use, and both VBAN rows name vban_configure as the step that applies a change.
constexpr SettingMember VBAN_MEMBERS[] = {{"naam", "name"}, {"ip", "ip"}, {"on", "enabled"}};

// Always six destinations: a missing name falls back to the default one of its place.
// An address is empty or a dotted quad; any other text refuses the whole list, since a
// form the reader takes for one address may well send to another.
JsonPtr vban_destinations_validate(const cJSON* value)
{
    if (!cJSON_IsArray(value))
        return nullptr;
    const cJSON* dflt = cJSON_GetObjectItemCaseSensitive(cfg_defaults(), "vban_dst");
    JsonPtr out(cJSON_CreateArray());
    for (int i = 0; i < 6; i++) {
        const cJSON* in = cJSON_GetArrayItem(value, i);
        const cJSON* dentry = cJSON_GetArrayItem(dflt, i);
        std::string naam = cfg_clean_name(cJSON_GetObjectItemCaseSensitive(in, "naam"), 16);
        if (naam.empty())
            naam = cJSON_GetObjectItemCaseSensitive(dentry, "naam")->valuestring;
        std::string ip;
        const cJSON* ipv = cJSON_GetObjectItemCaseSensitive(in, "ip");
        if (cJSON_IsString(ipv) && ipv->valuestring[0]) {
            if (!ipv4_parse(ipv->valuestring))
                return nullptr;
            ip = ipv->valuestring;
        }
        cJSON* e = cJSON_CreateObject();
        cJSON_AddStringToObject(e, "naam", naam.c_str());
        cJSON_AddStringToObject(e, "ip", ip.c_str());
        cJSON_AddBoolToObject(e, "on", cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(in, "on")));
        cJSON_AddItemToArray(out.get(), e);
    }
    return out;
}

// A port is a whole number; the range clamp follows.
JsonPtr whole_port(const cJSON* value)
{
    if (std::trunc(value->valuedouble) != value->valuedouble)
        return nullptr;
    return JsonPtr(cJSON_CreateNumber(value->valuedouble));
}

constexpr const char* RTSP_AUDIO_CHOICES[] = {"pcm", "mp2"};

constexpr SettingDesc SETTINGS[] = {
    {.key = KEY_RTSP, .file_pos = 63, .dflt = "true", .rest_section = "stream", .rest_name = "enabled",
     .rest_pos = 83, .apply = stream_settings_apply},
    {.key = KEY_RTSP_AUDIO, .file_pos = 64, .dflt = R"("pcm")", .choices = RTSP_AUDIO_CHOICES,
     .rest_section = "stream", .rest_name = "audioFormat", .rest_pos = 84, .apply = stream_settings_apply},
    {.key = KEY_VBAN_DST, .file_pos = 102,
     .dflt = R"([{"naam": "ORB1", "ip": "", "on": false}, {"naam": "ORB2", "ip": "", "on": false},)"
             R"( {"naam": "ORB3", "ip": "", "on": false}, {"naam": "ORB4", "ip": "", "on": false},)"
             R"( {"naam": "ORB5", "ip": "", "on": false}, {"naam": "ORB6", "ip": "", "on": false}])",
     .validate = vban_destinations_validate, .rest_section = "vban", .rest_name = "destinations",
     .rest_pos = 82, .members = VBAN_MEMBERS, .needs_key = true, .apply = vban_configure},
    // Where the board sends a steady stream of packets: with a stored key, only its holder
    // chooses.
    {.key = KEY_VBAN_PORT, .file_pos = 103, .dflt = "6980", .min = 1, .max = 65535, .validate = whole_port,
     .rest_section = "vban", .rest_name = "port", .rest_pos = 81, .needs_key = true, .apply = vban_configure},
};

// An older file's one destination becomes the first of the six, the others the defaults.
void stream_migrate(cJSON* file)
{
    auto item = [&](const char* k) { return cJSON_GetObjectItemCaseSensitive(file, k); };
    if (!cJSON_IsString(item(OLD_VBAN_IP)) || item(KEY_VBAN_DST))
        return;
    cJSON* list = cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(cfg_defaults(), KEY_VBAN_DST), true);
    cJSON* e0 = cJSON_GetArrayItem(list, 0);
    const cJSON* name = item(OLD_VBAN_NAME);
    if (cJSON_IsString(name) && name->valuestring[0])
        cJSON_ReplaceItemInObjectCaseSensitive(e0, "naam", cJSON_CreateString(name->valuestring));
    cJSON_ReplaceItemInObjectCaseSensitive(e0, "ip", cJSON_CreateString(item(OLD_VBAN_IP)->valuestring));
    cJSON_ReplaceItemInObjectCaseSensitive(e0, "on", cJSON_CreateBool(cJSON_IsTrue(item(OLD_VBAN_ON))));
    cJSON_AddItemToObject(file, KEY_VBAN_DST, list);
}

} // namespace

std::span<const SettingDesc> stream_settings() { return SETTINGS; }
SettingsOnLoad stream_settings_on_load() { return {.migrate = stream_migrate}; }

void stream_settings_apply()
{
    rtsp_set_enabled(cfg_bool(KEY_RTSP));
    rtsp_set_mpa(cfg_str(KEY_RTSP_AUDIO) == "mp2");
}
