#include "captcha/captcha_picture.hpp"

#include "captcha_glyphs.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace captcha {
namespace {

constexpr int maxSide = 2048;
constexpr std::size_t maxDigitCount = 64;
constexpr float pi = std::numbers::pi_v<float>;

// Small, fast, deterministic generator for the picture's variety (not for anything
// secret): splitmix64.
class jitter {
 public:
  explicit jitter(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15u;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

  // A value spread evenly over [lo, hi).
  float between(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(next() >> 40) / static_cast<float>(1u << 24);
  }

  // A value below n, for n far below 2^32 (the bias is below n / 2^32).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(((next() >> 32) * n) >> 32); }

 private:
  std::uint64_t state_;
};

// ---- Glyph placement.

// The poses a digit is drawn in: every turn with every slant and every size.
constexpr std::array<float, 7> turns{-5, -10.0f / 3, -5.0f / 3, 0, 5.0f / 3, 10.0f / 3, 5};  // degrees
constexpr std::array<float, 3> slants{-0.08f, 0, 0.08f};
constexpr std::array<float, 3> sizes{0.9f, 0.975f, 1.05f};  // of the picture's glyph size
constexpr std::size_t poseCount = turns.size() * slants.size() * sizes.size();

glyphs::pose poseOf(std::size_t k, float unit) {
  return {turns[k % turns.size()] * pi / 180, slants[k / turns.size() % slants.size()],
          unit * sizes[k / (turns.size() * slants.size())], 0, 0};
}

// Pixels per glyph unit: the glyph boxes fill a little over half the height, less when
// many digits share the width.
float unitFor(std::size_t digits, int width, int height) {
  const float cell = static_cast<float>(width) / static_cast<float>(digits);
  return std::min(0.54f * static_cast<float>(height) / glyphs::boxHeight, 0.648f * cell / glyphs::boxWidth);
}

// A bold pen: strokes about a fifth of the glyph box's height wide, which OCR reads far
// more reliably than thinner ones at this size.
float inkRadiusFor(float unit) { return std::max(0.75f, 11.0f * unit); }

// Digits stand at least this many clear pixels apart, across and diagonally.
constexpr int digitGap = 3;

// A drawn digit with what it takes to place the next one beside it: for each row from
// digitGap above the sprite to digitGap below it, the last ink column of the sprite's
// rows within digitGap of it (noInk where there is none).
struct glyph {
  static constexpr std::int16_t noInk = std::numeric_limits<std::int16_t>::min();

  explicit glyph(glyphs::sprite drawn) : s(std::move(drawn)) {
    reach.assign(static_cast<std::size_t>(s.height + 2 * digitGap), noInk);
    for (int j = 0; j < s.height; ++j) {
      const auto& span = s.spans[static_cast<std::size_t>(j)];
      if (span[0] <= span[1]) {
        for (int k = j; k <= j + 2 * digitGap; ++k) {
          reach[static_cast<std::size_t>(k)] = std::max(reach[static_cast<std::size_t>(k)], span[1]);
        }
      }
    }
  }

  glyphs::sprite s;
  std::vector<std::int16_t> reach;
};

// Every digit in every pose, drawn once for the size of the challenge picture (six
// digits in 240 x 80), so that such a picture is six copies and the line. The table
// holds about 550 KB; prepareDigits or the first picture of a process draws it.
class glyphTable {
 public:
  glyphTable() : unit_(unitFor(6, 240, 80)) {
    glyphs_.reserve(10 * poseCount);
    for (int d = 0; d < 10; ++d) {
      for (std::size_t k = 0; k < poseCount; ++k) {
        glyphs_.emplace_back(glyphs::draw(d, poseOf(k, unit_), inkRadiusFor(unit_)));
      }
    }
  }

  float unit() const { return unit_; }
  const glyph& at(int digit, std::size_t pose) const { return glyphs_[static_cast<std::size_t>(digit) * poseCount + pose]; }

 private:
  float unit_;
  std::vector<glyph> glyphs_;
};

const glyphTable& table() {
  static const glyphTable t;
  return t;
}

// The line y = y0 + amplitude * sin(2 pi x / period + phase).
struct waveLine {
  float y0;
  float amplitude;
  float period;
  float phase;
};

// ---- The picture as a 1-bit mask: rows of 64-bit words laid out as in a sprite, one
// spare word a row so that a sprite's word may always spill into the next one.
class canvas {
 public:
  void reset(int width, int height) {
    width_ = width;
    height_ = height;
    words_ = (width + 63) / 64 + 1;
    bits_.assign(static_cast<std::size_t>(words_) * static_cast<std::size_t>(height), 0);
  }

