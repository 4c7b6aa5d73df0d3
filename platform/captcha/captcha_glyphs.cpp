#include "captcha_glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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
  // 1: stem with a short flag and a foot, so that it never passes for a 7 (a longer
  // flag reads as a 4 to OCR when a line passes near it).
  g[1] = {path().to(18, 16).to(34, 2).to(34, 98), path().to(15, 98).to(53, 98)};
  // 2: a hook over the top, a straight diagonal and a flat base.
  g[2] = {path().arc(30, 28, 26, 26, 160, -40).to(4, 98).to(58, 98)};
  // 3: two open bowls meeting at a short middle bar.
  g[3] = {path().arc(30, 26, 24, 24, 155, -90), path().arc(30, 74, 27, 24, 90, -155),
          path().to(17, 50).to(30, 50)};
  // 4: closed top, the crossbar running past the stem.
  g[4] = {path().to(44, 98).to(44, 2).to(2, 68).to(58, 68)};
  // 5: flat top bar, stem, and a bowl open to the lower left, its top well below the
  // bar (a bowl that rises towards the bar reads as a 9).
  g[5] = {path().to(56, 2).to(12, 2).to(9, 44).arc(30, 69, 26, 28, 145, -140)};
  // 6: a closed lower loop with a long sweep up to the top right.
  g[6] = {path().arc(30, 69, 27, 28, 0, 360), path().arc(60, 66, 57, 62, 180, 95)};
  // 7: top bar with a short drop at its left end and one long diagonal, no foot; a
  // steeper diagonal reads as a 1, to people at a glance and to OCR.
  g[7] = {path().to(2, 12).to(2, 2).to(58, 2).to(12, 98)};
  // 8: a small loop sitting on a larger one.
  g[8] = {path().arc(30, 25, 22, 23, 0, 360), path().arc(30, 73, 27, 25, 0, 360)};
  // 9: the 6 turned upside down.
  g[9] = turned(g[6]);
  return g;
}

float segmentDistance(point p, point a, point b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  const float len2 = dx * dx + dy * dy;
  const float t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0f, 1.0f) : 0.0f;
  const float ex = p.x - a.x - t * dx;
  const float ey = p.y - a.y - t * dy;
  return std::sqrt(ex * ex + ey * ey);
}

// A digit as a sampled distance field: for points of a grid over the glyph box and a
// margin round it, the distance in glyph units to the nearest stroke centre line, in
// eighths of a unit, capped at 255. Drawing a glyph then costs one bilinear look-up
// per pixel near it, whatever its turn, slant and size.
class distanceField {
 public:
  static constexpr float spacing = 2;  // glyph units between samples
  static constexpr float margin = 24;  // glyph units beyond the box
  static constexpr float stepsPerUnit = 8;
  static constexpr int columns = static_cast<int>((boxWidth + 2 * margin) / spacing) + 1;
  static constexpr int rows = static_cast<int>((boxHeight + 2 * margin) / spacing) + 1;

  explicit distanceField(const std::vector<stroke>& strokes) {
    for (int j = 0; j < rows; ++j) {
      for (int i = 0; i < columns; ++i) {
        const point p{static_cast<float>(i) * spacing - margin, static_cast<float>(j) * spacing - margin};
        float d = 1e9f;
        for (const stroke& s : strokes) {
          for (std::size_t k = 0; k < s.size(); ++k) {
            d = std::min(d, segmentDistance(p, s[k], s[k + 1 < s.size() ? k + 1 : k]));
          }
        }
        d_[static_cast<std::size_t>(j * columns + i)] =
            static_cast<unsigned char>(std::min(255.0f, std::round(d * stepsPerUnit)));
      }
    }
  }

  // The distance in glyph units at glyph point p, interpolated between the four samples
  // round it. Points off the grid take its nearest edge, where every distance is large.
  float at(point p) const {
    const float gx = std::clamp((p.x + margin) / spacing, 0.0f, columns - 1.001f);
    const float gy = std::clamp((p.y + margin) / spacing, 0.0f, rows - 1.001f);
    const int i = static_cast<int>(gx);
    const int j = static_cast<int>(gy);
    const float fx = gx - static_cast<float>(i);
    const float fy = gy - static_cast<float>(j);
    const unsigned char* s = d_.data() + j * columns + i;
    const float top = s[0] + (s[1] - s[0]) * fx;
    const float bottom = s[columns] + (s[columns + 1] - s[columns]) * fx;
    return (top + (bottom - top) * fy) / stepsPerUnit;
  }

