#include "captcha/captcha_picture.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct picture {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool colourMapped = false;  // a PLTE palette
  bool hasAlpha = false;      // for a palette: a tRNS chunk
  std::vector<unsigned char> rgba;

  const unsigned char* at(png_uint_32 x, png_uint_32 y) const { return &rgba[(y * width + x) * 4]; }
  bool transparent(png_uint_32 x, png_uint_32 y) const { return at(x, y)[3] == 0; }
  // Solid ink: opaque and dark (the halo round it is white).
  bool ink(png_uint_32 x, png_uint_32 y) const {
    const unsigned char* p = at(x, y);
    return p[3] == 255 && p[0] + p[1] + p[2] < 384;
  }
};

// Reads a PNG file back with libpng, expanded to 8-bit RGBA.
picture decode(const std::string& png) {
  picture pic;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    ADD_FAILURE() << "libpng cannot read the picture: " << image.message;
    return pic;
  }
  pic.width = image.width;
  pic.height = image.height;
  pic.colourMapped = (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
  pic.hasAlpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  pic.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pic.rgba.data(), 0, nullptr) == 0) {
    ADD_FAILURE() << "libpng cannot decode the picture: " << image.message;
    pic.rgba.clear();
  }
  return pic;
}

// The IHDR colour type and bit depth, straight from the file's bytes.
std::pair<int, int> colourTypeAndDepth(const std::string& png) {
  if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) {
    return {-1, -1};
  }
  return {static_cast<unsigned char>(png[25]), static_cast<unsigned char>(png[24])};
}

TEST(drawDigits, PaletteWithTransparencyOnAClearBackground) {
  for (const std::uint64_t seed : {0ull, 1ull, 0x9e3779b97f4a7c15ull, ~0ull}) {
    SCOPED_TRACE(seed);
    std::string png;
    ASSERT_TRUE(captcha::drawDigits("407193", 240, 80, seed, png));
    EXPECT_LT(png.size(), 4096u);
    EXPECT_EQ(colourTypeAndDepth(png), std::make_pair(PNG_COLOR_TYPE_PALETTE, 4));
    const picture pic = decode(png);
    ASSERT_EQ(pic.width, 240u);
    ASSERT_EQ(pic.height, 80u);
    EXPECT_TRUE(pic.colourMapped);
    EXPECT_TRUE(pic.hasAlpha) << "no tRNS chunk";
    ASSERT_EQ(pic.rgba.size(), 240u * 80u * 4u);

    for (const auto& [x, y] : std::array<std::pair<png_uint_32, png_uint_32>, 4>{{{0, 0}, {239, 0}, {0, 79}, {239, 79}}}) {
      EXPECT_TRUE(pic.transparent(x, y)) << "corner " << x << ',' << y;
    }
    std::size_t clear = 0;
    std::array<std::size_t, 6> inkPerDigit{};
    for (png_uint_32 y = 0; y < 80; ++y) {
      for (png_uint_32 x = 0; x < 240; ++x) {
        clear += pic.transparent(x, y) ? 1 : 0;
        inkPerDigit[x / 40] += pic.ink(x, y) ? 1 : 0;
      }
    }
    EXPECT_GT(clear, 240u * 80u * 6 / 10) << "most of the background is fully transparent";
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_GT(inkPerDigit[i], 150u) << "too little ink where digit " << i << " belongs";
    }
  }
}

// An 8 carries far more ink than a 1, so the ink per column shows the order.
TEST(drawDigits, DigitsRunLeftToRight) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    for (const std::string digits : {"181818", "818181"}) {
      SCOPED_TRACE(digits + " seed " + std::to_string(seed));
      std::string png;
      ASSERT_TRUE(captcha::drawDigits(digits, 240, 80, seed, png));
      const picture pic = decode(png);
      ASSERT_EQ(pic.rgba.size(), 240u * 80u * 4u);
      std::array<std::size_t, 6> inkPerDigit{};
      for (png_uint_32 y = 0; y < 80; ++y) {
        for (png_uint_32 x = 0; x < 240; ++x) {
          inkPerDigit[x / 40] += pic.ink(x, y) ? 1 : 0;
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

TEST(drawDigits, SeedDecidesThePicture) {
  std::string a, b, c;
  ASSERT_TRUE(captcha::drawDigits("555555", 240, 80, 42, a));
  ASSERT_TRUE(captcha::drawDigits("555555", 240, 80, 42, b));
  ASSERT_TRUE(captcha::drawDigits("555555", 240, 80, 43, c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(drawDigits, OtherSizesComeOutExact) {
  struct size {
    const char* digits;
    int width;
    int height;
  };
  for (const size s : {size{"1234", 100, 30}, size{"5", 1, 1}, size{"0123456789", 2048, 9}, size{"42", 33, 2048}}) {
    std::string png;
    ASSERT_TRUE(captcha::drawDigits(s.digits, s.width, s.height, 1, png)) << s.width << 'x' << s.height;
    const picture pic = decode(png);
    EXPECT_EQ(pic.width, static_cast<png_uint_32>(s.width));
    EXPECT_EQ(pic.height, static_cast<png_uint_32>(s.height));
  }
}

TEST(drawDigits, RefusesWhatCannotBeDrawn) {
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
