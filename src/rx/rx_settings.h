// Settings of the receiver control, with the receiver's reaction to each change: tuning,
// filters, gain, the regulator, sound, video, DAC, IQ correction, the LNB and the update rate.
#pragma once
#include <span>

#include "core/cfg.h"
#include "rx/rx_keys.h"

std::span<const SettingDesc> rx_settings();
// The load's steps of this table: the OSD switch of older files, and the test and phase
// values corrected at every start.
SettingsOnLoad rx_settings_on_load();
