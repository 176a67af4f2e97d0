// The stored keys of the settings of the system services, each declared once beside its
// descriptor in system_settings.cpp: every read and write names the constant.
#pragma once

inline constexpr char KEY_FW_URL[] = "fw_url";
inline constexpr char KEY_NET[] = "net";
