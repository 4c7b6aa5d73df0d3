// Whole decimal numbers as the command line and the inspector's API take them: digits
// only, no sign, no spaces, within a stated range.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace text {

// The number `text` spells when it lies in [low, high]; nullopt for anything else.
inline std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < low || n > high) return {};
  return n;
}

}  // namespace text
