// PNG files read back whole with libpng, every pixel expanded to 8-bit RGBA.
#pragma once

#include <png.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct pngPicture {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool colourMapped = false;  // stored with a palette (PLTE)
  bool hasAlpha = false;      // stored with transparency; for a palette, a tRNS chunk
  std::vector<unsigned char> rgba;  // 4 bytes a pixel, row by row from the top

  // The pixel's red, green, blue and alpha.
  const unsigned char* at(png_uint_32 x, png_uint_32 y) const { return &rgba[(y * width + x) * 4]; }
};

// The picture `png` holds; nullopt when libpng cannot read all of it, with what libpng
// said in `failure` when given.
inline std::optional<pngPicture> readPng(std::string_view png, std::string* failure = nullptr) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  const auto failed = [&] {
    if (failure) *failure = image.message;
    png_image_free(&image);
    return std::nullopt;
  };
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return failed();
  pngPicture pic;
  pic.width = image.width;
  pic.height = image.height;
  pic.colourMapped = (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
  pic.hasAlpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  pic.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pic.rgba.data(), 0, nullptr) == 0) return failed();
  return pic;
}

}  // namespace testing_support
