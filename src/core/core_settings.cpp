// Settings of the daemon core: the memory last used and the second user OSD switch.
#include "core/core_settings.h"

namespace {


constexpr SettingDesc SETTINGS[] = {
    {.key = KEY_OSD_U2, .file_pos = 19, .dflt = "false", .rest_section = "magicsync", .rest_name = "osdLine2",
     .rest_pos = 48},
    {.key = KEY_MEM_ACT, .file_pos = 101, .dflt = "0", .min = 0, .max = 31},
};

} // namespace

std::span<const SettingDesc> core_settings() { return SETTINGS; }
