// Requests that wait for the journal (GET /api/exchanges?wait=MS): each waits on a timer
// of its own on the inspector's one I/O thread; the journal's listener, called on the
// main port's threads, posts one look at them all there. No thread waits, nothing polls.
#pragma once

#include "exchange_filter.hpp"
#include "journal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

namespace gateway {

class journalWaits final : public journalListener {
 public:
  // Past this many waits at once, another is refused (503).
  static constexpr std::size_t maxWaits = 1024;
  static constexpr std::chrono::milliseconds longestWait{60'000};

  explicit journalWaits(const journal& j) noexcept : journal_(j) {}
  journalWaits(const journalWaits&) = delete;
  journalWaits& operator=(const journalWaits&) = delete;

  // The executor of the thread that every wait runs on; set before the first wait and
  // the first filing, and kept alive while exchanges may be filed.
  void runOn(boost::asio::any_io_executor executor) { executor_ = std::move(executor); }

  enum class outcome { matched, timedOut, refused };
  // Waits, at most `limit`, until at least `min` entries in `range` pass `filter`,
  // counting settled ones only (an exchange once it ended, an action) unless the
  // filter names a state; `refused` at once when maxWaits wait already. Runs on the
  // executor given to runOn().
  boost::asio::awaitable<outcome> wait(const exchangeFilter& filter, journalRange range, std::size_t min,
                                       std::chrono::milliseconds limit);

  // Waits now.
  std::size_t waiting() const noexcept { return count_.load(); }

  void filed(std::uint64_t watermark) noexcept override;
  void changed(std::uint64_t seq) noexcept override;

 private:
  struct waiter;
  class place;

  // Posts one lookAgain() unless one is posted already; from any thread.
  void poke() noexcept;
  // Wakes every wait whose entries came; on the waits' thread.
  void lookAgain() noexcept;
  // Whether its entries are there. What stays as it is (settled entries, and those the
  // filter can never take) is looked at once: the next look starts past it.
  bool satisfied(waiter& w) const;

  const journal& journal_;
  boost::asio::any_io_executor executor_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> posted_{false};
  std::vector<waiter*> waiters_;  // on the waits' thread only
};

}  // namespace gateway
