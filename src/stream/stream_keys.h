// The stored keys of the settings of the streaming services, each declared once beside its
// descriptor in stream_settings.cpp: every read and write names the constant.
#pragma once

inline constexpr char KEY_RTSP[] = "rtsp";
inline constexpr char KEY_RTSP_AUDIO[] = "rtsp_audio";
inline constexpr char KEY_VBAN_DST[] = "vban_dst";
inline constexpr char KEY_VBAN_PORT[] = "vban_port";
