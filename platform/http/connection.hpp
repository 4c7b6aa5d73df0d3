// One connection of the server: its requests read, checked, dispatched and answered one
// after another. What a step needs beyond a screen has a room of its own: the stream and
// its buffer (transport.hpp), the reading of bodies (body_reader.hpp), the writing of
// replies (reply_sender.hpp), the watch on a waiting peer (peer_watch.hpp), the
// observer's faults (faults.hpp) and what a handler reaches (served_request.hpp). The
// code is a template over the stream, so that the same code serves TCP sockets
// (server.cpp) and in-memory streams (memory_stream.cpp); only those two units include
// this header.
#pragma once

#include "http/body_budget.hpp"
#include "http/body_reader.hpp"
#include "http/exchange.hpp"
#include "http/exchange_record.hpp"
#include "http/faults.hpp"
#include "http/parser_slot.hpp"
#include "http/peer_watch.hpp"
#include "http/reply_sender.hpp"
#include "http/request_checks.hpp"
#include "http/request_state.hpp"
#include "http/router.hpp"
#include "http/served_request.hpp"
#include "http/target.hpp"
#include "http/transport.hpp"
#include "log/logger.hpp"
#include "system/memory_reserve.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace httpserver::detail {

// Read buffers above this size are given back between requests.
inline constexpr std::size_t keptBufferBytes = 16u << 10;

// Errors of the peer's connection rather than of the request's bytes.
inline bool connectionGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category();
}

template <class Stream>
class connection {
 public:
  // Serves the connection's requests until it closes. The connection lives in the
  // coroutine's own frame: a connection that waits holds no frame besides.
  static asio::awaitable<void> run(Stream stream, const router& routes, logging::logger& log, bodyBudget& budget,
                                   std::unique_ptr<exchangeRecord> record);

 private:
  // `record`, for a listener with an observer: what the connection shows it.
  connection(Stream stream, const router& routes, logging::logger& log, bodyBudget& budget,
             std::unique_ptr<exchangeRecord> record)
      : io_(std::move(stream)),
        routes_(routes),
        log_(log),
        record_(std::move(record)),
        bodies_(io_, parser_, budget, record_.get()),
        replies_(io_, record_.get()),
        watch_(io_, record_.get()),
        parts_{io_, parser_, bodies_, replies_, watch_, record_.get()} {}
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // What checkHead() gives for a peer that went away: nothing to answer.
  static constexpr int peerGone = -1;
  struct headAnswer {
    int status = 0;  // 0: served; else refused with it, or peerGone
    const char* reason = "";  // why it is refused, as an observer is told
  };
  // How the connection goes on after a reply: with the next request, closed, or closed
  // once what the peer still sends was read and dropped for a while.
  enum class nextStep : std::uint8_t { keep, close, linger };

  asio::awaitable<bool> serveOne();
  asio::awaitable<headAnswer> readHead(headerParser& parser, requestState& state);
  static headAnswer probeHead(headerParser& parser, std::string_view partial, headAnswer otherwise);
  static headAnswer answerFor(const error_code& ec) noexcept;
  headAnswer checkHead(const headAnswer& read, const headerParser& parser, requestState& state);
  asio::awaitable<faultOutcome> observe(const headerParser& parser, const headAnswer& verdict, requestState& state);
  void answerHandlerFailure(const std::exception& e);
  bool reusable(const requestState& state) const noexcept;
  nextStep stepAfterReply(const requestState& state) const noexcept;
  void fileReply(const requestState& state, bool sent);
  static bool cutByAFault(const requestState& state) noexcept;
  asio::awaitable<void> refuse(requestState& state, int status, std::string_view reason);
  asio::awaitable<void> endStream(requestState& state);
  void endRequest() noexcept;

  transport<Stream> io_;
  const router& routes_;
  logging::logger& log_;
  std::unique_ptr<exchangeRecord> record_;
  headerParserSlot parser_;
  requestTarget target_;
  replyWriter reply_;
  std::string method_;
  bodyReader<Stream> bodies_;
  replySender<Stream> replies_;
  peerWatch<Stream> watch_;
  // What a handler's request reaches of them.
  const typename servedRequest<Stream>::parts parts_;
  std::unique_ptr<faultPaces> paces_;  // once an exchange was paced
};

