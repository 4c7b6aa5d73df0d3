// The digit glyphs of the CAPTCHA picture: their pen paths, and their drawing into
// small ready-made masks (sprites).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace captcha::glyphs {

struct point {
  float x;
  float y;
};

// One pen stroke: a polyline drawn with a round pen.
using stroke = std::vector<point>;

// Every glyph sits in a box 60 units wide and 100 high, y growing downwards; the
// strokes' centre lines stay inside the box, the pen reaches beyond it.
inline constexpr float boxWidth = 60;
inline constexpr float boxHeight = 100;

// The strokes of the digits 0..9.
const std::array<std::vector<stroke>, 10>& digits();

// How a glyph is drawn: turned by `angle` (radians, clockwise on the page), slanted by
// `slant` (x shifts by -slant per unit of height above the centre, before the turn),
// `size` pixels per glyph unit, and its box's centre `dx`, `dy` pixels right of and
// below the top left corner of the sprite's pixel (centreX, centreY).
struct pose {
  float angle = 0;
  float slant = 0;
  float size = 1;
  float dx = 0;
  float dy = 0;
};

// A glyph drawn once, to be copied into pictures: a mask of `width` x `height` pixels,
// set where there is ink, row by row, `wordsPerRow` 64-bit words a row; pixel x of a
// row is bit 63 - x % 64 of word x / 64, so that a word stored big-endian gives the
// pixels in the order of a 1-bit PNG row. Bits past `width` are clear. The glyph box's
// centre lies at the top left corner of pixel (centreX, centreY) plus the pose's
// offset; every ink pixel lies inside.
struct sprite {
  int width = 0;
  int height = 0;
  int centreX = 0;
  int centreY = 0;
  int wordsPerRow = 0;
  std::vector<std::uint64_t> bits;
  // For each row, its first and last ink column; a row without ink has first > last.
  std::vector<std::array<std::int16_t, 2>> spans;

  bool at(int x, int y) const {
    return (bits[static_cast<std::size_t>(y * wordsPerRow + x / 64)] >> (63 - x % 64) & 1) != 0;
  }
};

// Draws digit `digit` (0..9) in pose `p` with a round pen of radius `inkRadius`
// pixels: a pixel is ink when its centre lies within the pen's reach of a stroke's
// centre line.
sprite draw(int digit, const pose& p, float inkRadius);

}  // namespace captcha::glyphs
