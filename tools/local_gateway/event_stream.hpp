// The inspector's event stream (Server-Sent Events): what happens on the main port and
// in the program's tables, as it happens, to a few subscribers at once.
#pragma once

#include "conventions.hpp"
#include "inspector_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// Safe to publish to from any thread. Publishing never waits on a subscriber: each has
// a queue of bounded size, and one that falls that far behind is sent a last
// `overflow` event and closed. One that takes nothing for `stallLimit` while a piece
// waits to go out is closed too.
//
// The hub must outlive the I/O contexts its subscribers run on (shut the server down
// first): a wake-up posted there refers to it.
//
// A subscriber is served by a coroutine on its connection's executor, which runs on one
// thread (each I/O context of the server does, whatever the server's thread count): a
// wake-up posted there runs only once the coroutine has suspended, so its timer is never
// touched by two threads at once, and a wake-up that finds the coroutine writing again
// is dropped.
class eventHub {
 public:
  static constexpr std::size_t maxSubscribers = 16;
  static constexpr std::size_t queueBytes = 4u << 20;
  // An idle stream gets a comment this often, so that a reader that left is noticed.
  static constexpr std::chrono::milliseconds defaultKeepAlive{10'000};

  explicit eventHub(std::chrono::milliseconds stallLimit = defaultEventStallLimit,
                    std::chrono::milliseconds keepAlive = defaultKeepAlive)
      : stallLimit_(stallLimit), keepAlive_(keepAlive) {}
  eventHub(const eventHub&) = delete;
  eventHub& operator=(const eventHub&) = delete;

  // Whether anyone listens: publishers check it before they make an event's text.
  bool active() const noexcept { return count_.load(std::memory_order_acquire) > 0; }
  // Queues the event for every subscriber; `data` is one line of JSON.
  void publish(std::string_view event, std::string_view data);
  // The same for an event's whole text, as eventText() makes it (a publisher that
  // writes a large event straight into its text spares a copy).
  void publishText(std::string text);

  // Serves one subscriber on the inspector's port until it leaves, overflows or the
  // server goes: the reply's head, then `greeting` (whole events), then the events
  // published from its subscription on. Answers 503 when maxSubscribers are served.
  // `greeting` is called once the subscription is in place, so that nothing published
  // after what it reports is missed.
  boost::asio::awaitable<void> serve(replyWriter& w, request& r, std::function<std::string()> greeting);

  // One SSE event's text.
  static std::string eventText(std::string_view event, std::string_view data);

 private:
  // Every event is kept once, in one log, however many subscribers take it: publishing
  // costs the main port's threads one short lock and no copy per subscriber. Each
  // subscriber has a cursor into the log; what no cursor needs any more goes.
  struct logged {
    std::uint64_t seq = 0;
    std::shared_ptr<const std::string> text;
  };
  // All of it under the hub's lock.
  struct subscriber {
    std::uint64_t cursor = 0;  // seq of the next event it takes
    std::size_t pendingBytes = 0;
    std::size_t pendingEvents = 0;
    std::size_t dropped = 0;
    bool overflowed = false;
    bool idle = false;   // its coroutine waits for events on `timer`, and only then may be woken
    bool woken = false;  // a wake-up is posted for it and has not run yet
    boost::asio::steady_timer* timer = nullptr;  // in the serving coroutine's frame
  };
  class subscription;

  // Wakes the subscribers marked woken whose timers run on `executor`; posted there.
  void wakeOn(const boost::asio::any_io_executor& executor);
  // Drops what every cursor has passed; with mu_ held.
  void trim();
  // Sends a piece, giving up after stallLimit_; false when it did not all go out.
  boost::asio::awaitable<bool> send(request& r, boost::asio::steady_timer& timer, std::string_view piece);

  const std::chrono::milliseconds stallLimit_;
  const std::chrono::milliseconds keepAlive_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<subscriber>> subscribers_;
  std::deque<logged> log_;        // oldest first, seqs without gaps
  std::uint64_t nextSeq_ = 1;     // of the next event published
  // The executors a wake-up is posted to and has not run on yet: at most one each.
  std::vector<boost::asio::any_io_executor> wakesQueued_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace gateway
