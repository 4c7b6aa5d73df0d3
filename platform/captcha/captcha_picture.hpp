// Drawing a CAPTCHA challenge: a row of digits as a small palette PNG picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace captcha {

// Writes one PNG file of exactly width × height pixels into `png` (replacing what it
// held): the digits of `digits` (bytes '0'..'9') in order, left to right, on a fully
// transparent background. `seed` drives the small per-glyph jitter (rotation, offset,
// size) so that pictures differ; the same seed gives the same picture. Returns false,
// leaving `png` empty, when the arguments cannot be drawn (no digits or more than 64,
// a byte that is not a digit, a side below 1 or above 2048 pixels) or libpng fails.
// Thread-safe; the first call in a process also builds the glyphs' distance fields.
bool drawDigits(std::string_view digits, int width, int height, std::uint64_t seed, std::string& png);

}  // namespace captcha
