// Settings of the picture pipeline: spectrum, preview, stream picture, scopes and the DAC
// noise reduction.
#pragma once
#include <span>

#include "core/cfg.h"
#include "picture/picture_keys.h"

std::span<const SettingDesc> picture_settings();
// Hands every picture setting to its module (stream picture, noise-reduction level, web
// preview): at start-up and after the whole document is replaced (defaults, restore).
void picture_settings_apply();
// The load's step of this table: the stream picture settings of older files in today's form.
SettingsOnLoad picture_settings_on_load();
