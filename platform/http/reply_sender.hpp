// The writing of a request's reply: whole, once its handler has returned, or streamed in
// pieces while the handler runs; at the pace an observer asked for, if it asked (see
// pace.hpp). An observed connection's record is shown what goes out.
#pragma once

#include "http/exchange.hpp"
#include "http/exchange_record.hpp"
#include "http/pace.hpp"
#include "http/reply_head.hpp"
#include "http/request_state.hpp"
#include "http/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <charconv>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace httpserver::detail {

// Room kept for the reply's head while a handler waits for long: the reply of a
// long-poll goes out without allocating, should memory have run short meanwhile.
inline constexpr std::size_t waitingHeadRoom = 512;

template <class Stream>
class replySender {
 public:
  // `record`, for a listener with an observer.
  replySender(transport<Stream>& io, exchangeRecord* record) noexcept : io_(io), record_(record) {}

  // --- whole replies ---
  // The message of the reply `w`, its body left out for HEAD; `close` when the
  // connection closes after it.
  outgoing<2> message(const replyWriter& w, const requestState& state, bool close) {
    wholeHead(head_, w, w.body().size(), state.version, close);
    const std::string_view body = state.headOnly ? std::string_view() : w.body();
    return outgoing<2>(std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(body)});
  }
  // Sends what the stream takes of `message` at once; false when the peer is gone.
  // Most replies go out whole so, with no coroutine of their own. A paced reply goes
  // out in sendRest() alone.
  bool sendAtOnce(outgoing<2>& message, const requestState& state) noexcept {
    if (state.replyPace) [[unlikely]] return true;
    return io_.writeAtOnce(message);
  }
  // Sends the rest; false when the peer is gone, or the reply was cut.
  asio::awaitable<bool> sendRest(outgoing<2>& message, requestState& state) {
    if (state.replyPace) [[unlikely]] co_return !co_await writePaced(io_, message, *state.replyPace) && !cut(state);
    co_return !co_await io_.writeRest(message);
  }
  // A message's head, as it went out last.
  std::string_view head() const noexcept { return head_; }

  // Keeps room for the next head and no more, ahead of a long wait.
  void keepRoomForHead() noexcept {
    head_.clear();
    if (head_.capacity() >= waitingHeadRoom && head_.capacity() <= 4 * waitingHeadRoom) return;
    try {
      std::string room;
      room.reserve(waitingHeadRoom);
      head_.swap(room);
    } catch (const std::bad_alloc&) {
      // The reply's head then takes its room when it is written.
    }
  }

  // --- streamed replies (see request::startStream) ---
  asio::awaitable<bool> startStream(requestState& state, replyWriter& w) {
    if (state.streaming != streamState::none) co_return false;
    w.writeStatus(w.status());
    streamedHead(head_, w, state.version);
    state.streaming = streamState::writing;
    outgoing<1> message(std::array<asio::const_buffer, 1>{asio::buffer(head_)});
    const bool sent = !co_await write(state, message);
    if (record_) [[unlikely]] record_->replyHead(w.status(), head_);
    state.streaming = !sent ? streamState::broken : state.headOnly ? streamState::ended : streamState::open;
    co_return sent;
  }

  asio::awaitable<bool> streamPiece(requestState& state, std::string_view bytes) {
    streamState& streaming = state.streaming;
    if (streaming != streamState::open) co_return false;
    if (bytes.empty()) co_return true;
    sizeLine line;
    outgoing<3> message(pieceMessage(state, bytes, line));
    streaming = streamState::writing;
    std::size_t written = 0;
    error_code ec;
    try {
      ec = co_await write(state, message, &written);
    } catch (const boost::system::system_error& e) {
      // Cancelled between two writes of the piece.
      ec = e.code();
    }
    if (!ec) {
      streaming = streamState::open;
      pieceSent(bytes);
      co_return true;
    }
    // A piece given up on before any of it went out leaves the stream as it was.
    streaming = ec == asio::error::operation_aborted && written == 0 ? streamState::open : streamState::broken;
    co_return false;
  }

  // Ends a streamed reply after its handler: the last chunk, unless the stream broke.
  // A reader that takes nothing for a while (one the handler gave up on) does not get
  // it. True when the reply went out whole.
  asio::awaitable<bool> endStream(requestState& state) {
    if (state.streaming != streamState::open) co_return state.streaming == streamState::ended;
    if (state.version < 11) co_return true;
    static constexpr std::string_view lastChunk = "0\r\n\r\n";
    asio::steady_timer timer(io_.executor(), lingerTime);
    if (!io_.cancelOnExpiry(timer)) co_return false;
    outgoing<1> message(std::array<asio::const_buffer, 1>{asio::buffer(lastChunk)});
    const bool sent = !co_await write(state, message);
    co_await io_.settle(timer);
    co_return sent;
  }

 private:
  using sizeLine = std::array<char, 24>;

  // A piece of a streamed body as it goes out: a chunk for HTTP/1.1, the bytes alone
  // for HTTP/1.0. `line` holds the chunk's size line.
  static std::array<asio::const_buffer, 3> pieceMessage(const requestState& state, std::string_view bytes,
                                                        sizeLine& line) noexcept {
    if (state.version < 11) return {asio::const_buffer(), asio::buffer(bytes), asio::const_buffer()};
    const auto r = std::to_chars(line.data(), line.data() + line.size() - 2, bytes.size(), 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    static constexpr std::string_view crlf = "\r\n";
    return {asio::buffer(line.data(), static_cast<std::size_t>(r.ptr + 2 - line.data())), asio::buffer(bytes),
            asio::buffer(crlf)};
  }

  // Writes a piece of a streamed reply whole, at its pace if it has one; the error that
  // stopped it (broken_pipe for a cut). `written` counts what went out.
  template <std::size_t Pieces>
  asio::awaitable<error_code> write(requestState& state, outgoing<Pieces>& message, std::size_t* written = nullptr) {
    if (state.replyPace) [[unlikely]] {
      const error_code ec = co_await writePaced(io_, message, *state.replyPace, written);
      co_return ec || !cut(state) ? ec : error_code(asio::error::broken_pipe);
    }
    if (!io_.writeAtOnce(message, written)) co_return asio::error::broken_pipe;
    if (beast::buffer_bytes(message) == 0) co_return error_code{};
    co_return co_await io_.writeRest(message, written);
  }

  // Whether a paced reply reached its cut; the record is told where.
  bool cut(const requestState& state) noexcept {
    const pace& p = *state.replyPace;
    if (!p.cut) return false;
    if (record_) record_->cut(p.done);
    return true;
  }

  void pieceSent(std::string_view bytes) noexcept {
    if (!record_) return;
    try {
      record_->replyBody(bytes);
    } catch (const std::exception&) {
      // What the observer is shown of the body stops here; the stream goes on.
    }
  }

  transport<Stream>& io_;
  exchangeRecord* record_;
  std::string head_;
};

}  // namespace httpserver::detail
