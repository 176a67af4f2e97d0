// Settings of the receiver control, with the receiver's reaction to each change: tuning,
// filters, gain, the regulator, sound, video, DAC, IQ correction, the LNB and the update rate.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> rx_settings();
