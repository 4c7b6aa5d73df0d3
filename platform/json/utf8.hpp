// UTF-8 helpers shared by the reader and the writer (internal to the JSON unit).
#pragma once

#include <cstddef>
#include <string>

namespace json::utf8 {

// The replacement character U+FFFD in UTF-8.
inline constexpr char replacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence of a non-ASCII character starting at `p`
// (2 to 4), or 0 when the byte at `p` does not start one: a stray continuation byte,
// a lead byte that is never valid (C0, C1, F5..FF), an overlong form, a surrogate
// (ED A0..BF), a code point above U+10FFFF, or a sequence cut short. Each such byte
// counts as invalid on its own, so the caller replaces it and retries at p + 1.
inline std::size_t sequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
  const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const std::size_t avail = static_cast<std::size_t>(end - p);
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Appends code point `cp` (not a surrogate, at most U+10FFFF) in UTF-8.
inline void append(std::string& out, char32_t cp) {
  const auto byte = [](char32_t b) { return static_cast<char>(static_cast<unsigned char>(b)); };
  if (cp < 0x80) {
    out += byte(cp);
  } else if (cp < 0x800) {
    out += byte(0xC0 | (cp >> 6));
    out += byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += byte(0xE0 | (cp >> 12));
    out += byte(0x80 | ((cp >> 6) & 0x3F));
    out += byte(0x80 | (cp & 0x3F));
  } else {
    out += byte(0xF0 | (cp >> 18));
    out += byte(0x80 | ((cp >> 12) & 0x3F));
    out += byte(0x80 | ((cp >> 6) & 0x3F));
    out += byte(0x80 | (cp & 0x3F));
  }
}

}  // namespace json::utf8
