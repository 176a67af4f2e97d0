// Settings of the daemon core: the memory last used and the second user OSD switch.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> core_settings();

// The stored keys of this table, for every read and write of them outside it.
inline constexpr char KEY_OSD_U2[] = "osd_u2";
inline constexpr char KEY_MEM_ACT[] = "mem_act";
