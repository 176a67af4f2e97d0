// The renderer's two bitmap fonts: 98 glyphs of coverage 0..255 each, codes 32..126 and,
// as glyphs 95..97, codes 1..3 (a long minus, a plus-minus sign and a micro sign).
#pragma once
#include <cstdint>

constexpr int RENDER_GLYPHS = 98;
constexpr int RENDER_LARGE_W = 10, RENDER_LARGE_H = 18, RENDER_LARGE_ADVANCE = 9;
constexpr int RENDER_SMALL_W = 9, RENDER_SMALL_H = 17, RENDER_SMALL_ADVANCE = 8;
extern const uint8_t RENDER_FONT_LARGE[RENDER_GLYPHS * RENDER_LARGE_W * RENDER_LARGE_H];
extern const uint8_t RENDER_FONT_SMALL[RENDER_GLYPHS * RENDER_SMALL_W * RENDER_SMALL_H];
