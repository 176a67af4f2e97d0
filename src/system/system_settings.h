// Settings of the system services: the firmware server and the network configuration.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> system_settings();
