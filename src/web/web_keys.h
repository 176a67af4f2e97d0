// The stored keys of the settings of the web plane, each declared once beside its
// descriptor in web_settings.cpp: every read and write names the constant.
#pragma once

inline constexpr char KEY_OSD_U1_TXT[] = "osd_u1_txt";
inline constexpr char KEY_OSD_U2_TXT[] = "osd_u2_txt";
inline constexpr char KEY_API_KEY[] = "api_key";
