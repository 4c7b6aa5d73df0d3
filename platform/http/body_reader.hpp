// The reading of a request's body: into memory for a handler that reads it, within the
// server's body budget; read and dropped for one that discards it, or by the server
// after a handler that left a modest one unread. A chunked body's framing is checked
// ahead of its parser, and a body the server refuses leaves the status it answers with.
// A body an observer asked to be paced is read at its rate; one read for an observer
// before the handler ran is handed to the handler's read.
#pragma once

#include "http/body_budget.hpp"
#include "http/body_types.hpp"
#include "http/exchange.hpp"
#include "http/exchange_record.hpp"
#include "http/pace.hpp"
#include "http/parser_slot.hpp"
#include "http/request_checks.hpp"
#include "http/request_state.hpp"
#include "http/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httpserver::detail {

// Unread body bytes the server reads and drops by itself after a handler that did not
// read its body, so that the connection can carry the next request; a longer body
// closes the connection instead.
inline constexpr std::uint64_t maxBodyDrain = 256u << 10;
// Room made in the read buffer before a body is read: reads take what the buffer has
// room for, and a body read 512 bytes at a time costs a system call per 512 bytes.
inline constexpr std::size_t bodyReadRoom = 64u << 10;

// Why the server refused a request whose body it could not take.
inline std::string_view bodyRefusalReason(int status) {
  switch (status) {
    case 413: return "body too large";
    case 431: return "trailer section too large";
    case 503: return "request bodies at their memory bound";
    default: return "bad chunked framing";
  }
}

template <class Stream>
class bodyReader {
 public:
  // `record`, for a listener with an observer: shown the body's bytes as they are read.
  bodyReader(transport<Stream>& io, headerParserSlot& parser, bodyBudget& budget, exchangeRecord* record) noexcept
      : io_(io), parser_(parser), budget_(budget), record_(record) {}

  // The whole body, or nullopt when it cannot be read whole (see request::readBody).
  asio::awaitable<std::optional<std::string>> read(requestState& state) {
    if (state.earlyBody) [[unlikely]] {
      std::string early = std::move(*state.earlyBody);
      state.earlyBody.reset();
      co_return early;
    }
    if (state.body == bodyState::none) {
      state.body = bodyState::consumed;
      co_return std::string();
    }
    if (state.body != bodyState::pending) co_return std::nullopt;
    if (const auto length = parser_->content_length(); length && *length > request::maxBodyInMemory) {
      // Refused before a byte of it is read or a "100 Continue" invites it.
      co_return refused(state, 413);
    }
    // A declared length is taken from the budget whole, before a "100 Continue" invites
    // the body; a chunked body takes its share as it grows.
    bodyBudget::allowance allowance(budget_);
    if (const auto length = parser_->content_length(); length && !allowance.cover(static_cast<std::size_t>(*length))) {
      co_return refused(state, 503);
    }
    co_await sendContinue(state);
    makeRoomForBody();
    bodyParser<countedBody> parser(parser_, &allowance);
    parser->body_limit(request::maxBodyInMemory);
    const error_code ec = co_await readRest(*parser, state);
    std::string& body = parser->get().body().bytes;
    if (record_) [[unlikely]] {
      record_->requestBody(body);
      record_->bodyRead();
    }
    if (ec) {
      if (ec == bhttp::error::body_limit) state.refusal = 413;
      if (allowance.refused()) state.refusal = 503;
      co_return std::nullopt;
    }
    co_return std::move(body);
  }

  // Reads the body to its end, keeping none of it; false when it could not be read.
  asio::awaitable<bool> discard(requestState& state) {
    if (state.earlyBody) [[unlikely]] {
      state.earlyBody.reset();
      co_return true;
    }
    if (state.body == bodyState::none) {
      state.body = bodyState::consumed;
      co_return true;
    }
    if (state.body != bodyState::pending) co_return false;
    co_await sendContinue(state);
    const bool whole = co_await drain(state, std::nullopt);
    if (record_) [[unlikely]] record_->bodyRead();
    co_return whole;
  }

  // Reads the pending body to its end and drops it; false when it is longer than
  // `limit` or cannot be read. Too long to drain is no refusal: the connection closes
  // after the handler's reply.
  asio::awaitable<bool> drain(requestState& state, std::optional<std::uint64_t> limit) {
    if (limit) {
      if (const auto length = parser_->content_length(); length && *length > *limit) co_return false;
    }
    makeRoomForBody();
    bodyParser<discardingBody> parser(parser_, record_);
    if (limit) {
      parser->body_limit(*limit);
    } else {
      parser->body_limit(boost::none);
    }
    co_return !co_await readRest(*parser, state);
  }

