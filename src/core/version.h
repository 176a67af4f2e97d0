// The board firmware's own version, and the order of version texts: "%d.%d.%d" after
// one leading "V" or "v", as the firmware server and the controller box write them.
#pragma once
#include <optional>
#include <string_view>

constexpr const char* FIRMWARE_VERSION = "V1.2.24";

// major × 1,000,000 + minor × 1,000 + patch (a missing patch counts 0); nothing unless at
// least two numbers are read.
std::optional<long> version_order(std::string_view text);
