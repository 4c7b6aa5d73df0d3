// A one-shot latch that a coroutine can wait on together with a time limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace async {

// Fired at most once in effect: once fired it stays fired, so a wait that begins
// afterwards ends at once. fire() may be called from any thread. One coroutine at a
// time may wait; it waits on its own executor, which must run on one thread (as every
// I/O context of the server does), and holds no thread while it waits.
class completionSignal {
 public:
  completionSignal() : state_(std::make_shared<state>()) {}

  void fire() {
    const std::lock_guard<std::mutex> hold(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
    if (state_->timer) {
      // Wake the waiter on its own executor, where its timer lives.
      boost::asio::post(state_->waiterExecutor, [s = state_] {
        const std::lock_guard<std::mutex> waiterHold(s->mu);
        if (s->timer) s->timer->cancel();
      });
    }
  }

  bool fired() const {
    const std::lock_guard<std::mutex> hold(state_->mu);
    return state_->fired;
  }

  // Waits until the signal fires or `limit` passes, whichever comes first; true when
  // the signal fired (also when both happen together).
  boost::asio::awaitable<bool> waitFor(std::chrono::nanoseconds limit) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, limit);
    {
      const std::lock_guard<std::mutex> hold(state_->mu);
      if (state_->fired) co_return true;
      state_->timer = &timer;
      state_->waiterExecutor = executor;
    }
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const std::lock_guard<std::mutex> hold(state_->mu);
    state_->timer = nullptr;
    state_->waiterExecutor = {};
    co_return state_->fired;
  }

 private:
  struct state {
    std::mutex mu;
    bool fired = false;
    boost::asio::steady_timer* timer = nullptr;  // set while a coroutine waits
    boost::asio::any_io_executor waiterExecutor;
  };
  std::shared_ptr<state> state_;
};

}  // namespace async
