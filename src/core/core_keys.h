// The stored keys of the settings of the daemon core, each declared once beside its
// descriptor in core_settings.cpp: every read and write names the constant.
#pragma once

inline constexpr char KEY_OSD_U2[] = "osd_u2";
inline constexpr char KEY_MEM_ACT[] = "mem_act";
