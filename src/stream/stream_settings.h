// Settings of the streaming services: RTSP, its audio format and the VBAN destinations.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> stream_settings();
// The load's step of this table: a file of the one-destination VBAN form becomes the list.
SettingsOnLoad stream_settings_on_load();
// Hands the RTSP switches to the server: the reaction to a change, and at start-up and
// after the whole document is replaced (defaults, restore).
void stream_settings_apply();

// The stored keys of this table, for every read and write of them outside it.
inline constexpr char KEY_RTSP[] = "rtsp";
inline constexpr char KEY_RTSP_AUDIO[] = "rtsp_audio";
inline constexpr char KEY_VBAN_DST[] = "vban_dst";
inline constexpr char KEY_VBAN_PORT[] = "vban_port";
