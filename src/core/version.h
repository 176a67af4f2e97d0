// The board firmware's own version; versions compare as "%d.%d.%d" after the "V".
#pragma once

constexpr const char* FIRMWARE_VERSION = "V1.2.24";