template <class Stream>
asio::awaitable<void> connection<Stream>::run(Stream stream, const router& routes, logging::logger& log,
                                              bodyBudget& budget, std::unique_ptr<exchangeRecord> record) {
  connection self(std::move(stream), routes, log, budget, std::move(record));
  // Synchronous writes on this stream return would_block rather than wait.
  error_code nonBlocking;
  self.io_.stream().non_blocking(true, nonBlocking);
  try {
    while (co_await self.serveOne()) {
    }
  } catch (const std::exception& e) {
    // Running out of memory, outside a handler, ends this connection alone; the server
    // and its other connections go on.
    self.log_.line("http: connection dropped: %s", e.what());
    if (self.record_) self.record_->gone("connection dropped");
  }
  if (const error_code& failure = self.io_.startFailure()) [[unlikely]] {
    // An operation that could not start ended the connection as a failed read would.
    self.log_.line("http: connection dropped: %s",
                   failure == asio::error::no_memory ? std::string_view("std::bad_alloc") : failure.what());
  }
  self.io_.close();
  // What a connection that ran out of memory took of the reserve is there again, when
  // the system gives it back.
  hostsystem::refillMemoryReserve();
}

// Serves one request; false when the connection is to be closed.
template <class Stream>
asio::awaitable<bool> connection<Stream>::serveOne() {
  requestState state;

  // Read the request's head and check it: a refused request closes the connection.
  headerParser& parser = parser_.fresh();
  const headAnswer verdict = checkHead(co_await readHead(parser, state), parser, state);
  if (verdict.status == peerGone) co_return false;
  // Show it to the listener's observer, if there is one, which may ask for a fault.
  reply_.reset();
  faultOutcome fault = faultOutcome::serve;
  if (record_) [[unlikely]] fault = co_await observe(parser, verdict, state);
  if (verdict.status != 0) {
    co_await refuse(state, verdict.status, verdict.reason);
    co_return false;
  }

  // Dispatch: the router answers by itself, or the route's handler does; a fault may
  // have held the request first, answered in their place or ended the connection.
  if (fault == faultOutcome::ended) co_return false;
  if (fault == faultOutcome::serve) {
    if (const handler* h = routes_.dispatch(method_, target_, reply_)) {
      servedRequest<Stream> source(parts_, state);
      request r(method_, target_.path, source);
      try {
        co_await (*h)(reply_, r);
      } catch (const std::exception& e) {
        answerHandlerFailure(e);
      }
      if (watch_.active()) [[unlikely]] {
        // Bytes the peer sent during a stream, which the watch dropped: the close lingers.
        state.broken = state.broken || watch_.dropped();
        watch_.end();
      }
    }
  }
  // A streamed reply is ended as it stands, and closes the connection.
  if (state.streaming != streamState::none) [[unlikely]] {
    co_await endStream(state);
    co_return false;
  }

  // Drain a modest body the handler left unread, unless the connection closes anyway:
  // without a "100 Continue" the client may never send it. A body the server refuses by
  // itself replaces the handler's reply.
  if (state.body == bodyState::pending && !state.expectContinue && reusable(state)) {
    co_await bodies_.drain(state, maxBodyDrain);
  }
  if (state.refusal != 0) {
    co_await refuse(state, state.refusal, bodyRefusalReason(state.refusal));
    co_return false;
  }

  // Write the reply, then go on as the request leaves the connection. Most replies go
  // out at once, with no coroutine of their own, so that one that ran out of memory
  // after its handler (a long-poll's) still gets its answer.
  const nextStep next = stepAfterReply(state);
  outgoing<2> message = replies_.message(reply_, state, next != nextStep::keep);
  const bool sent = replies_.sendAtOnce(message, state) &&
                    (beast::buffer_bytes(message) == 0 || co_await replies_.sendRest(message, state));
  if (record_) [[unlikely]] fileReply(state, sent);
  endRequest();
  if (!sent) co_return false;
  if (next == nextStep::linger) co_await io_.lingeringClose();
  co_return next == nextStep::keep;
}

