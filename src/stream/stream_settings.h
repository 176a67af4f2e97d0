// Settings of the streaming services: RTSP, its audio format and the VBAN destinations.
#pragma once
#include <span>

#include "core/cfg.h"
#include "stream/stream_keys.h"

std::span<const SettingDesc> stream_settings();
// The load's step of this table: a file of the one-destination VBAN form becomes the list.
SettingsOnLoad stream_settings_on_load();
// Hands the RTSP switches to the server: the reaction to a change, and at start-up and
// after the whole document is replaced (defaults, restore).
void stream_settings_apply();
