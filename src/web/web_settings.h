// Settings of the web plane: the OSD templates and the REST API key.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> web_settings();
// The load's step of this table: the OSD templates and the API key corrected at every start.
SettingsOnLoad web_settings_on_load();

// The stored keys of this table, for every read and write of them outside it.
inline constexpr char KEY_OSD_U1_TXT[] = "osd_u1_txt";
inline constexpr char KEY_OSD_U2_TXT[] = "osd_u2_txt";
inline constexpr char KEY_API_KEY[] = "api_key";
