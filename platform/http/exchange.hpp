// What a handler sees of one HTTP exchange: the request and its reply writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

// The reply of one request, written by one handler and sent by the server once the
// handler returns. Status and headers are fixed by the first writeStatus() or write():
// later header changes and later statuses are ignored.
class replyWriter {
 public:
  // Sets a header, replacing every earlier value of that name (names are compared
  // ignoring ASCII case).
  void setHeader(std::string_view name, std::string_view value);
  void deleteHeader(std::string_view name);
  void writeStatus(int status);
  // Appends body bytes; writes status 200 first when no status was written.
  void write(std::string_view bytes);
  void write(std::string&& bytes);
  void write(const char* bytes) { write(std::string_view(bytes)); }

  // Asks the server to close the connection once this reply is sent.
  void closeAfterReply() noexcept { close_ = true; }

  // Read by the server.
  struct header {
    std::string name;
    std::string value;
  };
  int status() const noexcept { return status_ == 0 ? 200 : status_; }
  std::string_view body() const noexcept { return body_; }
  std::span<const header> headers() const noexcept { return {headers_.data(), count_}; }
  bool closeRequested() const noexcept { return close_; }
  // Empties the reply for the next request on the connection, keeping its storage but
  // for a body's room above keptBodyBytes.
  void reset() noexcept;
  static constexpr std::size_t keptBodyBytes = 16u << 10;

 private:
  // The first count_ entries are the reply's headers; the rest keep their storage for
  // the next replies on the connection.
  std::vector<header> headers_;
  std::size_t count_ = 0;
  std::string body_;
  int status_ = 0;
  bool close_ = false;
};

// The reason phrase of a status line: the registered one, else the name of the
// status's class ("Server Error" for 598), never a placeholder. Empty outside 100-599.
std::string_view reasonPhrase(int status) noexcept;
// "<status> <reason phrase>", the text of the server's own plain-text replies.
std::string statusText(int status);

// Whether the peer of a request in a long wait (see request::beginLongWait) is still
// there, as far as its connection can tell. A copyable handle that may outlive the
// connection and be read on any thread.
class peerPresence {
 public:
  // What a handle reads, shared with the connection that watches the peer.
  struct state {
    std::atomic<bool> connected{true};
  };

  // A peer that nobody watches, taken as present.
  peerPresence() noexcept = default;
  explicit peerPresence(std::shared_ptr<const state> watched) noexcept : state_(std::move(watched)) {}

  // False once the connection saw the peer close its side or fail.
  bool connected() const noexcept { return !state_ || state_->connected.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const state> state_;
};

// What a request reaches of the connection it arrived on: its head and its body.
class requestSource {
 public:
  virtual std::string_view target() const noexcept = 0;
  virtual std::string_view header(std::string_view name) const noexcept = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> readBody() = 0;
  virtual boost::asio::awaitable<bool> discardBody() = 0;
  virtual peerPresence beginLongWait(std::chrono::nanoseconds limit) noexcept = 0;
  virtual boost::asio::awaitable<bool> startStream(replyWriter& w) = 0;
  virtual boost::asio::awaitable<bool> streamPiece(std::string_view bytes) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> waitUnlessPeerLeaves(boost::asio::steady_timer& timer) = 0;
  virtual bool peerConnected() const noexcept = 0;
  virtual void refuseAsTooLarge() noexcept = 0;

 protected:
  ~requestSource() = default;
};

// The request as a handler sees it: method, decoded path and a body read at most once.
class request {
 public:
  // Bodies held in memory are refused beyond this size: the server then answers 413
  // itself and closes the connection, whatever the handler writes. Every body the
  // gateway reads is one small JSON value; this is far above any of them.
  static constexpr std::size_t maxBodyInMemory = 1u << 20;

  request(std::string_view method, std::string_view path, requestSource& source) noexcept
      : method_(method), path_(path), source_(&source) {}

  std::string_view method() const noexcept { return method_; }
  std::string_view path() const noexcept { return path_; }

