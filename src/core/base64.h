// Base64 (RFC 4648, standard alphabet, "=" padding): the WebSocket accept value.
// Encoding only; nothing in the daemon decodes Base64.
#pragma once
#include <cstddef>
#include <string>

std::string base64_encode(const void* data, size_t len);
