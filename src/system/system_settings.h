// Settings of the system services: the firmware server and the network configuration.
#pragma once
#include <span>

#include "core/cfg.h"
#include "system/system_keys.h"

std::span<const SettingDesc> system_settings();
// The load's step of this table: an unmanaged network's "dhcp" from the system at every start.
SettingsOnLoad system_settings_on_load();