// Reads until the buffer holds the next request's head whole, then has the parser read
// it: status 0, or the status the head is refused with, or peerGone. The parser is given
// a head only once all of it came, so that it reads every head in one go and answers
// alike however the bytes came; it stops at the head's end, so body bytes and
// pipelined requests stay in the buffer.
template <class Stream>
asio::awaitable<typename connection<Stream>::headAnswer> connection<Stream>::readHead(headerParser& parser,
                                                                                          requestState& state) {
  headScan scan;
  for (;;) {
    const headVerdict verdict = scanHead(io_.unread(), scan);
    io_.buffer().consume(verdict.skip);
    if (verdict.what == headVerdict::outcome::complete) {
      error_code ec;
      state.headBytes = static_cast<std::uint32_t>(parser.put(asio::buffer(io_.unread().data(), verdict.length), ec));
      io_.buffer().consume(state.headBytes);
      if (ec) co_return answerFor(ec);
      co_return parser.is_header_done() ? headAnswer{} : headAnswer{400, "malformed request head"};
    }
    if (verdict.what == headVerdict::outcome::refused) {
      const headAnswer refusal{verdict.status, verdict.reason};
      co_return scan.begun ? probeHead(parser, io_.unread().substr(0, maxHeaderBytes), refusal) : refusal;
    }
    const std::size_t room = io_.readRoom();
    if (room == 0) co_return headAnswer{400, "malformed request head"};
    auto [ec, n] = co_await io_.readSome(room);
    io_.buffer().commit(n);
    if (ec == asio::error::eof && scan.begun) co_return probeHead(parser, io_.unread(), headAnswer{peerGone});
    if (ec) co_return headAnswer{peerGone};
  }
}

// What the parser finds wrong in a head that cannot be served (too long, cut off by the
// peer, or with a bare LF), given all of it that came in one go, which also tells the
// method; `otherwise` when it finds nothing.
template <class Stream>
typename connection<Stream>::headAnswer connection<Stream>::probeHead(headerParser& parser, std::string_view partial,
                                                                      headAnswer otherwise) {
  error_code ec;
  parser.put(asio::buffer(partial.data(), partial.size()), ec);
  return ec && ec != bhttp::error::need_more ? answerFor(ec) : otherwise;
}

// The answer to a head the parser refused.
template <class Stream>
typename connection<Stream>::headAnswer connection<Stream>::answerFor(const error_code& ec) noexcept {
  if (ec == bhttp::error::header_limit) return {431, "request head too large"};
  if (connectionGone(ec)) return {peerGone};
  return {400, "malformed request head"};
}

// Takes in the request's head, as readHead() answered it: status 0 when it is to be
// served, else the status it is refused with, or peerGone.
template <class Stream>
typename connection<Stream>::headAnswer connection<Stream>::checkHead(const headAnswer& read,
                                                                      const headerParser& parser,
                                                                      requestState& state) {
  const auto& message = parser.get();
  // Known as soon as the request line is read: a refusal of a HEAD request carries no
  // body, as every reply to HEAD.
  method_.assign(message.method_string());
  state.headOnly = method_ == "HEAD";
  if (read.status != 0) return read;
  if (refusableHeaders(message)) return {400, "bad framing or Host headers"};
  state.version = static_cast<std::uint16_t>(message.version());
  state.keepAlive = parser.keep_alive();
  state.expectContinue = state.version >= 11 && beast::iequals(message[bhttp::field::expect], "100-continue");
  state.body = parser.is_done() ? bodyState::none : bodyState::pending;
  if (!parseTarget(method_, message.target(), target_)) return {400, "malformed request target"};
  return {};
}

// Shows the observer a request whose head was read, then applies the fault it asks
// for, once it has seen the body if it asks to. A request the server refuses by itself
// is shown with no path, and gets no fault.
template <class Stream>
asio::awaitable<faultOutcome> connection<Stream>::observe(const headerParser& parser, const headAnswer& verdict,
                                                          requestState& state) {
  const std::string_view path = verdict.status == 0 ? std::string_view(target_.path) : std::string_view();
  intervention act = showRequest(*record_, parser, method_, path);
  if (verdict.status != 0) co_return faultOutcome::serve;
  if (act.decideAfterBody) [[unlikely]] act = co_await decideAfterBody(bodies_, *record_, state, act, paces_);
  if (act.replyRate != 0 || act.bodyRate != 0 || act.cutAfter) paceAsAsked(act, paces_, state, *record_);
  if (act.what == intervention::action::none && act.delay == std::chrono::milliseconds::zero()) {
    co_return faultOutcome::serve;
  }
  co_return co_await applyFault(io_, *record_, reply_, act);
}

