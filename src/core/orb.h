// The header of every binary "ORB" message: bytes 0-2 "ORB", byte 3 the message type.
// Pictures, spectra, scopes and audio write it; the WebSocket layer sorts by the type.
#pragma once
#include <cstddef>
#include <cstdint>

enum OrbType : uint8_t {
    ORB_JPEG = 1,
    ORB_JPEG_SIZED = 2,
    ORB_SPECTRUM = 3,
    ORB_AUDIO = 4,
    ORB_RAW422 = 5,
    ORB_VECTORSCOPE = 10,
    ORB_WAVEFORM = 11,
    ORB_FIELD_HISTOGRAM = 12,
    ORB_VSYNC_STRETCH = 13,
};
constexpr size_t ORB_HEADER_BYTES = 4;

// Writes the 4-byte header for type into out.
inline void orb_header(uint8_t out[ORB_HEADER_BYTES], uint8_t type)
{
    out[0] = 'O';
    out[1] = 'R';
    out[2] = 'B';
    out[3] = type;
}
