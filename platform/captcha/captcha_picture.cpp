#include "captcha/captcha_picture.hpp"

#include "captcha_glyphs.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace captcha {
namespace {

constexpr int maxSide = 2048;
constexpr std::size_t maxDigitCount = 64;

// The picture is one ink with a white halo round it, so that it reads on a light
// screen and on a dark one. Each pixel holds one of 16 levels of a single "depth"
// s in [0, 2] along a stroke's cross-section: 0..1 is the halo fading in over the
// background, 1..2 the ink taking over from the halo. s falls as the distance from
// the stroke's centre line grows, so the deepest stroke under a pixel wins and
// overlapping strokes combine by taking the larger level.
constexpr int levels = 16;
constexpr float levelsPerDepth = (levels - 1) / 2.0f;
constexpr std::array<unsigned char, 3> ink{28, 52, 138};
constexpr std::array<unsigned char, 3> halo{255, 255, 255};

struct palette {
  std::array<png_color, levels> colours{};
  std::array<png_byte, levels> alpha{};
  int translucent = 0;  // leading entries that are not opaque: the tRNS chunk's length
};

palette makePalette() {
  palette p;
  for (int i = 0; i < levels; ++i) {
    const float s = static_cast<float>(i) / levelsPerDepth;
    const float inkShare = std::clamp(s - 1.0f, 0.0f, 1.0f);
    const auto mix = [&](int c) {
      return static_cast<png_byte>(std::lround(halo[c] + (ink[c] - halo[c]) * inkShare));
    };
    p.colours[i] = {mix(0), mix(1), mix(2)};
    p.alpha[i] = static_cast<png_byte>(std::lround(255.0f * std::min(s, 1.0f)));
    if (p.alpha[i] != 255) {
      p.translucent = i + 1;
    }
  }
  return p;
}

// Small, fast, deterministic generator for the jitter (not for anything secret).
class jitter {
 public:
  explicit jitter(std::uint64_t seed) : state_(seed) {}

  // A value spread evenly over [lo, hi).
  float between(float lo, float hi) {
    state_ += 0x9e3779b97f4a7c15u;  // splitmix64
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    return lo + (hi - lo) * static_cast<float>(z >> 40) / static_cast<float>(1u << 24);
  }

 private:
  std::uint64_t state_;
};

// A canvas of depth levels, one byte a pixel.
class canvas {
 public:
  canvas(int width, int height)
      : width_(width), height_(height), px_(static_cast<std::size_t>(width) * height) {}

  // Strokes the segment a-b with a round pen: ink out to `inkRadius` from the centre
  // line, then `haloWidth` of halo; no level above `maxLevel`.
  void segment(glyphs::point a, glyphs::point b, float inkRadius, float haloWidth, int maxLevel) {
    const float outer = inkRadius + haloWidth + 0.5f;
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - outer)));
    const int x1 = std::min(width_ - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + outer)));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - outer)));
    const int y1 = std::min(height_ - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + outer)));
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float len2 = dx * dx + dy * dy;
    const float inv = len2 > 0 ? 1.0f / len2 : 0.0f;
    for (int y = y0; y <= y1; ++y) {
      unsigned char* row = px_.data() + static_cast<std::size_t>(y) * width_;
      const float py = static_cast<float>(y) + 0.5f - a.y;
      for (int x = x0; x <= x1; ++x) {
        const float px = static_cast<float>(x) + 0.5f - a.x;
        const float t = std::clamp((px * dx + py * dy) * inv, 0.0f, 1.0f);
        const float ex = px - t * dx;
        const float ey = py - t * dy;
        const float d2 = ex * ex + ey * ey;
        if (d2 >= outer * outer) {
          continue;
        }
        const float d = std::sqrt(d2);
        const float depth = std::clamp(outer - d, 0.0f, 1.0f) + std::clamp(inkRadius + 0.5f - d, 0.0f, 1.0f);
        const int level = std::min(maxLevel, static_cast<int>(depth * levelsPerDepth + 0.5f));
        if (level > row[x]) {
          row[x] = static_cast<unsigned char>(level);
        }
      }
    }
  }

  void polyline(std::span<const glyphs::point> pts, float inkRadius, float haloWidth, int maxLevel) {
    if (pts.size() == 1) {
      segment(pts[0], pts[0], inkRadius, haloWidth, maxLevel);
    }
    for (std::size_t i = 1; i < pts.size(); ++i) {
      segment(pts[i - 1], pts[i], inkRadius, haloWidth, maxLevel);
    }
  }

  // Packs the levels two pixels a byte, as a 4-bit palette PNG stores them.
  std::vector<png_byte> packed(std::size_t& rowBytes) const {
    rowBytes = (static_cast<std::size_t>(width_) + 1) / 2;
    std::vector<png_byte> out(rowBytes * height_);
    for (int y = 0; y < height_; ++y) {
      const unsigned char* row = px_.data() + static_cast<std::size_t>(y) * width_;
      png_byte* o = out.data() + rowBytes * y;
      for (int x = 0; x < width_; ++x) {
        o[x / 2] = static_cast<png_byte>(o[x / 2] | (x % 2 == 0 ? row[x] << 4 : row[x]));
      }
    }
    return out;
  }

 private:
  int width_;
  int height_;
  std::vector<unsigned char> px_;
};

