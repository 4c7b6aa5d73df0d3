// The clock every duration of the gateway is measured on: the steady clock plus an offset
// that a test may move forward, so that a state which takes minutes or a day to reach
// is reached at once.
#pragma once

#include "tables.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace gateway {

// One advance moves the clock by at most this much; all of them together by at most
// maxClockOffset, far inside what an instant can hold.
inline constexpr std::chrono::hours maxClockAdvance{24 * 30};
inline constexpr std::chrono::hours maxClockOffset{24 * 365 * 100};

// Thread-safe; a reading costs the steady clock's and one atomic load. Until the first
// advance it reads exactly the steady clock.
class gatewayClock {
 public:
  instant now() const noexcept { return clock::now() + offset(); }
  std::chrono::nanoseconds offset() const noexcept {
    return std::chrono::nanoseconds(offset_.load(std::memory_order_acquire));
  }

  // Moves the clock forward by `by`. Refused (false, nothing changed) unless
  // 0 < by <= maxClockAdvance and the offset stays within maxClockOffset.
  bool advance(std::chrono::nanoseconds by) noexcept {
    if (by <= std::chrono::nanoseconds::zero() || by > maxClockAdvance) return false;
    std::int64_t was = offset_.load(std::memory_order_relaxed);
    do {
      if (std::chrono::nanoseconds(was) + by > maxClockOffset) return false;
    } while (!offset_.compare_exchange_weak(was, was + by.count(), std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    return true;
  }

  // The wall-clock time at which this clock reads (or read) `t`: an instant a minute
  // ahead is a minute from the wall clock's now, whatever the offset. So a deadline
  // that an advance brought closer shows closer, and an instant that an advance pushed
  // a day into the past shows a day ago, as the gateway counts it.
  std::chrono::system_clock::time_point wallTimeOf(instant t) const noexcept {
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - now());
  }

  // For the tables, which take a clock function.
  clockFunction function() const {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> offset_{0};  // nanoseconds, never decreasing
};

}  // namespace gateway
