// SHA-1 (RFC 3174) for the WebSocket handshake: one-shot digest of a short buffer.
// Not used for anything that needs collision resistance.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t SHA1_DIGEST_BYTES = 20;

void sha1(const void* data, size_t len, uint8_t digest[SHA1_DIGEST_BYTES]);
