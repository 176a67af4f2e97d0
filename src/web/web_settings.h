// Settings of the web plane: the OSD templates and the REST API key.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> web_settings();
