// The memory that request bodies being read into memory may hold together, for the whole
// server: past it a new body is refused (503, see connection.hpp) rather than let many
// slow bodies take the process's memory. Bodies the server reads and drops keep nothing
// and take none of it.
#pragma once

#include "log/logger.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace httpserver {

// A few hundred bodies of the largest size served (request::maxBodyInMemory) at once.
inline constexpr std::size_t defaultBodyBudget = 256u << 20;

class bodyBudget {
 public:
  // `log` tells of each spell of refusals: a line when the first body is refused, and
  // one with their count once the bodies hold half the bound or less, a second or more
  // after the last refusal.
  explicit bodyBudget(logging::logger& log, std::size_t limit = defaultBodyBudget) noexcept
      : log_(log), limit_(limit) {}
  bodyBudget(const bodyBudget&) = delete;
  bodyBudget& operator=(const bodyBudget&) = delete;

  // Set before any body is read.
  void setLimit(std::size_t bytes) noexcept { limit_ = bytes; }
  std::size_t limit() const noexcept { return limit_; }
  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

  // What one body holds of the budget, given back when it is destroyed.
  class allowance {
   public:
    explicit allowance(bodyBudget& budget) noexcept : budget_(budget) {}
    ~allowance() { budget_.give(held_); }
    allowance(const allowance&) = delete;
    allowance& operator=(const allowance&) = delete;

    // Holds `bytes` in all, taking what it lacks; false when the budget cannot spare
    // it, or the system has not that much memory to give (the body is then to be
    // refused).
    bool cover(std::size_t bytes) noexcept;
    bool refused() const noexcept { return refused_; }

   private:
    bodyBudget& budget_;
    std::size_t held_ = 0;
    bool refused_ = false;
  };

 private:
  bool take(std::size_t bytes) noexcept;
  void give(std::size_t bytes) noexcept;
  void refuse(std::size_t held, const char* why) noexcept;

  logging::logger& log_;
  std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> refusing_{false};  // a spell of refusals is going on
  std::atomic<std::uint64_t> refusals_{0};  // in the current spell
  std::atomic<std::int64_t> lastRefusal_{0};  // steady clock, nanoseconds
};

}  // namespace httpserver
