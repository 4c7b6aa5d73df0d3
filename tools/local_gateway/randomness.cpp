#include "randomness.hpp"

#include <cstddef>

namespace gateway {

std::uint64_t randomness::seededWord(std::uint64_t n) const noexcept {
  std::uint64_t z = *seed_ + (n + 1) * 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

void randomness::fill(std::span<unsigned char> out) {
  if (!seed_) {
    captcha::systemRandom().fill(out);
    return;
  }
  const std::size_t words = (out.size() + 7) / 8;
  std::uint64_t n = drawn_.fetch_add(words, std::memory_order_relaxed);
  // Byte by byte, least significant first: the same bytes on every machine.
  for (std::size_t i = 0; i < out.size(); i += 8, ++n) {
    const std::uint64_t word = seededWord(n);
    for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
}

std::uint64_t randomness::next() {
  if (seed_) return seededWord(drawn_.fetch_add(1, std::memory_order_relaxed));
  unsigned char bytes[8];
  captcha::systemRandom().fill(bytes);
  std::uint64_t word = 0;
  for (int j = 0; j < 8; ++j) word |= static_cast<std::uint64_t>(bytes[j]) << (8 * j);
  return word;
}

std::uint64_t randomness::below(std::uint64_t n) {
  if (n == 0) return 0;
  // Words below 2^64 mod n are drawn again: what is left is a whole number of runs of
  // n values, so every residue is equally likely.
  const std::uint64_t limit = -n % n;
  for (;;) {
    const std::uint64_t word = next();
    if (word >= limit) return word % n;
  }
}

}  // namespace gateway