 private:
  // Where the check of a chunked body's framing stands between two reads.
  struct chunkFraming {
    chunkScan scan;
    std::size_t seen = 0;  // bytes at the buffer's start it has checked already
  };

  std::nullopt_t refused(requestState& state, std::uint16_t status) {
    state.body = bodyState::failed;
    state.refusal = status;
    if (record_) [[unlikely]] record_->bodyRead();
    return std::nullopt;
  }

  // Reads the rest of a body into `parser`. While it reads, the body counts as failed
  // and the connection as broken, which an exception leaves as they are; a body read
  // whole undoes both.
  template <class Body>
  asio::awaitable<error_code> readRest(bhttp::request_parser<Body>& parser, requestState& state) {
    state.body = bodyState::failed;
    state.broken = true;
    parser.eager(true);
    chunkFraming framing;
    framing.scan.trailerRoom = state.headBytes < maxHeaderBytes ? maxHeaderBytes - state.headBytes : 0;
    chunkFraming* const check = parser.chunked() ? &framing : nullptr;
    for (;;) {
      if (const auto outcome = takeBody(parser, check, state)) {
        if (!*outcome) {
          state.body = bodyState::consumed;
          state.broken = false;
        }
        co_return *outcome;
      }
      const std::size_t room = io_.readRoom();
      if (room == 0) {
        state.refusal = 400;
        co_return bhttp::error::buffer_overflow;
      }
      const std::size_t take = state.bodyPace ? co_await readPaced(io_, *state.bodyPace, room) : room;
      auto [ec, n] = co_await io_.readSome(take);
      io_.buffer().commit(n);
      if (state.bodyPace) [[unlikely]] state.bodyPace->done += n;
      if (ec == asio::error::eof) co_return bhttp::error::partial_message;
      if (ec) co_return ec;
    }
  }

  // Gives the body's parser what the buffer holds: nullopt while the body needs more
  // bytes, else how reading it ended. A chunked body's framing is checked ahead of the
  // parser, which holds each piece of it back until it came whole. Past a bound the
  // parser is given only the bytes ahead of it, so that what it makes of them does not
  // depend on how they came; unless it finds them wrong itself, the state's refusal
  // names the answer.
  template <class Body>
  std::optional<error_code> takeBody(bhttp::request_parser<Body>& parser, chunkFraming* framing,
                                     requestState& state) {
    std::string_view given = io_.unread();
    if (given.empty()) return std::nullopt;
    int bound = 0;
    if (framing) {
      const chunkVerdict verdict = scanChunked(given.substr(framing->seen), framing->scan);
      if (verdict.status != 0) {
        bound = verdict.status;
        given = given.substr(0, framing->seen + verdict.at);
      }
      framing->seen = given.size();
    }
    error_code ec;
    const std::size_t used = parser.put(asio::buffer(given.data(), given.size()), ec);
    io_.buffer().consume(used);
    if (framing) framing->seen -= used;
    if (parser.is_done()) return error_code{};
    if (ec && ec != bhttp::error::need_more) return ec;
    if (bound != 0) {
      state.refusal = static_cast<std::uint16_t>(bound);
      return bhttp::error::bad_chunk;
    }
    return std::nullopt;
  }

  // The interim reply that invites the body, once, for an HTTP/1.1 request that asked.
  asio::awaitable<void> sendContinue(requestState& state) {
    if (!state.expectContinue) co_return;
    state.expectContinue = false;
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await io_.writeMessage({asio::buffer(interim), asio::const_buffer()});
  }

  void makeRoomForBody() {
    // A declared length bounds the room; a chunked body gets the full room. (The parser
    // has checked the field already.)
    std::uint64_t declared = bodyReadRoom;
    const auto field = parser_->get()[bhttp::field::content_length];
    std::from_chars(field.data(), field.data() + field.size(), declared);
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(bodyReadRoom, declared));
    beast::flat_buffer& buffer = io_.buffer();
    const std::size_t room = std::min(wanted, maxBufferedBytes - buffer.size());
    if (buffer.capacity() - buffer.size() < room) buffer.reserve(buffer.size() + room);
  }

  transport<Stream>& io_;
  headerParserSlot& parser_;
  bodyBudget& budget_;
  exchangeRecord* record_;
};

}  // namespace httpserver::detail
