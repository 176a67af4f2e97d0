// UTF-8 checks for text that leaves the daemon in WebSocket text frames: one invalid
// byte makes browsers drop the socket, so outside text is repaired before it is framed.
#pragma once
#include <cstddef>
#include <string>

// Length of the longest valid sequence at s (1..4), or 0 when s does not start one.
size_t utf8_char_len(const char* s, size_t len);
bool utf8_valid(const char* s, size_t len);
// s with every invalid byte replaced by U+FFFD.
std::string utf8_repair(const char* s, size_t len);
// The length of s cut to at most max bytes without leaving a split character at the end.
size_t utf8_cut(const char* s, size_t len, size_t max);
