// IPv4 address texts: the one strict dotted-quad form that settings, the network commands
// and the VBAN sender take, so a text means one address everywhere it is read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Four decimal numbers 0 .. 255 joined by dots, without leading zeros or anything before,
// between or after them; the address in host order, nothing for any other text.
std::optional<uint32_t> ipv4_parse(std::string_view text);
// The address in host order as a dotted quad.
std::string ipv4_format(uint32_t addr);