  // Adds the ink of `s` with its top left pixel at (x0, y0), both within the picture;
  // what lies beyond the picture's right or bottom edge is cut.
  void blit(const glyphs::sprite& s, int x0, int y0) {
    const int rows = std::min(s.height, height_ - y0);
    const int words = std::min(s.wordsPerRow, words_ - 1 - x0 / 64);
    const int shift = x0 % 64;
    for (int j = 0; j < rows; ++j) {
      const std::uint64_t* from = s.bits.data() + static_cast<std::size_t>(j) * s.wordsPerRow;
      std::uint64_t* to = bits_.data() + static_cast<std::size_t>(y0 + j) * words_ + x0 / 64;
      for (int k = 0; k < words; ++k) {
        to[k] |= from[k] >> shift;
        if (shift != 0) {
          to[k + 1] |= from[k] << (64 - shift);
        }
      }
    }
  }

  // Draws the columns [from, to) of line `l`, `thickness` pixels thick, leaving out
  // every pixel within `clearance` pixels (across, down or diagonally) of ink already
  // drawn. Each column takes the distance across the line as the vertical distance
  // times the cosine of its slope; sine and cosine move from column to column by one
  // turn of a fixed angle.
  void wave(const waveLine& l, int from, int to, float thickness, int clearance) {
    from = std::max(from, 0);
    to = std::min(to, width_);
    // The rows the line may touch, and for each of their pixels whether ink is near.
    const float reach = std::fabs(l.amplitude) + thickness + 1;
    const int bandTop = std::max(0, static_cast<int>(std::floor(l.y0 - reach)));
    const int bandBottom = std::min(height_ - 1, static_cast<int>(std::ceil(l.y0 + reach)));
    if (from >= to || bandTop > bandBottom) {
      return;
    }
    // First the ink of each row spread sideways, then each band row gathers the spread
    // rows above and below it.
    const int spreadTop = std::max(0, bandTop - clearance);
    const int spreadBottom = std::min(height_ - 1, bandBottom + clearance);
    spread_.resize(static_cast<std::size_t>(spreadBottom - spreadTop + 1) * words_);
    for (int r = spreadTop; r <= spreadBottom; ++r) {
      const std::uint64_t* row = bits_.data() + static_cast<std::size_t>(r) * words_;
      std::uint64_t* out = spread_.data() + static_cast<std::size_t>(r - spreadTop) * words_;
      for (int k = 0; k < words_; ++k) {
        const std::uint64_t before = k > 0 ? row[k - 1] : 0;
        const std::uint64_t after = k + 1 < words_ ? row[k + 1] : 0;
        std::uint64_t m = row[k];
        for (int d = 1; d <= clearance; ++d) {  // ink d pixels to the left or to the right
          m |= row[k] >> d | before << (64 - d) | row[k] << d | after >> (64 - d);
        }
        out[k] = m;
      }
    }
    near_.assign(static_cast<std::size_t>(bandBottom - bandTop + 1) * words_, 0);
    for (int y = bandTop; y <= bandBottom; ++y) {
      std::uint64_t* n = near_.data() + static_cast<std::size_t>(y - bandTop) * words_;
      for (int r = std::max(spreadTop, y - clearance); r <= std::min(spreadBottom, y + clearance); ++r) {
        const std::uint64_t* m = spread_.data() + static_cast<std::size_t>(r - spreadTop) * words_;
        for (int k = 0; k < words_; ++k) {
          n[k] |= m[k];
        }
      }
    }

    const float step = 2 * pi / l.period;
    const float turnCos = std::cos(step);
    const float turnSin = std::sin(step);
    const float start = step * (static_cast<float>(from) + 0.5f) + l.phase;  // at the first column's centre
    float sn = std::sin(start);
    float cs = std::cos(start);
    for (int x = from; x < to; ++x) {
      const float yc = l.y0 + l.amplitude * sn;
      const float slope = l.amplitude * step * cs;
      const float half = thickness / 2 * std::sqrt(1 + slope * slope);  // vertical half-extent
      const int top = std::max(bandTop, static_cast<int>(std::ceil(yc - half - 0.5f)));
      const int bottom = std::min(bandBottom, static_cast<int>(std::floor(yc + half - 0.5f)));
      const std::size_t word = static_cast<std::size_t>(x / 64);
      const std::uint64_t bit = std::uint64_t{1} << (63 - x % 64);
      for (int y = top; y <= bottom; ++y) {
        const std::size_t k = static_cast<std::size_t>(y - bandTop) * words_ + word;
        bits_[static_cast<std::size_t>(y) * words_ + word] |= bit & ~near_[k];
      }
      const float nextSin = sn * turnCos + cs * turnSin;
      cs = cs * turnCos - sn * turnSin;
      sn = nextSin;
    }
  }

