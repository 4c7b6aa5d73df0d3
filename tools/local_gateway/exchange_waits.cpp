#include "exchange_waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace gateway {

namespace asio = boost::asio;

struct journalWaits::waiter {
  const exchangeFilter& filter;
  journalRange range;  // everything up to range.after is looked at already
  std::size_t min = 1;
  std::size_t settledCount = 0;  // what passed of it
  asio::steady_timer& timer;
  bool matched = false;
};

// A wait's place among those that lookAgain() goes through, for as long as its frame
// lives. Counted before its first look, so that a filing after that look pokes.
class journalWaits::place {
 public:
  place(journalWaits& waits, waiter& w) : waits_(waits), w_(w) {
    waits_.waiters_.push_back(&w_);
    waits_.count_.fetch_add(1);
  }
  ~place() {
    std::erase(waits_.waiters_, &w_);
    waits_.count_.fetch_sub(1);
  }
  place(const place&) = delete;
  place& operator=(const place&) = delete;

 private:
  journalWaits& waits_;
  waiter& w_;
};

void journalWaits::filed(std::uint64_t) noexcept { poke(); }
void journalWaits::changed(std::uint64_t) noexcept { poke(); }

void journalWaits::poke() noexcept {
  if (count_.load() == 0 || posted_.exchange(true)) return;
  try {
    asio::post(executor_, [this] { lookAgain(); });
  } catch (...) {
    posted_.store(false);  // the next filing tries again
  }
}

void journalWaits::lookAgain() noexcept {
  // Cleared first: a filing from here on posts another look.
  posted_.store(false);
  for (waiter* w : waiters_) {
    try {
      if (w->matched || !satisfied(*w)) continue;
    } catch (...) {
      continue;  // out of memory for a batch: the next look, or the deadline, tells
    }
    w->matched = true;
    // Its coroutine resumes later, through the executor: waiters_ stays as it is here.
    w->timer.cancel();
  }
}

bool journalWaits::satisfied(waiter& w) const {
  static constexpr std::size_t batch = 64;
  journalRange r{w.range.after, std::min(w.range.before, journal_.latest() + 1), false};
  std::size_t pending = 0;  // of entries that may still change
  bool prefix = true;       // all looked at so far stays as it is
  const journalFilter fixed = [&w](const journalEntry& e) { return w.filter.takesFixed(e); };
  for (;;) {
    const std::vector<journalEntry> found = journal_.scan(r, batch, fixed);
    for (const journalEntry& e : found) {
      const bool counts = w.filter.takes(e) && (w.filter.namesState() || e.settled());
      if (prefix && e.settled()) {
        w.range.after = e.seq;
        if (counts) ++w.settledCount;
      } else {
        prefix = false;
        if (counts) ++pending;
      }
      if (w.settledCount + pending >= w.min) return true;
    }
    if (found.size() < batch) {
      // Those the fixed filters left out never pass: the next look starts past them.
      if (prefix) w.range.after = std::max(w.range.after, r.after);
      return false;
    }
  }
}

asio::awaitable<journalWaits::outcome> journalWaits::wait(const exchangeFilter& filter, journalRange range,
                                                          std::size_t min, std::chrono::milliseconds limit) {
  if (count_.load() >= maxWaits) co_return outcome::refused;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  range.newestFirst = false;
  waiter w{filter, range, std::max<std::size_t>(min, 1), 0, timer, false};
  place in(*this, w);
  if (satisfied(w)) co_return outcome::matched;
  if (limit <= std::chrono::milliseconds::zero()) co_return outcome::timedOut;
  timer.expires_after(limit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // A wake-up and the deadline may come together: what is there decides.
  co_return w.matched || satisfied(w) ? outcome::matched : outcome::timedOut;
}

}  // namespace gateway
