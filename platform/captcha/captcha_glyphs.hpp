// The digit glyphs of the CAPTCHA picture, as pen paths.
#pragma once

#include <array>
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

}  // namespace captcha::glyphs
