// Settings of the picture pipeline: spectrum, preview, stream picture, scopes and the DAC
// noise reduction.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> picture_settings();
