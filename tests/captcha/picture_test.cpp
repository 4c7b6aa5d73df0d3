#include "captcha/captcha_picture.hpp"
#include "support/png_reader.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing_support::pngPicture;

// The picture, read back; a test failure when libpng cannot read it.
pngPicture decode(const std::string& png) {
  std::string failure;
  std::optional<pngPicture> pic = testing_support::readPng(png, &failure);
  if (!pic) {
    ADD_FAILURE() << "libpng cannot read the picture: " << failure;
    return {};
  }
  return std::move(*pic);
}

bool transparent(const pngPicture& pic, png_uint_32 x, png_uint_32 y) { return pic.at(x, y)[3] == 0; }
// Solid ink: opaque and dark (the halo round it is white).
bool ink(const pngPicture& pic, png_uint_32 x, png_uint_32 y) {
  const unsigned char* p = pic.at(x, y);
  return p[3] == 255 && p[0] + p[1] + p[2] < 384;
}

// The IHDR colour type and bit depth, straight from the file's bytes.
std::pair<int, int> colourTypeAndDepth(const std::string& png) {
  if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) {
    return {-1, -1};
  }
  return {static_cast<unsigned char>(png[25]), static_cast<unsigned char>(png[24])};
}

TEST(DrawDigits, PaletteWithTransparencyOnAClearBackground) {
  for (const std::uint64_t seed : {0ull, 1ull, 0x9e3779b97f4a7c15ull, ~0ull}) {
    SCOPED_TRACE(seed);
    std::string png;
    ASSERT_TRUE(captcha::drawDigits("407193", 240, 80, seed, png));
    EXPECT_LE(png.size(), 3072u);
    EXPECT_EQ(colourTypeAndDepth(png), std::make_pair(PNG_COLOR_TYPE_PALETTE, 1));
    const pngPicture pic = decode(png);
    ASSERT_EQ(pic.width, 240u);
    ASSERT_EQ(pic.height, 80u);
    EXPECT_TRUE(pic.colourMapped);
    EXPECT_TRUE(pic.hasAlpha) << "no tRNS chunk";
    ASSERT_EQ(pic.rgba.size(), 240u * 80u * 4u);

    for (const auto& [x, y] : std::array<std::pair<png_uint_32, png_uint_32>, 4>{{{0, 0}, {239, 0}, {0, 79}, {239, 79}}}) {
      EXPECT_TRUE(transparent(pic, x, y)) << "corner " << x << ',' << y;
    }
    std::size_t clear = 0;
    std::array<std::size_t, 6> inkPerDigit{};
    for (png_uint_32 y = 0; y < 80; ++y) {
      for (png_uint_32 x = 0; x < 240; ++x) {
        clear += transparent(pic, x, y) ? 1 : 0;
        inkPerDigit[x / 40] += ink(pic, x, y) ? 1 : 0;
      }
    }
    EXPECT_GT(clear, 240u * 80u * 6 / 10) << "most of the background is fully transparent";
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_GT(inkPerDigit[i], 150u) << "too little ink where digit " << i << " belongs";
    }
  }
}

// An 8 carries far more ink than a 1, so the ink per column shows the order.
TEST(DrawDigits, DigitsRunLeftToRight) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    for (const std::string digits : {"181818", "818181"}) {
      SCOPED_TRACE(digits + " seed " + std::to_string(seed));
      std::string png;
      ASSERT_TRUE(captcha::drawDigits(digits, 240, 80, seed, png));
      const pngPicture pic = decode(png);
      ASSERT_EQ(pic.rgba.size(), 240u * 80u * 4u);
      std::array<std::size_t, 6> inkPerDigit{};
      for (png_uint_32 y = 0; y < 80; ++y) {
        for (png_uint_32 x = 0; x < 240; ++x) {
          inkPerDigit[x / 40] += ink(pic, x, y) ? 1 : 0;
        }
      }
      for (std::size_t i = 0; i + 1 < 6; ++i) {
        const std::size_t eight = digits[i] == '8' ? inkPerDigit[i] : inkPerDigit[i + 1];
        const std::size_t one = digits[i] == '1' ? inkPerDigit[i] : inkPerDigit[i + 1];
        EXPECT_GT(eight, one * 5 / 4) << "around position " << i;
      }
    }
  }
}

