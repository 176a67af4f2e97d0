// Settings of the daemon core: the file-format markers of the migrations, the memory last
// used and the second user OSD switch.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> core_settings();
