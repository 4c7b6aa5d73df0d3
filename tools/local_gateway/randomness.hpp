// The program's random numbers: the system's strong source, or, with a seed, one
// sequence that every run repeats.
#pragma once

#include "captcha/random_source.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace gateway {

// Thread-safe. Seeded, it hands out the outputs of SplitMix64 from the seed, the n-th
// computed from n alone, so that a draw costs one atomic addition and no lock, and
// each fill() takes a contiguous run of them: whatever draws one after another gets
// the same numbers on every run. That generator's outputs are evenly spread (it passes
// BigCrush), which is all a test run asks of them; being predictable is the point, so
// a seeded source must face nothing but tests.
class randomness final : public captcha::randomSource {
 public:
  // The system's source (captcha::systemRandom).
  randomness() noexcept = default;
  explicit randomness(std::optional<std::uint64_t> seed) noexcept : seed_(seed) {}
  randomness(const randomness&) = delete;
  randomness& operator=(const randomness&) = delete;

  void fill(std::span<unsigned char> out) override;
  std::uint64_t next();
  // Uniform in [0, n); 0 for n = 0.
  std::uint64_t below(std::uint64_t n);

  const std::optional<std::uint64_t>& seed() const noexcept { return seed_; }

 private:
  std::uint64_t seededWord(std::uint64_t n) const noexcept;

  const std::optional<std::uint64_t> seed_;
  std::atomic<std::uint64_t> drawn_{0};  // seeded words handed out
};

}  // namespace gateway
