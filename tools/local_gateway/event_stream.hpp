// The inspector's event stream (Server-Sent Events): what happens on the main port and
// in the program's tables, as it happens, to a few subscribers at once.
#pragma once

#include "conventions.hpp"
#include "inspector_limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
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
class eventHub {
 public:
  static constexpr std::size_t maxSubscribers = 16;
  static constexpr std::size_t queueBytes = 4u << 20;
  // An idle stream gets a comment this often, so that a reader that left is noticed.
  static constexpr std::chrono::seconds keepAlive{10};

  explicit eventHub(std::chrono::milliseconds stallLimit = defaultEventStallLimit) : stallLimit_(stallLimit) {}
  eventHub(const eventHub&) = delete;
  eventHub& operator=(const eventHub&) = delete;

  // Whether anyone listens: publishers check it before they make an event's text.
  bool active() const noexcept { return count_.load(std::memory_order_acquire) > 0; }
  // Queues the event for every subscriber; `data` is one line of JSON.
  void publish(std::string_view event, std::string_view data);

  // Serves one subscriber on the inspector's port until it leaves, overflows or the
  // server goes: the reply's head, then `greeting` (whole events), then the events
  // published from its subscription on. Answers 503 when maxSubscribers are served.
  // `greeting` is called once the subscription is in place, so that nothing published
  // after what it reports is missed.
  boost::asio::awaitable<void> serve(replyWriter& w, request& r, std::function<std::string()> greeting);

  // One SSE event's text.
  static std::string eventText(std::string_view event, std::string_view data);

 private:
  struct subscriber {
    std::mutex mu;
    std::string queued;   // whole events, oldest first
    std::size_t queuedEvents = 0;
    std::size_t dropped = 0;
    bool overflowed = false;
    bool idle = false;    // its coroutine waits for events on `timer`, and only then may be woken
    bool woken = false;   // a wake-up is posted and has not run yet
    boost::asio::steady_timer* timer = nullptr;  // in the serving coroutine's frame
  };
  class subscription;

  // Cancels the subscriber's wait, on the timer's own executor; with `s->mu` held.
  static void wake(const std::shared_ptr<subscriber>& s);
  // Sends a piece, giving up after stallLimit_; false when it did not all go out.
  boost::asio::awaitable<bool> send(request& r, boost::asio::steady_timer& timer, std::string_view piece);

  const std::chrono::milliseconds stallLimit_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<subscriber>> subscribers_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace gateway
