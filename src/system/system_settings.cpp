// Settings of the system services: the firmware server and the network configuration.
#include "system/system_settings.h"

namespace {


constexpr SettingDesc SETTINGS[] = {
    {.key = "fw_url", .file_pos = 105, .dflt = R"("https://firmware.orb-rx.nl/fw/orb-rx/")", .rest_section = "firmware/settings", .rest_name = "serverUrl", .rest_pos = 90, .needs_key = true},
    {.key = "net", .file_pos = 106, .dflt = R"({"managed": true, "dhcp": true, "ip": "", "mask": "255.255.255.0", "gw": "", "dns": "", "host": ""})", .needs_key = true},
};

} // namespace

std::span<const SettingDesc> system_settings() { return SETTINGS; }