template <class Stream>
void connection<Stream>::answerHandlerFailure(const std::exception& e) {
  // The handler ran out of memory, or a system call failed under it (the random
  // source's, for one). The request gets an answer; the connection, whose state is now
  // unknown, is closed after it.
  log_.line("http: handler for %s failed: %s", target_.path, e.what());
  reply_.reset();
  plainError(reply_, "500 Internal Server Error", 500);
  reply_.closeAfterReply();
}

// Whether the request leaves the connection fit for the next one, once its body is read.
template <class Stream>
bool connection<Stream>::reusable(const requestState& state) const noexcept {
  return state.keepAlive && !reply_.closeRequested() && !state.broken;
}

// A connection that closes with bytes of the peer's unread lingers, so that they do not
// make the kernel reset it before the peer has read the reply.
template <class Stream>
typename connection<Stream>::nextStep connection<Stream>::stepAfterReply(const requestState& state) const noexcept {
  if (reusable(state) && state.body != bodyState::pending) return nextStep::keep;
  return state.body == bodyState::pending || state.broken || io_.buffer().size() > 0 ? nextStep::linger
                                                                                      : nextStep::close;
}

// Shows the observer the reply as it went out, and files the exchange.
template <class Stream>
void connection<Stream>::fileReply(const requestState& state, bool sent) {
  showReply(*record_, reply_.status(), replies_.head(), state.headOnly ? std::string_view() : reply_.body());
  if (sent) {
    record_->answered();
  } else if (cutByAFault(state)) {
    record_->refused("reply cut by a fault");
  } else {
    record_->gone();
  }
}

template <class Stream>
bool connection<Stream>::cutByAFault(const requestState& state) noexcept {
  return state.replyPace && state.replyPace->cut;
}

// The server's own refusal of a request it cannot serve; the connection is closed.
// `reason` is what an observer is told.
template <class Stream>
asio::awaitable<void> connection<Stream>::refuse(requestState& state, int status, std::string_view reason) {
  reply_.reset();
  if (status == 503) {
    reply_.setHeader("Retry-After", "1");
    plainError(reply_, "503 Service Unavailable: request bodies at their memory bound", status);
  } else {
    plainError(reply_, statusText(status), status);
  }
  outgoing<2> message = replies_.message(reply_, state, true);
  const bool sent = replies_.sendAtOnce(message, state) &&
                    (beast::buffer_bytes(message) == 0 || co_await replies_.sendRest(message, state));
  if (record_) [[unlikely]] {
    showReply(*record_, reply_.status(), replies_.head(), state.headOnly ? std::string_view() : reply_.body());
    record_->refused(cutByAFault(state) ? std::string_view("reply cut by a fault") : reason);
  }
  endRequest();
  if (sent) co_await io_.lingeringClose();
}

// Ends a streamed reply as it stands once its handler has returned; the connection is
// closed after it, lingering when the peer may still be sending.
template <class Stream>
asio::awaitable<void> connection<Stream>::endStream(requestState& state) {
  const bool whole = co_await replies_.endStream(state);
  if (record_) [[unlikely]] {
    if (whole) {
      record_->answered();
    } else if (cutByAFault(state)) {
      record_->refused("reply cut by a fault");
    } else {
      record_->gone();
    }
  }
  endRequest();
  if (whole && (state.body == bodyState::pending || state.broken || io_.buffer().size() > 0)) {
    co_await io_.lingeringClose();
  }
}

// Gives back what only the finished request needed.
template <class Stream>
void connection<Stream>::endRequest() noexcept {
  parser_.clear();
  reply_.reset();
  beast::flat_buffer& buffer = io_.buffer();
  if (buffer.capacity() > keptBufferBytes && buffer.size() < keptBufferBytes) buffer.shrink_to_fit();
}

// Serves the requests of one connection until it closes; `budget` bounds the bodies it
// reads into memory together with those of other connections, `record` is for a
// listener with an observer.
template <class Stream>
asio::awaitable<void> serve(Stream stream, const router& routes, logging::logger& log, bodyBudget& budget,
                            std::unique_ptr<exchangeRecord> record = nullptr) {
  return connection<Stream>::run(std::move(stream), routes, log, budget, std::move(record));
}

}  // namespace httpserver::detail
