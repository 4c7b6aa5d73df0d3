#include "captcha_glyphs.hpp"

#include <cmath>
#include <numbers>

namespace captcha::glyphs {
namespace {

// Builds strokes out of straight pieces and elliptic arcs. Arcs are flattened into
// pieces of at most 10 degrees, which a pen a few pixels wide hides completely.
class path {
 public:
  path& to(float x, float y) {
    s_.push_back({x, y});
    return *this;
  }

  // Arc of the ellipse centred on (cx, cy) with radii rx, ry, from angle a0 to a1 in
  // degrees, counted anticlockwise from the right as seen on the page.
  path& arc(float cx, float cy, float rx, float ry, float a0, float a1) {
    const int pieces = static_cast<int>(std::ceil(std::fabs(a1 - a0) / 10.0f));
    for (int i = 0; i <= pieces; ++i) {
      const float a = (a0 + (a1 - a0) * static_cast<float>(i) / static_cast<float>(pieces)) *
                      std::numbers::pi_v<float> / 180.0f;
      to(cx + rx * std::cos(a), cy - ry * std::sin(a));
    }
    return *this;
  }

  operator stroke() const { return s_; }

 private:
  stroke s_;
};

std::vector<stroke> turned(const std::vector<stroke>& g) {
  std::vector<stroke> out = g;
  for (stroke& s : out) {
    for (point& p : s) {
      p = {boxWidth - p.x, boxHeight - p.y};
    }
  }
  return out;
}

std::array<std::vector<stroke>, 10> build() {
  std::array<std::vector<stroke>, 10> g;
  // 0: a plain upright oval.
  g[0] = {path().arc(30, 50, 27, 48, 0, 360)};
  // 1: stem with a short flag and a foot, so that it never passes for a 7.
  g[1] = {path().to(13, 21).to(34, 2).to(34, 98), path().to(15, 98).to(53, 98)};
  // 2: a hook over the top, a straight diagonal and a flat base.
  g[2] = {path().arc(30, 28, 26, 26, 160, -40).to(4, 98).to(58, 98)};
  // 3: two open bowls meeting at a short middle bar.
  g[3] = {path().arc(30, 26, 24, 24, 155, -90), path().arc(30, 74, 27, 24, 90, -155),
          path().to(17, 50).to(30, 50)};
  // 4: closed top, the crossbar running past the stem.
  g[4] = {path().to(44, 98).to(44, 2).to(2, 68).to(58, 68)};
  // 5: flat top bar, stem, and a bowl open to the lower left.
  g[5] = {path().to(54, 2).to(12, 2).to(8, 46).arc(30, 67, 27, 30, 140, -145)};
  // 6: a closed lower loop with a long sweep up to the top right.
  g[6] = {path().arc(30, 69, 27, 28, 0, 360), path().arc(60, 66, 57, 62, 180, 95)};
  // 7: top bar and one straight diagonal, no foot.
  g[7] = {path().to(3, 2).to(57, 2).to(24, 98)};
  // 8: a small loop sitting on a larger one.
  g[8] = {path().arc(30, 25, 22, 23, 0, 360), path().arc(30, 73, 27, 25, 0, 360)};
  // 9: the 6 turned upside down.
  g[9] = turned(g[6]);
  return g;
}

}  // namespace

const std::array<std::vector<stroke>, 10>& digits() {
  static const std::array<std::vector<stroke>, 10> g = build();
  return g;
}

}  // namespace captcha::glyphs
