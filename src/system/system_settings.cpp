// Settings of the system services: the firmware server and the network configuration.
#include "system/system_settings.h"

#include "system/firmware.h"
#include "system/network.h"

namespace {

// The firmware server is trusted with code for the board: HTTPS with its certificate
// checked, or plain HTTP to this machine only.
JsonPtr firmware_url_rule(const cJSON* v)
{
    if (!fw_url_allowed(v->valuestring))
        return nullptr;
    return JsonPtr(cJSON_CreateString(v->valuestring));
}

// The addresses and the host name reach commands and files: each is refused unless it
// is one, instead of being kept for the apply step to pass over.
JsonPtr network_rule(const cJSON* v)
{
    return net_refused_member(v) ? nullptr : JsonPtr(cJSON_Duplicate(v, true));
}

// A network the daemon does not manage reports the system's DHCP state, not a stored guess.
void system_correct(cJSON* doc, const cJSON*)
{
    cJSON* net = cJSON_GetObjectItemCaseSensitive(doc, KEY_NET);
    if (!cJSON_IsObject(net) || cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(net, "managed")))
        return;
    cJSON* dhcp = cJSON_CreateBool(net_system_dhcp());
    if (cJSON_GetObjectItemCaseSensitive(net, "dhcp"))
        cJSON_ReplaceItemInObjectCaseSensitive(net, "dhcp", dhcp);
    else
        cJSON_AddItemToObject(net, "dhcp", dhcp);
}

constexpr SettingDesc SETTINGS[] = {
    {.key = KEY_FW_URL, .file_pos = 105, .dflt = R"("https://firmware.orb-rx.nl/fw/orb-rx/")",
     .validate = firmware_url_rule, .rest_section = "firmware/settings", .rest_name = "serverUrl",
     .rest_pos = 90, .needs_key = true},
    {.key = KEY_NET, .file_pos = 106,
     .dflt = R"({"managed": true, "dhcp": true, "ip": "", "mask": "255.255.255.0", "gw": "", "dns": "",)"
             R"( "host": ""})",
     .validate = network_rule, .needs_key = true, .kept_on_reset = true},
};

} // namespace

std::span<const SettingDesc> system_settings() { return SETTINGS; }

SettingsOnLoad system_settings_on_load() { return {.correct = system_correct}; }
