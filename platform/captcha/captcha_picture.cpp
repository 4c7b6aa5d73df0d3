#include "captcha/captcha_picture.hpp"

#include "captcha_glyphs.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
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

// The depth level of a pixel at distance d from a stroke's centre line (min and max
// rather than branches: this runs for every pixel near a glyph).
int levelAt(float d, float inkRadius, float outer, int maxLevel) {
  const float depth = std::min(std::max(outer - d, 0.0f), 1.0f) + std::min(std::max(inkRadius + 0.5f - d, 0.0f), 1.0f);
  return std::min(maxLevel, static_cast<int>(depth * levelsPerDepth + 0.5f));
}

float segmentDistance(glyphs::point p, glyphs::point a, glyphs::point b) {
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
// per pixel near it, whatever its rotation, slant and size.
class distanceField {
 public:
  static constexpr float spacing = 2;  // glyph units between samples
  static constexpr float margin = 24;  // glyph units beyond the box
  static constexpr int stepsPerUnit = 8;
  static constexpr int columns = static_cast<int>((glyphs::boxWidth + 2 * margin) / spacing) + 1;
  static constexpr int rows = static_cast<int>((glyphs::boxHeight + 2 * margin) / spacing) + 1;

  explicit distanceField(const std::vector<glyphs::stroke>& strokes) {
    for (int j = 0; j < rows; ++j) {
      for (int i = 0; i < columns; ++i) {
        const glyphs::point p{static_cast<float>(i) * spacing - margin, static_cast<float>(j) * spacing - margin};
        float d = 1e9f;
        for (const glyphs::stroke& s : strokes) {
          for (std::size_t k = 0; k < s.size(); ++k) {
            d = std::min(d, segmentDistance(p, s[k], s[k + 1 < s.size() ? k + 1 : k]));
          }
        }
        d_[static_cast<std::size_t>(j * columns + i)] =
            static_cast<unsigned char>(std::min(255.0f, std::round(d * stepsPerUnit)));
      }
    }
  }

  // The distance at grid position (gx, gy), both in 1/65536 of a grid step,
  // interpolated between the four samples round it, in eighths of a unit times 65536.
  // Positions off the grid take its nearest edge, where every distance is large.
  std::int32_t bilinear(std::int32_t gx, std::int32_t gy) const {
    gx = std::clamp(gx, 0, ((columns - 1) << 16) - 1);
    gy = std::clamp(gy, 0, ((rows - 1) << 16) - 1);
    const unsigned char* p = d_.data() + (gy >> 16) * columns + (gx >> 16);
    const std::int32_t fx = gx >> 8 & 255;
    const std::int32_t fy = gy >> 8 & 255;
    const std::int32_t top = p[0] * 256 + (p[1] - p[0]) * fx;
    const std::int32_t bottom = p[columns] * 256 + (p[columns + 1] - p[columns]) * fx;
    return top * 256 + (bottom - top) * fy;
  }

 private:
  std::array<unsigned char, static_cast<std::size_t>(columns * rows)> d_{};
};

const std::array<distanceField, 10>& fields() {
  static const std::array<distanceField, 10> f = [] {
    const auto& g = glyphs::digits();
    return std::array<distanceField, 10>{distanceField(g[0]), distanceField(g[1]), distanceField(g[2]),
                                          distanceField(g[3]), distanceField(g[4]), distanceField(g[5]),
                                          distanceField(g[6]), distanceField(g[7]), distanceField(g[8]),
                                          distanceField(g[9])};
  }();
  return f;
}

// Where a glyph lands: pixel = origin + m * (glyph point - box centre).
struct placement {
  float m00, m01, m10, m11;
  glyphs::point origin;

  glyphs::point apply(glyphs::point p) const {
    const float u = p.x - glyphs::boxWidth / 2;
    const float v = p.y - glyphs::boxHeight / 2;
    return {origin.x + m00 * u + m01 * v, origin.y + m10 * u + m11 * v};
  }
};

// The level of a pixel by its distance from a glyph's centre lines, in sixteenths of
// a pixel; the last entry, for everything farther, is 0.
struct penTable {
  penTable(float inkRadius, float haloWidth) {
    const float outer = inkRadius + haloWidth + 0.5f;
    level.resize(static_cast<std::size_t>(std::ceil(outer * 16)) + 2);
    for (std::size_t i = 0; i + 1 < level.size(); ++i) {
      level[i] = static_cast<unsigned char>(levelAt(static_cast<float>(i) / 16, inkRadius, outer, levels - 1));
    }
  }
  std::vector<unsigned char> level;
};

// A canvas of depth levels, one byte a pixel.
class canvas {
 public:
  canvas(int width, int height)
      : width_(width), height_(height), px_(static_cast<std::size_t>(width) * height) {}

  // Draws a glyph placed by `where` within the pixel box [x0, x1] x [y0, y1], with the
  // levels of `pen`. `scale` turns glyph units into pixels for the distances (exact
  // without slant, near with it).
  void glyph(const distanceField& f, const placement& where, float scale, int x0, int y0, int x1, int y1,
             const penTable& pen) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width_ - 1);
    y1 = std::min(y1, height_ - 1);
    const float det = where.m00 * where.m11 - where.m01 * where.m10;
    // Pixel offsets to grid steps: the inverse placement over the grid's step.
    constexpr float one = 65536;
    const float i00 = where.m11 / det / distanceField::spacing;
    const float i01 = -where.m01 / det / distanceField::spacing;
    const float i10 = -where.m10 / det / distanceField::spacing;
    const float i11 = where.m00 / det / distanceField::spacing;
    const float gx0 = (glyphs::boxWidth / 2 + distanceField::margin) / distanceField::spacing;
    const float gy0 = (glyphs::boxHeight / 2 + distanceField::margin) / distanceField::spacing;
    const auto stepX = static_cast<std::int32_t>(std::lround(i00 * one));
    const auto stepY = static_cast<std::int32_t>(std::lround(i10 * one));
    // Field distance (eighths of a unit times 65536) to table index (1/16 pixel):
    // times scale * 16 / (8 * 65536), here as a multiplier over 2^31.
    const auto toIndex = static_cast<std::int64_t>(std::llround(scale * static_cast<float>(1 << 16)));
    const std::int64_t last = static_cast<std::int64_t>(pen.level.size()) - 1;
    for (int y = y0; y <= y1; ++y) {
      unsigned char* row = px_.data() + static_cast<std::size_t>(y) * width_;
      const float py = static_cast<float>(y) + 0.5f - where.origin.y;
      const float px = static_cast<float>(x0) + 0.5f - where.origin.x;
      auto gx = static_cast<std::int32_t>(std::lround((gx0 + i00 * px + i01 * py) * one));
      auto gy = static_cast<std::int32_t>(std::lround((gy0 + i10 * px + i11 * py) * one));
      for (int x = x0; x <= x1; ++x, gx += stepX, gy += stepY) {
        const std::int64_t index = std::min(f.bilinear(gx, gy) * toIndex >> 31, last);
        row[x] = std::max(row[x], pen.level[static_cast<std::size_t>(index)]);
      }
    }
  }

  // Strokes the segment a-b with a round pen, as glyph() does, with no level above
  // `maxLevel`.
  void segment(glyphs::point a, glyphs::point b, float inkRadius, float haloWidth, int maxLevel) {
    const float outer = inkRadius + haloWidth + 0.5f;
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - outer)));
    const int x1 = std::min(width_ - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + outer)));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - outer)));
    const int y1 = std::min(height_ - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + outer)));
    for (int y = y0; y <= y1; ++y) {
      unsigned char* row = px_.data() + static_cast<std::size_t>(y) * width_;
      for (int x = x0; x <= x1; ++x) {
        const float d = segmentDistance({static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f}, a, b);
        if (d < outer) {
          const int level = levelAt(d, inkRadius, outer, maxLevel);
          if (level > row[x]) {
            row[x] = static_cast<unsigned char>(level);
          }
        }
      }
    }
  }

  // Packs the levels two pixels a byte, as a 4-bit palette PNG stores them, in place
  // (a packed row never reaches past the start of the row it is made from); gives the
  // packed rows' length.
  std::size_t pack() {
    const std::size_t rowBytes = (static_cast<std::size_t>(width_) + 1) / 2;
    const std::size_t pairs = static_cast<std::size_t>(width_) / 2;
    for (int y = 0; y < height_; ++y) {
      const unsigned char* row = px_.data() + static_cast<std::size_t>(y) * width_;
      unsigned char* o = px_.data() + rowBytes * y;
      for (std::size_t k = 0; k < pairs; ++k) {
        o[k] = static_cast<unsigned char>(row[2 * k] << 4 | row[2 * k + 1]);
      }
      if (width_ % 2 != 0) {
        o[pairs] = static_cast<unsigned char>(row[width_ - 1] << 4);
      }
    }
    return rowBytes;
  }

  unsigned char* data() { return px_.data(); }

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
  const float haloWidth = std::max(1.0f, 2.1f * unit);
  const float reach = inkRadius + haloWidth + 1;
  const penTable pen(inkRadius, haloWidth);
  const float pi = std::numbers::pi_v<float>;

  for (std::size_t i = 0; i < digits.size(); ++i) {
    const float angle = rnd.between(-8, 8) * pi / 180;
    const float size = unit * rnd.between(0.9f, 1.05f);
    const float slant = rnd.between(-0.12f, 0.12f);
    const float cx = cell * (static_cast<float>(i) + 0.5f) + rnd.between(-0.08f, 0.08f) * cell;
    const float cy = h / 2 + rnd.between(-0.05f, 0.05f) * h;
    const float cs = std::cos(angle);
    const float sn = std::sin(angle);
    // Slant (x shifts against y), then turn, then scale.
    placement where{cs * size, (-cs * slant - sn) * size, sn * size, (-sn * slant + cs) * size, {cx, cy}};

    // The box the strokes' centre lines cover, widened by the pen; shifted back inside
    // the picture where the jitter pushed it over an edge.
    const std::size_t d = static_cast<std::size_t>(digits[i] - '0');
    float minX = w, maxX = 0, minY = h, maxY = 0;
    for (const glyphs::stroke& s : glyphs::digits()[d]) {
      for (const glyphs::point& p : s) {
        const glyphs::point q = where.apply(p);
        minX = std::min(minX, q.x);
        maxX = std::max(maxX, q.x);
        minY = std::min(minY, q.y);
        maxY = std::max(maxY, q.y);
      }
    }
    const auto fit = [](float lo, float hi, float limit) {
      return lo < 0 ? std::min(-lo, limit - hi) : hi > limit ? std::max(limit - hi, -lo) : 0.0f;
    };
    const float dx = fit(minX - reach, maxX + reach, w);
    const float dy = fit(minY - reach, maxY + reach, h);
    where.origin.x += dx;
    where.origin.y += dy;
    c.glyph(fields()[d], where, size, static_cast<int>(std::floor(minX + dx - reach)),
            static_cast<int>(std::floor(minY + dy - reach)), static_cast<int>(std::ceil(maxX + dx + reach)),
            static_cast<int>(std::ceil(maxY + dy + reach)), pen);
  }

  // One thin wavy line across, kept pale so that it never looks like part of a digit,
  // and without a halo: its own pale ink shows on light and dark screens alike.
  const float y0 = h * rnd.between(0.35f, 0.65f);
  const float amplitude = h * rnd.between(0.04f, 0.1f);
  const float period = w * rnd.between(0.4f, 0.8f);
  const float phase = rnd.between(0, 2 * pi);
  const int pieces = std::max(2, width / 6);
  glyphs::point from{0, y0 + amplitude * std::sin(phase)};
  for (int j = 1; j <= pieces; ++j) {
    const float x = w * static_cast<float>(j) / static_cast<float>(pieces);
    const glyphs::point to{x, y0 + amplitude * std::sin(2 * pi * x / period + phase)};
    c.segment(from, to, std::max(0.5f, 0.8f * unit), 0.0f, static_cast<int>(levelsPerDepth * 1.4f));
    from = to;
  }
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
  // Rows of palette indices compress best unfiltered. The pictures are mostly runs of
  // one index, so run-length matching costs about a tenth in size against zlib's
  // level 3 and saves over a third of the time. zlib's state stays small enough with
  // an 8 KiB window that the allocator keeps it instead of handing it back to the
  // system and faulting it in again for every picture.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 3);
  png_set_compression_strategy(png, Z_RLE);
  png_set_compression_window_bits(png, 13);
  png_set_compression_mem_level(png, 7);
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
  const std::size_t rowBytes = c.pack();
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    rows[y] = c.data() + y * rowBytes;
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
