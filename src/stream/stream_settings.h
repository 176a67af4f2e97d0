// Settings of the streaming services: RTSP, its audio format and the VBAN destinations.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> stream_settings();