  // The rows as a 1-bit PNG's image data with filter type 0 (none) on every row: a
  // zero byte, then the row's pixels eight a byte, the first one in the top bit, the
  // bits past the width clear. Whole words are stored, a row's last one spilling into
  // the start of the next row before that is written; `out` keeps 8 spare bytes at its
  // end for the last row's.
  void scanlines(std::vector<unsigned char>& out) const {
    const std::size_t rowBytes = (static_cast<std::size_t>(width_) + 7) / 8;
    const std::size_t size = (rowBytes + 1) * static_cast<std::size_t>(height_);
    out.resize(size + 8);
    const std::uint64_t lastMask = width_ % 64 == 0 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> (width_ % 64));
    const int full = (width_ + 63) / 64;
    unsigned char* o = out.data();
    for (int y = 0; y < height_; ++y) {
      const std::uint64_t* row = bits_.data() + static_cast<std::size_t>(y) * words_;
      o[0] = 0;
      for (int k = 0; k < full; ++k) {
        std::uint64_t w = k + 1 == full ? row[k] & lastMask : row[k];
        if constexpr (std::endian::native == std::endian::little) {
          w = __builtin_bswap64(w);
        }
        std::memcpy(o + 1 + 8 * k, &w, 8);
      }
      o += rowBytes + 1;
    }
    out.resize(size);
  }

 private:
  int width_ = 0;
  int height_ = 0;
  int words_ = 0;
  std::vector<std::uint64_t> bits_;
  // The wave's working rows, kept for the thread's next picture.
  std::vector<std::uint64_t> spread_;
  std::vector<std::uint64_t> near_;
};

// Where a glyph goes: the top left pixel of its sprite.
struct placed {
  const glyph* g;
  int left;
  int top;
};

// The least left edge for `next`, its top at `top`, that keeps it digitGap clear of
// the ink of `prev`.
int clearOf(const placed& prev, const glyph& next, int top) {
  int least = std::numeric_limits<int>::min();
  const int rows = static_cast<int>(prev.g->reach.size());
  for (int j = 0; j < next.s.height; ++j) {
    const auto& span = next.s.spans[static_cast<std::size_t>(j)];
    const int k = top + j - prev.top + digitGap;
    if (span[0] <= span[1] && k >= 0 && k < rows) {
      const int reach = prev.g->reach[static_cast<std::size_t>(k)];
      if (reach != glyph::noInk) {
        least = std::max(least, prev.left + reach + 1 + digitGap - span[0]);
      }
    }
  }
  return least;
}

void drawPicture(canvas& c, std::string_view digits, int width, int height, std::uint64_t seed) {
  jitter rnd(seed);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float cell = w / static_cast<float>(digits.size());
  const float unit = unitFor(digits.size(), width, height);
  const glyphTable& ready = table();
  const bool readyMade = unit == ready.unit();
  std::vector<glyph> drawn;  // for other sizes: each digit drawn here and now
  if (!readyMade) {
    drawn.reserve(digits.size());
  }

  // Each digit where its pose and jitter put it, moved right where it would come within
  // digitGap pixels of the one before; then the row moved left as far as the last one
  // went past the right edge, and no farther than the first one allows.
  std::array<placed, maxDigitCount> at;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const int d = digits[i] - '0';
    const std::size_t pose = rnd.below(poseCount);
    const float cx = cell * (static_cast<float>(i) + 0.5f) + rnd.between(-0.05f, 0.05f) * cell;
    const float cy = h / 2 + rnd.between(-0.05f, 0.05f) * h;
    const int x = static_cast<int>(std::floor(cx));
    const int y = static_cast<int>(std::floor(cy));
    const glyph* g = nullptr;
    if (readyMade) {
      g = &ready.at(d, pose);
    } else {
      glyphs::pose p = poseOf(pose, unit);
      p.dx = cx - static_cast<float>(x);
      p.dy = cy - static_cast<float>(y);
      g = &drawn.emplace_back(glyphs::draw(d, p, inkRadiusFor(unit)));
    }
    placed& here = at[i];
    here = {g, std::max(0, std::min(x - g->s.centreX, width - g->s.width)),
            std::max(0, std::min(y - g->s.centreY, height - g->s.height))};
    if (i > 0) {
      here.left = std::max(here.left, clearOf(at[i - 1], *g, here.top));
    }
  }
  const placed& last = at[digits.size() - 1];
  const int back = std::clamp(last.left + last.g->s.width - width, 0, at[0].left);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    c.blit(at[i].g->s, std::max(0, at[i].left - back), at[i].top);
  }

  // One thin wavy line from the middle of the first digit's cell to the middle of the
  // last one's, behind the digits: it never touches or cuts their ink, and where it
  // would come near it stops short, so that it reads as a line behind them to people
  // and to OCR alike (a line through the digits, or from edge to edge, makes OCR read
  // extra or wrong digits).
  const float y0 = h * rnd.between(0.35f, 0.65f);
  const float amplitude = h * rnd.between(0.04f, 0.1f);
  const float period = w * rnd.between(0.4f, 0.8f);
  const float phase = rnd.between(0, 2 * pi);
  c.wave({y0, amplitude, period, phase}, static_cast<int>(cell / 2), width - static_cast<int>(cell / 2),
         std::max(1.0f, 2.0f * unit), 3);
}

