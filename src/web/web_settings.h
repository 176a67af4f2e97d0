// Settings of the web plane: the OSD templates and the REST API key.
#pragma once
#include <span>

#include "core/cfg.h"
#include "web/web_keys.h"

std::span<const SettingDesc> web_settings();
// The load's step of this table: the OSD templates and the API key corrected at every start.
SettingsOnLoad web_settings_on_load();