// With one seed every digit gets the same pose and place, so the pictures of 000000 to
// 999999 differ only by the shapes: each pair must differ in many pixels, not in a
// few (a digit drawn as another one, turned or not, would make two of them alike).
TEST(DrawDigits, TenDigitsDrawAsTenDifferentShapes) {
  for (const std::uint64_t seed : {1ull, 2ull, 3ull}) {
    SCOPED_TRACE(seed);
    std::array<pngPicture, 10> pics;
    for (int d = 0; d < 10; ++d) {
      std::string png;
      ASSERT_TRUE(captcha::drawDigits(std::string(6, static_cast<char>('0' + d)), 240, 80, seed, png));
      pics[d] = decode(png);
      ASSERT_EQ(pics[d].rgba.size(), 240u * 80u * 4u);
    }
    for (int a = 0; a < 10; ++a) {
      for (int b = a + 1; b < 10; ++b) {
        std::size_t differ = 0;
        for (png_uint_32 y = 0; y < 80; ++y) {
          for (png_uint_32 x = 0; x < 240; ++x) {
            differ += ink(pics[a], x, y) != ink(pics[b], x, y) ? 1 : 0;
          }
        }
        EXPECT_GT(differ, 6u * 100u) << a << " and " << b << " draw alike";
      }
    }
  }
}

// The pixels of each 8-connected group of ink pixels, largest first.
std::vector<std::size_t> inkGroups(const pngPicture& pic) {
  std::vector<int> seen(pic.width * pic.height, 0);
  std::vector<std::size_t> sizes;
  std::vector<std::pair<int, int>> todo;
  const int w = static_cast<int>(pic.width);
  const int h = static_cast<int>(pic.height);
  for (int y0 = 0; y0 < h; ++y0) {
    for (int x0 = 0; x0 < w; ++x0) {
      if (seen[y0 * w + x0] != 0 || !ink(pic, x0, y0)) {
        continue;
      }
      std::size_t n = 0;
      todo.assign(1, {x0, y0});
      seen[y0 * w + x0] = 1;
      while (!todo.empty()) {
        const auto [x, y] = todo.back();
        todo.pop_back();
        ++n;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx;
            const int ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < w && ny < h && seen[ny * w + nx] == 0 && ink(pic, nx, ny)) {
              seen[ny * w + nx] = 1;
              todo.push_back({nx, ny});
            }
          }
        }
      }
      sizes.push_back(n);
    }
  }
  std::sort(sizes.rbegin(), sizes.rend());
  return sizes;
}

// Digits that touch, or a line that runs into them, are what makes pictures hard to
// read: every digit is one piece of ink of its own, and whatever else is drawn (the
// line's pieces) is far smaller than any digit.
TEST(DrawDigits, DigitsStandApartAndTheLineTouchesNone) {
  std::uint64_t state = 12345;
  for (int n = 0; n < 300; ++n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::string digits(6, '0');
    for (std::size_t i = 0; i < digits.size(); ++i) {
      digits[i] = static_cast<char>('0' + (state >> (8 + 4 * i)) % 10);
    }
    SCOPED_TRACE(digits + " seed " + std::to_string(state));
    std::string png;
    ASSERT_TRUE(captcha::drawDigits(digits, 240, 80, state, png));
    const std::vector<std::size_t> groups = inkGroups(decode(png));
    ASSERT_GE(groups.size(), 6u);
    EXPECT_GT(groups[5], 300u) << "fewer than six digit-sized pieces of ink";
    if (groups.size() > 6) {
      EXPECT_LT(groups[6], 150u) << "a seventh piece of ink as large as a digit";
    }
  }
}

TEST(DrawDigits, SeedDecidesThePicture) {
  std::string a, b, c;
  ASSERT_TRUE(captcha::drawDigits("555555", 240, 80, 42, a));
  ASSERT_TRUE(captcha::drawDigits("555555", 240, 80, 42, b));
  ASSERT_TRUE(captcha::drawDigits("555555", 240, 80, 43, c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(DrawDigits, OtherSizesComeOutExact) {
  struct size {
    const char* digits;
    int width;
    int height;
  };
  for (const size s : {size{"1234", 100, 30}, size{"5", 1, 1}, size{"0123456789", 2048, 9}, size{"42", 33, 2048}}) {
    std::string png;
    ASSERT_TRUE(captcha::drawDigits(s.digits, s.width, s.height, 1, png)) << s.width << 'x' << s.height;
    const pngPicture pic = decode(png);
    EXPECT_EQ(pic.width, static_cast<png_uint_32>(s.width));
    EXPECT_EQ(pic.height, static_cast<png_uint_32>(s.height));
  }
}

TEST(DrawDigits, RefusesWhatCannotBeDrawn) {
  struct badCase {
    std::string digits;
    int width;
    int height;
  };
  const badCase cases[] = {
      {"", 240, 80},        {"12a456", 240, 80},     {"12 456", 240, 80},
      {"-1", 240, 80},      {std::string("1\0", 2), 240, 80}, {std::string(65, '7'), 240, 80},
      {"123456", 0, 80},    {"123456", 240, 0},      {"123456", -240, 80},
      {"123456", 4096, 80}, {"123456", 240, 100000},
  };
  for (const badCase& c : cases) {
    std::string png = "left over";
    EXPECT_FALSE(captcha::drawDigits(c.digits, c.width, c.height, 1, png)) << '"' << c.digits << "\" " << c.width << 'x' << c.height;
    EXPECT_TRUE(png.empty());
  }
}

}  // namespace
