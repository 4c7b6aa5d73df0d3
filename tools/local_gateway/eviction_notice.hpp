// The log lines that tell of entries a budget evicted: at most one a minute, and none
// of the count left untold when the evictions stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

namespace gateway {

inline constexpr std::chrono::minutes evictionNoticeInterval{1};

// The first eviction of a burst is told at once; the ones after it are counted and told
// together when the next line is due, `interval` after the one before, by a timer on
// `executor` if nothing else comes by then. So every eviction is told once, and a flood
// costs a line a minute.
class evictionNotice {
 public:
  using writer = std::function<void(std::size_t evicted)>;

  evictionNotice(boost::asio::any_io_executor executor, std::chrono::nanoseconds interval, writer write);
  evictionNotice(const evictionNotice&) = delete;
  evictionNotice& operator=(const evictionNotice&) = delete;

  // Counts `evicted` more. Writes the line on the calling thread when it is due,
  // otherwise leaves it to the timer. Nothing is ever thrown: should the timer fail to
  // start, the count waits for the next call.
  void add(std::size_t evicted) noexcept;

 private:
  using clock = std::chrono::steady_clock;
  void arm(clock::time_point at);
  void due() noexcept;

  const boost::asio::any_io_executor executor_;
  const std::chrono::nanoseconds interval_;
  const writer write_;
  std::mutex mu_;
  // Guarded by mu_:
  std::size_t untold_ = 0;
  clock::time_point nextLine_ = clock::time_point::min();
  bool armed_ = false;
};

}  // namespace gateway