 private:
  std::array<unsigned char, static_cast<std::size_t>(columns * rows)> d_{};
};

const std::array<distanceField, 10>& fields() {
  static const std::array<distanceField, 10> f = [] {
    const auto& g = digits();
    return std::array<distanceField, 10>{distanceField(g[0]), distanceField(g[1]), distanceField(g[2]),
                                          distanceField(g[3]), distanceField(g[4]), distanceField(g[5]),
                                          distanceField(g[6]), distanceField(g[7]), distanceField(g[8]),
                                          distanceField(g[9])};
  }();
  return f;
}

}  // namespace

const std::array<std::vector<stroke>, 10>& digits() {
  static const std::array<std::vector<stroke>, 10> g = build();
  return g;
}

sprite draw(int digit, const pose& p, float inkRadius) {
  // Glyph point q lands at m * (q - box centre) + (dx, dy), relative to the top left
  // corner of the sprite's centre pixel: slant (x shifts against y), then turn, then
  // scale.
  const float cs = std::cos(p.angle);
  const float sn = std::sin(p.angle);
  const float m00 = cs * p.size;
  const float m01 = (-cs * p.slant - sn) * p.size;
  const float m10 = sn * p.size;
  const float m11 = (-sn * p.slant + cs) * p.size;
  const auto place = [&](point q) {
    const float u = q.x - boxWidth / 2;
    const float v = q.y - boxHeight / 2;
    return point{p.dx + m00 * u + m01 * v, p.dy + m10 * u + m11 * v};
  };

  // The box the strokes' centre lines cover, widened by the pen.
  float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
  for (const stroke& s : digits()[static_cast<std::size_t>(digit)]) {
    for (const point& q : s) {
      const point r = place(q);
      minX = std::min(minX, r.x);
      maxX = std::max(maxX, r.x);
      minY = std::min(minY, r.y);
      maxY = std::max(maxY, r.y);
    }
  }
  const int left = static_cast<int>(std::floor(minX - inkRadius));
  const int top = static_cast<int>(std::floor(minY - inkRadius));
  const int right = static_cast<int>(std::ceil(maxX + inkRadius));
  const int bottom = static_cast<int>(std::ceil(maxY + inkRadius));

  sprite out;
  out.width = right - left;
  out.height = bottom - top;
  out.centreX = -left;
  out.centreY = -top;
  out.wordsPerRow = (out.width + 63) / 64;
  out.bits.assign(static_cast<std::size_t>(out.wordsPerRow) * static_cast<std::size_t>(out.height), 0);
  out.spans.assign(static_cast<std::size_t>(out.height), {static_cast<std::int16_t>(out.width), -1});

  // Each pixel's centre taken back into glyph units, where the field gives its distance
  // from the nearest centre line (exact without slant, near with it).
  const float det = m00 * m11 - m01 * m10;
  const float reach = inkRadius / p.size;  // in glyph units
  const distanceField& field = fields()[static_cast<std::size_t>(digit)];
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const float px = static_cast<float>(x + left) + 0.5f - p.dx;
      const float py = static_cast<float>(y + top) + 0.5f - p.dy;
      const point q{boxWidth / 2 + (m11 * px - m01 * py) / det, boxHeight / 2 + (-m10 * px + m00 * py) / det};
      if (field.at(q) < reach) {
        out.bits[static_cast<std::size_t>(y * out.wordsPerRow + x / 64)] |= std::uint64_t{1} << (63 - x % 64);
        auto& span = out.spans[static_cast<std::size_t>(y)];
        span[0] = std::min(span[0], static_cast<std::int16_t>(x));
        span[1] = static_cast<std::int16_t>(x);
      }
    }
  }
  return out;
}

}  // namespace captcha::glyphs
