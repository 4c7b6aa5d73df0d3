// The watch on a request's peer while the connection reads nothing of its own, during a
// handler's long wait. The socket is waited on for readability, and a peek tells a peer
// that closed (no byte) from one that sent more. Handles read what the watch saw on any
// thread.
#pragma once

#include "http/exchange.hpp"
#include "http/exchange_record.hpp"
#include "http/transport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/socket_base.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>

namespace httpserver::detail {

// What a watch shares with the handles it gave out. The connection's thread alone
// touches all but `connected`, which handles read anywhere.
struct presenceWatch : peerPresence::state {
  bool watching = true;  // the connection is there to be told
  asio::cancellation_signal cancel;
};

template <class Stream>
class peerWatch {
 public:
  // `record`, for a listener with an observer: told when the peer leaves.
  peerWatch(transport<Stream>& io, exchangeRecord* record) noexcept : io_(io), record_(record) {}

  // Watches the peer from now until end(). A handle that takes the peer as present when
  // the stream cannot be watched (it has no socket, or no memory for the wait).
  peerPresence begin() noexcept {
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
    return peerPresence(watch_);
  }
  bool active() const noexcept { return watch_ != nullptr; }

  // The handler has returned: the connection reads on its own again.
  void end() noexcept {
    watch_->watching = false;
    watch_->cancel.emit(asio::cancellation_type::terminal);
    watch_.reset();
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
  // from one that sent more (a pipelined request).
  void stirred(const std::shared_ptr<presenceWatch>& watch, const error_code& ec) noexcept {
    if constexpr (requires { io_.stream().native_handle(); }) {
      ssize_t n = -1;
      int error = 0;
      if (!ec) {
        char byte;
        n = ::recv(io_.stream().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        error = n < 0 ? errno : 0;
      }
      if (!ec && n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
        if (arm(watch)) return;
      }
      watch->watching = false;
      if (n == 0 || (n < 0 && !ec)) {
        watch->connected.store(false, std::memory_order_release);
        if (record_) record_->peerLeft();
      }
    }
  }

  transport<Stream>& io_;
  exchangeRecord* record_;
  std::shared_ptr<presenceWatch> watch_;
};

}  // namespace httpserver::detail
