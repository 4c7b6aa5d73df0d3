/*
 * Counts the bytes that request bodies hold against one shared limit, with atomics instead of a
 * lock. An allowance asks take() for the part it lacks and returns its whole holding through
 * give() when destroyed. Both kinds of refusal go through refuse(), which opens a logged spell
 * that only a later give() closes.
 */
#include "http/body_budget.hpp"

#include <chrono>
#include <cstdlib>

namespace httpserver {
namespace {

std::int64_t now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the system can give `bytes` now. Asked of malloc() directly: a failing
// operator new would spend the process's memory reserve, which is kept for the small
// allocations of code that unwinds.
bool memoryFor(std::size_t bytes) noexcept {
  void* p = std::malloc(bytes);
  std::free(p);
  return p != nullptr;
}

}  // namespace

bool bodyBudget::allowance::cover(std::size_t bytes) noexcept {
  if (bytes <= held_) return true;
  if (!budget_.take(bytes - held_)) {
    refused_ = true;
    return false;
  }
  // Recorded before the memory check, so that the destructor gives these bytes back even when that
  // check fails.
  held_ = bytes;
  if (!memoryFor(bytes)) {
    budget_.refuse(budget_.held(), "memory is short");
    refused_ = true;
    return false;
  }
  return true;
}

bool bodyBudget::take(std::size_t bytes) noexcept {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting cannot overflow as a sum could: with a limit of 100 and 90 held, 20 exceeds the
    // 10 left. A failed exchange reloads `held`, so the bound is tested again.
    if (held > limit_ || bytes > limit_ - held) {
      refuse(held, "at their bound");
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void bodyBudget::refuse(std::size_t held, const char* why) noexcept {
  refusals_.fetch_add(1, std::memory_order_relaxed);
  lastRefusal_.store(now(), std::memory_order_relaxed);
  if (!refusing_.exchange(true, std::memory_order_relaxed)) {
    log_.line("http: new request bodies are refused with 503 (%s): request bodies hold %d of %d bytes", why, held,
              limit_);
  }
}

void bodyBudget::give(std::size_t bytes) noexcept {
  // An allowance that took nothing must not end a spell.
  if (bytes == 0) return;
  const std::size_t held = held_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  if (held > limit_ / 2 || !refusing_.load(std::memory_order_relaxed)) return;
  if (now() - lastRefusal_.load(std::memory_order_relaxed) < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) {
    return;
  }
  // When several threads get here together, the exchange lets one of them log.
  if (refusing_.exchange(false, std::memory_order_relaxed)) {
    log_.line("http: request bodies hold %d bytes again; %d were refused", held,
              refusals_.exchange(0, std::memory_order_relaxed));
  }
}

}  // namespace httpserver
