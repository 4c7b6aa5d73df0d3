// The watch on a request's peer while the connection reads nothing of its own: during a
// handler's long wait and while a reply is streamed. The socket is waited on for
// readability, and a peek tells a peer that closed (no byte) from one that sent more.
// Handles read what the watch saw on any thread; a handler's wait on its own timer can
// be ended by the peer's leaving.
#pragma once

#include "http/exchange.hpp"
#include "http/exchange_record.hpp"
#include "http/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>

namespace httpserver::detail {

// What a watch shares with the handles it gave out. The connection's thread alone
// touches all but `connected`, which handles read anywhere.
struct presenceWatch : peerPresence::state {
  bool watching = true;  // the connection is there to be told
  bool dropping = false;  // during a stream: what the peer sends is read and dropped
  std::size_t dropped = 0;
  asio::steady_timer* waker = nullptr;  // a handler's wait that the peer's leaving ends
  asio::cancellation_signal cancel;
};

template <class Stream>
class peerWatch {
 public:
  // `record`, for a listener with an observer: told when the peer leaves.
  peerWatch(transport<Stream>& io, exchangeRecord* record) noexcept : io_(io), record_(record) {}

  // Watches the peer from now until end(); `dropping` during a streamed reply, where
  // bytes the peer sends are read and dropped rather than taken as a next request. A
  // handle that takes the peer as present when the stream cannot be watched (it has no
  // socket, or no memory for the wait).
  peerPresence begin(bool dropping) noexcept {
    if (!watch_) {
      try {
        watch_ = std::make_shared<presenceWatch>();
      } catch (const std::bad_alloc&) {
        return {};
      }
      if (!arm(watch_)) {
        watch_.reset();
        return {};
      }
    }
    watch_->dropping = watch_->dropping || dropping;
    return peerPresence(watch_);
  }
  bool active() const noexcept { return watch_ != nullptr; }
  // False once the watch saw the peer leave.
  bool connected() const noexcept { return !watch_ || watch_->connected.load(std::memory_order_relaxed); }
  // Bytes the peer sent during a stream, which the watch dropped.
  bool dropped() const noexcept { return watch_ && watch_->dropped > 0; }

  // The handler has returned: the connection reads on its own again.
  void end() noexcept {
    watch_->watching = false;
    watch_->cancel.emit(asio::cancellation_type::terminal);
    watch_.reset();
  }

  // Waits on `timer` until it expires or is cancelled, or the peer leaves: the wait's
  // error (operation_aborted once the peer has left).
  asio::awaitable<error_code> waitUnlessPeerLeaves(asio::steady_timer& timer) {
    const std::shared_ptr<presenceWatch> watch = watch_;
    if (watch && !watch->connected.load(std::memory_order_relaxed)) co_return asio::error::operation_aborted;
    struct waking {
      presenceWatch* watch;
      ~waking() {
        if (watch) watch->waker = nullptr;
      }
    } const registered{watch.get()};
    if (watch) watch->waker = &timer;
    auto [ec] = co_await timer.async_wait(io_.token());
    co_return ec;
  }

 private:
  // Waits for the socket to become readable; false when it cannot (a stream without a
  // socket, or no memory for the wait).
  bool arm(const std::shared_ptr<presenceWatch>& watch) noexcept {
    if constexpr (requires { io_.stream().native_handle(); }) {
      try {
        // The connection may be gone by the time a cancelled wait completes: `this` is
        // touched only while the watch still claims it (not even for a member call).
        io_.stream().async_wait(asio::socket_base::wait_read,
                                asio::bind_cancellation_slot(watch->cancel.slot(), [this, watch](error_code ec) {
                                  if (watch->watching) stirred(watch, ec);
                                }));
        return true;
      } catch (const std::exception&) {
        return false;
      }
    } else {
      return false;
    }
  }

  // The socket became readable, or its wait ended: a peek tells a peer that closed
  // from one that sent more, which during a stream is dropped.
  void stirred(const std::shared_ptr<presenceWatch>& watch, const error_code& ec) noexcept {
    if constexpr (requires { io_.stream().native_handle(); }) {
      const int fd = io_.stream().native_handle();
      ssize_t n = -1;
      int error = 0;
      if (!ec) {
        char byte;
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        error = n < 0 ? errno : 0;
        if (n > 0 && watch->dropping) n = drop(*watch, fd, error);
      }
      const bool again = n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR);
      if (!ec && again && arm(watch)) return;
      watch->watching = false;
      if (n == 0 || (n < 0 && !ec && !again)) {
        watch->connected.store(false, std::memory_order_release);
        if (watch->waker) watch->waker->cancel();
        if (record_) record_->peerLeft();
      }
    }
  }

  // Reads and drops what the peer sent, within maxLingerBytes in all: -1 with
  // EAGAIN once all of it is read, 0 when the peer closed after it, 1 past the bound
  // (the watch then ends, taking the peer as present).
  static ssize_t drop(presenceWatch& watch, int fd, int& error) noexcept {
    std::array<char, 4096> sink;
    for (;;) {
      if (watch.dropped >= maxLingerBytes) return 1;
      const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
      error = n < 0 ? errno : 0;
      if (n <= 0) return n;
      watch.dropped += static_cast<std::size_t>(n);
    }
  }

  transport<Stream>& io_;
  exchangeRecord* record_;
  std::shared_ptr<presenceWatch> watch_;
};

}  // namespace httpserver::detail
