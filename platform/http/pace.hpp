// The pacing an observer may ask of an exchange: its reply's bytes written at a rate, in
// pieces, and cut after so many of them; its body's bytes read at a rate. Waits are
// timers, so that a paced connection holds no thread.
#pragma once

#include "http/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace httpserver::detail {

// The largest piece a paced write or read takes at once.
inline constexpr std::size_t maxPaceBytes = 64u << 10;

struct pace {
  std::uint64_t rate = 0;  // bytes per second; 0: as fast as the stream goes
  std::optional<std::uint64_t> cutAfter;  // a reply's last byte, for a cut one
  std::uint64_t done = 0;  // bytes written or read so far
  std::chrono::steady_clock::time_point start{};  // of the first of them
  bool cut = false;  // the reply reached its cut

  // A tenth of a second's worth, within 1 byte and maxPaceBytes: pieces small enough
  // that a reader sees the bytes come in over time.
  std::size_t piece() const noexcept {
    return rate == 0 ? maxPaceBytes : static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 10, 1, maxPaceBytes));
  }
  // When the first `bytes` bytes are due at this rate.
  std::chrono::steady_clock::time_point due(std::uint64_t bytes) const noexcept {
    const auto seconds = static_cast<double>(bytes) / static_cast<double>(rate);
    return start +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }
};

// Writes `message` as `p` asks: each piece once its bytes are due at its rate, none past
// its cut (which sets p.cut). The error that stopped it, if any; `written` counts what
// went out.
template <class Stream, std::size_t Pieces>
asio::awaitable<error_code> writePaced(transport<Stream>& io, outgoing<Pieces>& message, pace& p,
                                       std::size_t* written = nullptr) {
  asio::steady_timer timer(io.executor());
  if (p.done == 0) p.start = std::chrono::steady_clock::now();
  while (beast::buffer_bytes(message) > 0) {
    std::uint64_t n = std::min<std::uint64_t>(beast::buffer_bytes(message), p.piece());
    if (p.cutAfter) {
      if (p.done >= *p.cutAfter) {
        p.cut = true;
        co_return error_code{};
      }
      n = std::min(n, *p.cutAfter - p.done);
    }
    if (p.rate != 0) {
      timer.expires_at(p.due(p.done + n));
      if (auto [ec] = co_await timer.async_wait(io.token()); ec) co_return ec;
    }
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      auto [ec, w] = co_await io.stream().async_write_some(beast::buffers_prefix(left, message), io.token());
      message.consume(w);
      left -= w;
      p.done += w;
      if (written) *written += w;
      if (ec) co_return ec;
    }
  }
  co_return error_code{};
}

// Waits until the bytes `p` has read so far are due at its rate; gives how much the next
// read may take, of `room`.
template <class Stream>
asio::awaitable<std::size_t> readPaced(transport<Stream>& io, pace& p, std::size_t room) {
  if (p.done == 0) p.start = std::chrono::steady_clock::now();
  const auto due = p.due(p.done);
  if (due > std::chrono::steady_clock::now()) {
    asio::steady_timer timer(io.executor(), due);
    co_await timer.async_wait(io.token());
  }
  co_return std::min(room, p.piece());
}

}  // namespace httpserver::detail
