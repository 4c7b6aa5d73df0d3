// Writes CAPTCHA pictures for reading by eye and by OCR: for each of COUNT challenges of
// six random digits, DIR/NNNN.png is the picture exactly as a client receives it,
// DIR/NNNN-white.png the same picture flattened on white and scaled SCALE times
// (bilinear), and with --dark also DIR/NNNN-dark.png, flattened on a dark grey.
// DIR/digits.txt lists "NNNN DIGITS" a line. The digits and the pictures' seeds come
// from a generator seeded with --seed (default 1), so a run can be repeated exactly.
//
//   captcha_samples DIR COUNT [--scale N] [--seed S] [--dark]
#include "captcha/captcha_picture.hpp"
#include "support/png_reader.hpp"

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int width = 240;
constexpr int height = 80;

struct rgb {
  double r, g, b;
};

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// Decodes `png` to RGBA with libpng, puts `background` behind it and scales it `scale`
// times with bilinear interpolation; writes the result as an 8-bit RGB PNG.
bool flatten(const std::string& png, rgb background, int scale, const std::string& path) {
  const std::optional<testing_support::pngPicture> in = testing_support::readPng(png);
  if (!in) {
    return false;
  }
  const std::vector<unsigned char>& rgba = in->rgba;
  const int w = static_cast<int>(in->width);
  const int h = static_cast<int>(in->height);
  std::vector<double> flat(static_cast<std::size_t>(w * h * 3));
  for (int i = 0; i < w * h; ++i) {
    const double a = rgba[i * 4 + 3] / 255.0;
    const double bg[3] = {background.r, background.g, background.b};
    for (int c = 0; c < 3; ++c) {
      flat[i * 3 + c] = rgba[i * 4 + c] * a + bg[c] * (1 - a);
    }
  }
  const int sw = w * scale;
  const int sh = h * scale;
  std::vector<unsigned char> out(static_cast<std::size_t>(sw * sh * 3));
  for (int y = 0; y < sh; ++y) {
    const double fy = std::min(std::max((y + 0.5) / scale - 0.5, 0.0), h - 1.0);
    const int y0 = static_cast<int>(fy);
    const int y1 = std::min(y0 + 1, h - 1);
    const double ty = fy - y0;
    for (int x = 0; x < sw; ++x) {
      const double fx = std::min(std::max((x + 0.5) / scale - 0.5, 0.0), w - 1.0);
      const int x0 = static_cast<int>(fx);
      const int x1 = std::min(x0 + 1, w - 1);
      const double tx = fx - x0;
      for (int c = 0; c < 3; ++c) {
        const auto at = [&](int px, int py) { return flat[(py * w + px) * 3 + c]; };
        const double v = (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) +
                         (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
        out[(y * sw + x) * 3 + c] = static_cast<unsigned char>(v + 0.5);
      }
    }
  }
  png_image o;
  std::memset(&o, 0, sizeof o);
  o.version = PNG_IMAGE_VERSION;
  o.width = static_cast<png_uint_32>(sw);
  o.height = static_cast<png_uint_32>(sh);
  o.format = PNG_FORMAT_RGB;
  o.flags = PNG_IMAGE_FLAG_FAST;
  return png_image_write_to_file(&o, path.c_str(), 0, out.data(), 0, nullptr) != 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: captcha_samples DIR COUNT [--scale N] [--seed S] [--dark]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    usage();
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  int scale = 3;
  std::uint64_t seed = 1;
  bool dark = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) {
      scale = std::atoi(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--dark") {
      dark = true;
    } else {
      usage();
    }
  }
  if (count < 1 || scale < 1 || scale > 8) {
    usage();
  }

  std::mt19937_64 rnd(seed);
  std::ofstream list(dir + "/digits.txt");
  for (int n = 0; n < count; ++n) {
    std::string digits(6, '0');
    for (char& d : digits) {
      d = static_cast<char>('0' + rnd() % 10);
    }
    std::string png;
    if (!captcha::drawDigits(digits, width, height, rnd(), png)) {
      std::fprintf(stderr, "captcha_samples: cannot draw %s\n", digits.c_str());
      return 1;
    }
    char name[16];
    std::snprintf(name, sizeof name, "%04d", n);
    const std::string base = dir + "/" + name;
    if (!writeFile(base + ".png", png) || !flatten(png, {255, 255, 255}, scale, base + "-white.png") ||
        (dark && !flatten(png, {32, 33, 36}, scale, base + "-dark.png"))) {
      std::fprintf(stderr, "captcha_samples: cannot write %s\n", base.c_str());
      return 1;
    }
    list << name << ' ' << digits << '\n';
  }
  return list.flush() ? 0 : 1;
}