// ---- PNG writing.
//
// The file is written here chunk by chunk rather than through libpng, whose writer
// cannot be reused from one picture to the next and whose set-up and row-by-row calls
// cost more than the whole of the writing below: one call for the zlib stream on a
// reused compressor and a CRC per chunk, both from libdeflate, which uses the CPU's
// carry-less multiply and vector units.
//
// The picture is a 1-bit palette image whose rows are stored, not compressed: stored,
// they cost next to nothing, while every compression tried costs several times the
// rest of the picture. Anti-aliased rows would be too large to store, and compressing
// them costs more again.

// The ink: a medium blue that stands out from a white screen and from a dark one.
constexpr std::array<unsigned char, 6> palette{0, 0, 0, 47, 111, 219};  // 0: background, 1: ink
constexpr std::array<unsigned char, 1> transparency{0};                 // the background is clear

void put32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Writes a chunk's length, type and data at `p` (the data may already be in place when
// `data` is null), then its CRC; gives the end.
unsigned char* chunk(unsigned char* p, const char (&type)[5], const unsigned char* data, std::size_t size) {
  put32(p, static_cast<std::uint32_t>(size));
  std::memcpy(p + 4, type, 4);
  if (data != nullptr && size != 0) {
    std::memcpy(p + 8, data, size);
  }
  put32(p + 8 + size, libdeflate_crc32(0, p + 4, size + 4));
  return p + 12 + size;
}

// One compressor per thread. Level 0 stores the rows behind a zlib header and ends
// them with their Adler-32; it keeps no state from one picture to the next.
class storedStream {
 public:
  storedStream() : compressor_(libdeflate_alloc_compressor(0)) {}
  ~storedStream() {
    if (compressor_ != nullptr) {
      libdeflate_free_compressor(compressor_);
    }
  }
  storedStream(const storedStream&) = delete;
  storedStream& operator=(const storedStream&) = delete;

  // A bound on the zlib stream of `n` bytes, or 0 when there is no compressor.
  std::size_t bound(std::size_t n) {
    return compressor_ != nullptr ? libdeflate_zlib_compress_bound(compressor_, n) : 0;
  }

  // Writes the zlib stream of `in` into `out` (room for bound(in.size()) bytes); gives
  // its length, or 0 on failure.
  std::size_t write(const std::vector<unsigned char>& in, unsigned char* out, std::size_t room) {
    return compressor_ != nullptr ? libdeflate_zlib_compress(compressor_, in.data(), in.size(), out, room) : 0;
  }

 private:
  libdeflate_compressor* compressor_;
};

bool writePng(int width, int height, const std::vector<unsigned char>& rows, std::string& out) {
  static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  thread_local storedStream stream;
  const std::size_t bound = stream.bound(rows.size());
  if (bound == 0 || bound > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  // Signature, IHDR, PLTE, tRNS, IDAT around the stream, IEND.
  const std::size_t fixed = 8 + (12 + 13) + (12 + palette.size()) + (12 + transparency.size()) + 12 + 12;
  out.resize(fixed + bound);
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, signature, sizeof signature);
  std::array<unsigned char, 13> header{};
  put32(header.data(), static_cast<std::uint32_t>(width));
  put32(header.data() + 4, static_cast<std::uint32_t>(height));
  header[8] = 1;  // bits a pixel
  header[9] = 3;  // colour type: palette; compression, filter and interlace methods 0
  p = chunk(p + 8, "IHDR", header.data(), header.size());
  p = chunk(p, "PLTE", palette.data(), palette.size());
  p = chunk(p, "tRNS", transparency.data(), transparency.size());
  const std::size_t data = stream.write(rows, p + 8, bound);
  if (data == 0) {
    return false;
  }
  p = chunk(p, "IDAT", nullptr, data);
  p = chunk(p, "IEND", nullptr, 0);
  out.resize(static_cast<std::size_t>(p - reinterpret_cast<unsigned char*>(out.data())));
  return true;
}

}  // namespace

void prepareDigits() { table(); }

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

  thread_local canvas c;
  thread_local std::vector<unsigned char> rows;
  c.reset(width, height);
  drawPicture(c, digits, width, height, seed);
  c.scanlines(rows);
  std::string out;
  if (!writePng(width, height, rows, out)) {
    return false;
  }
  png = std::move(out);
  return true;
}

}  // namespace captcha
