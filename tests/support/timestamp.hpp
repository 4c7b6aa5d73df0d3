// Checks of the 20 bytes in front of every log line.
#pragma once

#include <cctype>
#include <string_view>

namespace testing_support {

// True for "YYYY/MM/DD HH:MM:SS " (digits where the pattern has 9s).
inline bool isTimestamp(std::string_view text) {
  constexpr std::string_view pattern = "9999/99/99 99:99:99 ";
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool ok = pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace testing_support
