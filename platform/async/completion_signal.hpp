// A one-shot latch that a coroutine can wait on together with a time limit.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace async {

// Fired at most once in effect: once fired it stays fired, so a wait that begins
// afterwards ends at once. fire() may be called from any thread. One coroutine at a
// time may wait; it waits on its own executor, which must run on one thread (as every
// I/O context of the server does), and holds no thread while it waits.
//
// The waiter's timer lives in the waiting coroutine's frame. The signal knows of it
// only through a registration that the frame owns: the registration ends when the
// wait ends and also when the frame is destroyed without ever resuming (its I/O
// context destroyed with the wait pending), so a later fire() finds no timer to touch.
class completionSignal {
 public:
  completionSignal() : state_(std::make_shared<state>()) {}

  // Fires the signal and wakes its waiter, or throws (the wake-up could not be queued:
  // out of memory) and leaves it as it was, so that a caller can hand over what the
  // waiter is to find only once this has returned.
  void fire() {
    const std::lock_guard<std::mutex> hold(state_->mu);
    if (state_->fired) return;
    wakeWaiter();
    state_->fired = true;
  }

  // Ends the wait in progress early, or else the next one to begin: that wait gives
  // false, as one whose limit passed, so that its waiter can look at its own clock
  // again (one that was moved ahead, say). Does nothing once fired. Any thread; throws
  // as fire() does, leaving the signal as it was.
  void interrupt() {
    const std::lock_guard<std::mutex> hold(state_->mu);
    if (state_->fired) return;
    wakeWaiter();
    state_->interrupted = true;
  }

  bool fired() const {
    const std::lock_guard<std::mutex> hold(state_->mu);
    return state_->fired;
  }

  // Waits until the signal fires or `limit` passes, whichever comes first, or until
  // interrupt(); true when the signal fired (also when it and another end come
  // together).
  // The wait keeps the signal's state alive itself, so the signal object may go while
  // a wait is pending.
  boost::asio::awaitable<bool> waitFor(std::chrono::nanoseconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    const registration waiting(state_, timer);  // ends before the timer is destroyed
    if (waiting.firedAlready) co_return true;
    if (waiting.interruptedAlready) co_return false;
    // Awaited in place: a deferred wait makes no coroutine frame of its own.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::deferred));
    const std::lock_guard<std::mutex> hold(waiting.signal->mu);
    waiting.signal->interrupted = false;  // this wait took it, however it ended
    co_return waiting.signal->fired;
  }

 private:
  struct state {
    std::mutex mu;
    bool fired = false;
    bool interrupted = false;                    // until a wait takes it
    boost::asio::steady_timer* timer = nullptr;  // while a coroutine waits
  };

  // With state_->mu held: wakes the waiter, if one waits, on its own executor, where its
  // timer lives. Should the wait end first, the registration is gone by the time this
  // runs. Throws when the wake-up cannot be queued, having changed nothing.
  void wakeWaiter() {
    if (state_->timer == nullptr) return;
    boost::asio::post(state_->timer->get_executor(), [s = state_] {
      const std::lock_guard<std::mutex> waiterHold(s->mu);
      if (s->timer != nullptr) s->timer->cancel();
    });
  }

  // The waiting frame's claim on the signal: made before the wait, ended by its
  // destructor however the frame ends.
  struct registration {
    registration(std::shared_ptr<state> s, boost::asio::steady_timer& timer) : signal(std::move(s)) {
      const std::lock_guard<std::mutex> hold(signal->mu);
      firedAlready = signal->fired;
      interruptedAlready = !firedAlready && signal->interrupted;
      if (interruptedAlready) signal->interrupted = false;
      if (!firedAlready && !interruptedAlready) signal->timer = &timer;
    }
    ~registration() {
      const std::lock_guard<std::mutex> hold(signal->mu);
      signal->timer = nullptr;
    }
    registration(const registration&) = delete;
    registration& operator=(const registration&) = delete;

    const std::shared_ptr<state> signal;
    bool firedAlready = false;
    bool interruptedAlready = false;
  };

  std::shared_ptr<state> state_;
};

}  // namespace async