void drawPicture(canvas& c, std::string_view digits, int width, int height, std::uint64_t seed) {
  jitter rnd(seed);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float cell = w / static_cast<float>(digits.size());
  // Pixels per glyph unit: the glyphs fill about two thirds of the height, less when
  // many digits share the width.
  const float unit = std::min(0.6f * h / glyphs::boxHeight, 0.72f * cell / glyphs::boxWidth);
  const float inkRadius = std::max(0.75f, 7.0f * unit);
  const float haloWidth = std::max(1.0f, 2.8f * unit);
  const float pi = std::numbers::pi_v<float>;

  std::vector<glyphs::point> pts;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const float angle = rnd.between(-8, 8) * pi / 180;
    const float size = unit * rnd.between(0.9f, 1.05f);
    const float slant = rnd.between(-0.12f, 0.12f);
    const float cx = cell * (static_cast<float>(i) + 0.5f) + rnd.between(-0.08f, 0.08f) * cell;
    const float cy = h / 2 + rnd.between(-0.05f, 0.05f) * h;
    const float cs = std::cos(angle);
    const float sn = std::sin(angle);
    const std::vector<glyphs::stroke>& strokes = glyphs::digits()[static_cast<std::size_t>(digits[i] - '0')];
    pts.clear();
    for (const glyphs::stroke& s : strokes) {
      for (const glyphs::point& p : s) {
        const float v = (p.y - glyphs::boxHeight / 2) * size;
        const float u = (p.x - glyphs::boxWidth / 2) * size - slant * v;
        pts.push_back({cx + cs * u - sn * v, cy + sn * u + cs * v});
      }
    }
    // Shift the glyph back inside the picture where the jitter pushed it over an edge.
    const float reach = inkRadius + haloWidth + 1;
    float dx = 0;
    float dy = 0;
    const auto fit = [](float lo, float hi, float limit) {
      return lo < 0 ? std::min(-lo, limit - hi) : hi > limit ? std::max(limit - hi, -lo) : 0.0f;
    };
    {
      const auto [minX, maxX] = std::minmax_element(pts.begin(), pts.end(), [](auto a, auto b) { return a.x < b.x; });
      const auto [minY, maxY] = std::minmax_element(pts.begin(), pts.end(), [](auto a, auto b) { return a.y < b.y; });
      dx = fit(minX->x - reach, maxX->x + reach, w);
      dy = fit(minY->y - reach, maxY->y + reach, h);
    }
    for (glyphs::point& p : pts) {
      p.x += dx;
      p.y += dy;
    }
    std::size_t at = 0;
    for (const glyphs::stroke& s : strokes) {
      c.polyline(std::span(pts).subspan(at, s.size()), inkRadius, haloWidth, levels - 1);
      at += s.size();
    }
  }

  // One thin wavy line across, kept pale so that it never looks like part of a digit.
  const float y0 = h * rnd.between(0.35f, 0.65f);
  const float amplitude = h * rnd.between(0.04f, 0.1f);
  const float period = w * rnd.between(0.4f, 0.8f);
  const float phase = rnd.between(0, 2 * pi);
  pts.clear();
  const int pieces = std::max(2, width / 6);
  for (int j = 0; j <= pieces; ++j) {
    const float x = w * static_cast<float>(j) / static_cast<float>(pieces);
    pts.push_back({x, y0 + amplitude * std::sin(2 * pi * x / period + phase)});
  }
  c.polyline(pts, std::max(0.5f, 0.8f * unit), 1.0f, static_cast<int>(levelsPerDepth * 1.4f));
}

// ---- PNG writing. libpng reports errors by longjmp to the setjmp in writePng, so no
// object with a destructor may live in a frame between the two.

struct sink {
  std::string* out;
};

[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

void onWrite(png_structp png, png_bytep data, png_size_t n) {
  bool ok = true;
  try {
    static_cast<sink*>(png_get_io_ptr(png))->out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    png_error(png, "out of memory");  // after the handler, so no exception is live
  }
}

void onFlush(png_structp) {}

struct pngPlan {
  png_uint_32 width;
  png_uint_32 height;
  const palette* pal;
  png_bytepp rows;
};

bool writePng(png_structp png, png_infop info, const pngPlan& plan) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_IHDR(png, info, plan.width, plan.height, 4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, plan.pal->colours.data(), levels);
  png_set_tRNS(png, info, plan.pal->alpha.data(), plan.pal->translucent, nullptr);
  // Rows of palette indices compress best unfiltered; zlib level 3 is fast and within
  // a few percent of the best size for these pictures.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  png_write_image(png, plan.rows);
  png_write_end(png, nullptr);
  return true;
}

class pngWriter {
 public:
  pngWriter() {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png_ != nullptr) {
      info_ = png_create_info_struct(png_);
    }
  }
  ~pngWriter() { png_destroy_write_struct(&png_, &info_); }
  pngWriter(const pngWriter&) = delete;
  pngWriter& operator=(const pngWriter&) = delete;

  bool write(const pngPlan& plan, std::string& out) {
    if (png_ == nullptr || info_ == nullptr) {
      return false;
    }
    sink s{&out};
    png_set_write_fn(png_, &s, onWrite, onFlush);
    return writePng(png_, info_, plan);
  }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

bool drawDigits(std::string_view digits, int width, int height, std::uint64_t seed, std::string& png) {
  png.clear();
  if (digits.empty() || digits.size() > maxDigitCount || width < 1 || height < 1 ||
      width > maxSide || height > maxSide) {
    return false;
  }
  for (const char d : digits) {
    if (d < '0' || d > '9') {
      return false;
    }
  }

  canvas c(width, height);
  drawPicture(c, digits, width, height, seed);
  std::size_t rowBytes = 0;
  std::vector<png_byte> pixels = c.packed(rowBytes);
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    rows[y] = pixels.data() + y * rowBytes;
  }

  static const palette pal = makePalette();
  std::string out;
  out.reserve(4096);
  pngWriter writer;
  if (!writer.write({static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), &pal, rows.data()}, out)) {
    return false;
  }
  png = std::move(out);
  return true;
}

}  // namespace captcha
