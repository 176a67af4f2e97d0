// Settings of the daemon core: the memory last used and the second user OSD switch.
#pragma once
#include <span>

#include "core/cfg.h"
#include "core/core_keys.h"

std::span<const SettingDesc> core_settings();
