// Where the CAPTCHA store's random bytes come from.
#pragma once

#include <span>

namespace captcha {

// Any thread may call fill() at any time. A source that is to give the same challenges
// on every run hands out one sequence and gives each call a contiguous piece of it, so
// that challenges created one after another draw the same bytes in the same order.
class randomSource {
 public:
  // Fills `out`; throws std::system_error when the source fails.
  virtual void fill(std::span<unsigned char> out) = 0;

 protected:
  ~randomSource() = default;
};

// The operating system's cryptographically strong source (hostsystem::fillRandom),
// fetched a block at a time by each thread so that a challenge costs no system call of
// its own; each byte is handed out once.
randomSource& systemRandom() noexcept;

}  // namespace captcha
