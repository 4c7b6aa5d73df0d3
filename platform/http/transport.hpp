// A connection's stream and its read buffer, with what every part of the connection
// does with them: reads into the buffer, writes that go out at once where they can, and
// the ways a connection ends (closing after a linger, a reset, waiting for the peer to go).
#pragma once

#include "http/guarded_start.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string_view>
#include <utility>

namespace httpserver::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace std::chrono_literals;

// Bounds of the read-and-drop that precedes closing a connection whose peer may still
// be sending.
inline constexpr std::size_t maxLingerBytes = 1u << 20;
inline constexpr auto lingerTime = 1s;
// The most one read asks for.
inline constexpr std::size_t maxReadBytes = 64u << 10;
// What the read buffer may hold at most. The bounds of a head, a chunk-size line and a
// trailer section keep it far below, with one read beside them; reaching it all the
// same is refused with 400.
inline constexpr std::size_t maxBufferedBytes = 256u << 10;

// A message on its way out, as much of it as is left.
template <std::size_t Pieces>
using outgoing = beast::buffers_suffix<std::array<asio::const_buffer, Pieces>>;

template <class Stream>
class transport {
 public:
  using executor_type = typename Stream::executor_type;

  explicit transport(Stream stream) : stream_(std::move(stream)) {}
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  Stream& stream() noexcept { return stream_; }
  beast::flat_buffer& buffer() noexcept { return buffer_; }
  const beast::flat_buffer& buffer() const noexcept { return buffer_; }
  executor_type executor() noexcept { return stream_.get_executor(); }

  // The token of every operation the connection awaits: I/O errors come back as values,
  // a failed start among them. A deferred operation is awaited in place: unlike
  // use_awaitable, it makes no coroutine frame of its own for each read and write.
  auto token() noexcept {
    return guardedStart<executor_type, decltype(asio::as_tuple(asio::deferred))>{
        executor(), &spare_, asio::as_tuple(asio::deferred)};
  }

  std::string_view unread() const noexcept {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }
  // How much the next read may take: what the buffer has room for, at least 512 bytes
  // and at most maxReadBytes, within maxBufferedBytes; 0 when the buffer is at its bound.
  std::size_t readRoom() const noexcept {
    const std::size_t size = buffer_.size();
    const std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - size, 512, maxReadBytes);
    return std::min(room, maxBufferedBytes - size);
  }
  // One read into the buffer, of at most `room` bytes: awaited, it gives [error, bytes],
  // and the bytes are the buffer's.
  auto readSome(std::size_t room) { return stream_.async_read_some(buffer_.prepare(room), token()); }

  // Writes what the stream takes now; false when the peer is gone. Most messages fit
  // the socket's send buffer: they go out at once, and the stream is waited on only for
  // what is left, which spares a trip through the reactor per reply.
  template <std::size_t Pieces>
  bool writeAtOnce(outgoing<Pieces>& message, std::size_t* written = nullptr) noexcept {
    error_code ec;
    const std::size_t n = stream_.write_some(message, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
    message.consume(n);
    if (written) *written += n;
    return true;
  }
  // Writes the rest of a message as the stream takes it; the error that stopped it, if
  // any. `written` counts what went out.
  template <std::size_t Pieces>
  asio::awaitable<error_code> writeRest(outgoing<Pieces>& message, std::size_t* written = nullptr) {
    while (beast::buffer_bytes(message) > 0) {
      auto [ec, n] = co_await stream_.async_write_some(message, token());
      if (written) *written += n;
      if (ec) co_return ec;
      message.consume(n);
    }
    co_return error_code{};
  }
  // Writes a message whole; false when the peer is gone.
  asio::awaitable<bool> writeMessage(std::array<asio::const_buffer, 2> buffers) {
    outgoing<2> message(buffers);
    co_return writeAtOnce(message) && (beast::buffer_bytes(message) == 0 || !co_await writeRest(message));
  }

  // Closes the sending side, then reads and drops what the peer still sends for a short
  // while, so that unread bytes do not make the kernel reset the connection before the
  // peer has read the reply.
  asio::awaitable<void> lingeringClose() {
    error_code ignored;
    stream_.shutdown(asio::socket_base::shutdown_send, ignored);
    asio::steady_timer timer(executor(), lingerTime);
    if (!cancelOnExpiry(timer)) co_return;
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < maxLingerBytes;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), token());
      if (ec) break;
      total += n;
    }
    co_await settle(timer);
  }

  // Reads and drops whatever the peer sends until it closes or its connection fails.
  asio::awaitable<void> dropUntilPeerLeaves() {
    buffer_.consume(buffer_.size());
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), token());
      if (ec) co_return;
    }
  }

  // Sends a reset instead of the orderly end: closing with a zero linger time.
  void reset() noexcept {
    error_code ignored;
    if constexpr (requires { stream_.set_option(asio::socket_base::linger(true, 0), ignored); }) {
      stream_.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    stream_.close(ignored);
  }

  // Why an operation of the connection's could not start, if one could not.
  const error_code& startFailure() const noexcept { return spare_.failure; }

  void close() noexcept {
    error_code ignored;
    stream_.shutdown(asio::socket_base::shutdown_send, ignored);
    stream_.close(ignored);
  }

  // Cancels the stream's operations once `timer` expires; false when the wait cannot
  // start (no memory for it). settle() must be awaited before the transport goes.
  bool cancelOnExpiry(asio::steady_timer& timer) noexcept {
    try {
      timer.async_wait([this](const error_code& ec) {
        if (ec) return;
        error_code ignored;
        stream_.cancel(ignored);
      });
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Ends the wait cancelOnExpiry() began, and waits until its handler has run, which
  // touches the transport: a wait started after it completes after it.
  asio::awaitable<void> settle(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::min());
    co_await timer.async_wait(token());
  }

 private:
  Stream stream_;
  beast::flat_buffer buffer_{maxBufferedBytes};
  startSpare spare_;
};

}  // namespace httpserver::detail
