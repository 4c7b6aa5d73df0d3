// Drawing a CAPTCHA challenge: a row of digits as a small palette PNG picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace captcha {

// Writes one PNG file of exactly width × height pixels into `png` (replacing what it
// held): the digits of `digits` (bytes '0'..'9') in order, left to right, in one ink on
// a fully transparent background, as a 1-bit palette image. `seed` drives the choice of
// each digit's pose (turn, slant, size) and place and the line behind them, so that
// pictures differ; the same seed gives the same picture. Returns false, leaving `png`
// empty, when the arguments cannot be drawn (no digits or more than 64, a byte that is
// not a digit, a side below 1 or above 2048 pixels) or its zlib stream cannot be
// written; throws std::bad_alloc when memory runs out. Thread-safe.
//
// Six digits in 240 x 80 are copied from digits drawn once per process in every pose;
// other sizes draw each digit for the picture, at far greater cost.
bool drawDigits(std::string_view digits, int width, int height, std::uint64_t seed, std::string& png);

// Draws the digits that 240 x 80 pictures of six are copied from, unless that is done
// already; otherwise the first such picture does it (some tens of milliseconds).
// Thread-safe.
void prepareDigits();

}  // namespace captcha