  // The request's head as sent, until beginLongWait() gives it back. The gateway's
  // endpoints look at none of it; these serve the inspector's own port.
  // The target as sent ("/a%20b?x=1").
  std::string_view target() const noexcept { return source_->target(); }
  // What follows the first "?" of the target; empty when there is none.
  std::string_view query() const noexcept {
    const std::string_view t = target();
    const std::size_t mark = t.find('?');
    return mark == std::string_view::npos ? std::string_view() : t.substr(mark + 1);
  }
  // The first value of the header `name` (compared ignoring ASCII case); empty when the
  // request has none.
  std::string_view header(std::string_view name) const noexcept { return source_->header(name); }

  // The whole body, or nullopt when it cannot be read whole: larger than
  // maxBodyInMemory, malformed chunked framing, or a peer that went away.
  boost::asio::awaitable<std::optional<std::string>> readBody() { return source_->readBody(); }
  // Reads the body to its end, keeping none of it; false when it could not be read.
  boost::asio::awaitable<bool> discardBody() { return source_->discardBody(); }
  // Ahead of a wait for something other than the connection (a long-poll) that ends at
  // the latest after `limit`, once the body has been read: gives back the connection's
  // buffers. On a listener with an observer, also tells it of the wait and watches the
  // peer, which the handle tells of; elsewhere the handle takes the peer as present.
  // The watch ends when the handler returns.
  peerPresence beginLongWait(std::chrono::nanoseconds limit) noexcept { return source_->beginLongWait(limit); }
  // For a body that was read but costs too much to be served: the server then answers
  // 413 itself and closes the connection, as for a body over maxBodyInMemory.
  void refuseAsTooLarge() noexcept { source_->refuseAsTooLarge(); }

  // A reply streamed in pieces (Server-Sent Events, say), for the inspector's own port.
  // Sends `w`'s status and headers now, which fixes them; the body follows piece by
  // piece, in chunked coding for HTTP/1.1 and up to the connection's close for HTTP/1.0
  // (a Content-Length or Transfer-Encoding of `w`'s is dropped). Once the handler
  // returns, the server ends the body and closes the connection. Meanwhile, on a TCP
  // connection, what the peer sends is read and dropped and its leaving is seen at once
  // (see waitUnlessPeerLeaves). False when the head could not be sent, or a stream was
  // started already. For HEAD the head alone goes out, and every piece gives false.
  boost::asio::awaitable<bool> startStream(replyWriter& w) { return source_->startStream(w); }
  // Sends one piece (`bytes` must stay valid until it is sent); an empty one sends
  // nothing. False when it did not go out: the peer is gone, the stream was never
  // started or has broken, or another piece is being sent. The wait for a reader that
  // does not read ends with the awaiting coroutine's cancellation, as in
  // co_await (r.streamPiece(x) || timer.async_wait(use_awaitable)); a piece given up on
  // that way breaks the stream, unless none of it went out.
  boost::asio::awaitable<bool> streamPiece(std::string_view bytes) { return source_->streamPiece(bytes); }
  // Waits on `timer`, as the handler set it, until it expires or is cancelled, or the
  // peer leaves, whichever comes first; gives the wait's error, operation_aborted once
  // the peer has left. The peer is watched while a reply streams (the peer's leaving
  // is then seen at once, on a TCP connection) and during a long wait on a listener
  // with an observer; elsewhere this is the timer's wait alone.
  boost::asio::awaitable<boost::system::error_code> waitUnlessPeerLeaves(boost::asio::steady_timer& timer) {
    return source_->waitUnlessPeerLeaves(timer);
  }
  // False once the connection saw the peer leave (see waitUnlessPeerLeaves).
  bool peerConnected() const noexcept { return source_->peerConnected(); }

 private:
  std::string_view method_;
  std::string_view path_;
  requestSource* source_;
};

using handler = std::function<boost::asio::awaitable<void>(replyWriter&, request&)>;

}  // namespace httpserver
