// One connection of the server: its requests read, checked, dispatched and answered
// one after another. The code is a template over the stream, so that the same code
// serves TCP sockets (server.cpp) and in-memory streams (memory_stream.cpp); only those
// two units include this header.
#pragma once

#include "http/body_budget.hpp"
#include "http/exchange.hpp"
#include "http/exchange_record.hpp"
#include "http/observer.hpp"
#include "http/request_checks.hpp"
#include "http/router.hpp"
#include "http/target.hpp"
#include "log/logger.hpp"
#include "system/memory_reserve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace httpserver::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
// I/O errors come back as values. A deferred operation is awaited in place: unlike
// use_awaitable, it makes no coroutine frame of its own for each read and write.
inline constexpr auto asTuple = asio::as_tuple(asio::deferred);

// Unread body bytes the server reads and drops by itself after a handler that did not
// read its body, so that the connection can carry the next request; a longer body
// closes the connection instead.
inline constexpr std::uint64_t maxBodyDrain = 256u << 10;
// Bounds of the read-and-drop that precedes closing a refused connection.
inline constexpr std::size_t maxLingerBytes = 1u << 20;
inline constexpr auto lingerTime = 1s;
// Read buffers above this size are given back between requests.
inline constexpr std::size_t keptBufferBytes = 16u << 10;
// Room kept for the reply's head while a handler waits for long: the reply of a
// long-poll goes out without allocating, should memory have run short meanwhile.
inline constexpr std::size_t waitingHeadRoom = 512;
// Room made in the read buffer before a body is read: reads take what the buffer has
// room for, and a body read 512 bytes at a time costs a system call per 512 bytes.
inline constexpr std::size_t bodyReadRoom = 64u << 10;
// The most one read asks for.
inline constexpr std::size_t maxReadBytes = 64u << 10;
// What the read buffer may hold at most. The bounds of a head, a chunk-size line and a
// trailer section keep it far below, with one read beside them; reaching it all the
// same is refused with 400.
inline constexpr std::size_t maxBufferedBytes = 256u << 10;

// A body type that takes every byte and keeps none, so that a body of any size can be
// read to its end in constant memory. An observed connection's record is shown the
// bytes as they pass.
struct discardingBody {
  struct value_type {
    value_type() = default;
    explicit value_type(exchangeRecord* r) noexcept : record(r) {}
    exchangeRecord* record = nullptr;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : record_(body.record) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      if (record_) {
        for (const auto b : beast::buffers_range_ref(buffers)) {
          record_->requestBody({static_cast<const char*>(b.data()), b.size()});
        }
      }
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    exchangeRecord* record_;
  };
};

// A body held in memory whose storage is counted against the server's body budget as it
// grows; a body the budget cannot cover ends the read, and its allowance tells why.
struct countedBody {
  struct value_type {
    value_type() = default;
    explicit value_type(bodyBudget::allowance* a) noexcept : allowance(a) {}
    std::string bytes;
    bodyBudget::allowance* allowance = nullptr;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length) grow(static_cast<std::size_t>(*length), ec);
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      const std::size_t size = body_.bytes.size();
      const std::size_t extra = asio::buffer_size(buffers);
      if (size + extra > body_.bytes.capacity()) {
        // Grown as a string grows, so that what is counted is what is held.
        grow(std::max(size + extra, std::min(2 * body_.bytes.capacity(), request::maxBodyInMemory)), ec);
        if (ec) return 0;
      }
      body_.bytes.resize(size + extra);
      asio::buffer_copy(asio::buffer(body_.bytes.data() + size, extra), buffers);
      return extra;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    void grow(std::size_t capacity, error_code& ec) {
      if (body_.allowance && !body_.allowance->cover(capacity)) {
        ec = bhttp::error::buffer_overflow;
        return;
      }
      body_.bytes.reserve(capacity);
    }
    value_type& body_;
  };
};

using headerParser = bhttp::request_parser<bhttp::empty_body>;

// The header parser of the request being served, and then, once a body's parser has
// read its body, the head it hands back, until the request is done. Its storage is
// kept from one request to the next, and can be given back before a long wait.
class headerParserSlot {
 public:
  // A new parser for the next request's head, in the kept storage.
  headerParser& fresh() {
    if (!storage_) storage_ = std::make_unique<std::optional<headerParser>>();
    headerParser& parser = storage_->emplace();
    parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    parser.body_limit(boost::none);
    return parser;
  }
  // Takes back the request's head from the parser that read its body: a parser that
  // reads nothing more, kept for the head it holds.
  void keep(bhttp::request_header<>&& head) {
    if (!storage_) return;
    storage_->emplace().get().base() = std::move(head);
  }
  // The parser, while the slot holds one.
  bool holds() const noexcept { return storage_ && storage_->has_value(); }
  headerParser& operator*() noexcept { return **storage_; }
  headerParser* operator->() noexcept { return &**storage_; }
  const headerParser* operator->() const noexcept { return &**storage_; }
  // Ends the parser (once a body parser has taken its state over, or its request is
  // done), keeping the storage.
  void clear() noexcept {
    if (storage_) storage_->reset();
  }
  // Ends the parser and gives its storage back.
  void release() noexcept { storage_.reset(); }

 private:
  std::unique_ptr<std::optional<headerParser>> storage_;
};

// The Date header's value, formatted at most once per second per thread.
inline std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    last = now;
  }
  return {text, length};
}

inline void appendDecimal(std::string& out, std::uint64_t v) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

// Errors of the peer's connection rather than of the request's bytes.
inline bool connectionGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category();
}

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
class connection final : public requestSource {
 public:
  // `record`, for a listener with an observer: what the connection shows it.
  connection(Stream stream, const router& routes, logging::logger& log, bodyBudget& budget,
             std::unique_ptr<exchangeRecord> record)
      : stream_(std::move(stream)), routes_(routes), log_(log), budget_(budget), record_(std::move(record)) {}

  // Serves the connection's requests until it closes. The connection is the coroutine's
  // parameter, so that it lives in that coroutine's own frame: a connection that waits
  // holds one frame fewer.
  static asio::awaitable<void> run(connection self);

  std::string_view target() const noexcept override;
  std::string_view header(std::string_view name) const noexcept override;
  asio::awaitable<std::optional<std::string>> readBody() override;
  asio::awaitable<bool> discardBody() override;
  peerPresence beginLongWait(std::chrono::nanoseconds limit) noexcept override;
  void refuseAsTooLarge() noexcept override { request_->refusal = 413; }
  asio::awaitable<bool> startStream(replyWriter& w) override;
  asio::awaitable<bool> streamPiece(std::string_view bytes) override;
  bool tryStreamPiece(std::string_view bytes) noexcept override;

 private:
  enum class bodyState : std::uint8_t { none, pending, consumed, failed };
  // What checkHead() gives for a peer that went away: nothing to answer.
  static constexpr int peerGone = -1;
  struct headAnswer {
    int status = 0;  // 0: served; else refused with it, or peerGone
    const char* reason = "";  // why it is refused, as an observer is told
  };
  // How a fault an observer asked for leaves the request.
  enum class faultOutcome : std::uint8_t { serve, answered, ended };
  // Where a streamed reply stands: none started, open for the next piece, a piece being
  // written, its body ended (HEAD), or broken (a piece failed or went out in part).
  enum class streamState : std::uint8_t { none, open, writing, ended, broken };
  // What the connection knows of the request it serves. It lives in serveOne()'s frame,
  // made fresh for each request; what a handler asks of the request reaches it through
  // request_.
  struct exchangeState {
    std::uint32_t headBytes = 0;  // the request head's size, as its parser took it
    std::uint16_t version = 11;
    std::uint16_t refusal = 0;  // a status the server answers with in place of the handler
    bodyState body = bodyState::none;
    streamState streaming = streamState::none;
    bool keepAlive = false;
    bool expectContinue = false;
    bool broken = false;  // the body's framing was bad or the peer went away
  };
  // How the connection goes on after a reply: with the next request, closed, or closed
  // once what the peer still sends was read and dropped for a while.
  enum class nextStep : std::uint8_t { keep, close, linger };

  // The steps of one request.
  asio::awaitable<bool> serveOne();
  asio::awaitable<headAnswer> readHead(headerParser& parser, exchangeState& state);
  headAnswer probeHead(headerParser& parser, std::string_view partial, headAnswer otherwise);
  static headAnswer answerFor(const error_code& ec) noexcept;
  headAnswer checkHead(const headAnswer& read, const headerParser& parser, exchangeState& state);
  asio::awaitable<faultOutcome> observeRequest(const headerParser& parser, const headAnswer& verdict);
  asio::awaitable<faultOutcome> applyFault(intervention act);
  void answerHandlerFailure(const std::exception& e);
  bool reusable(const exchangeState& state) const noexcept;
  nextStep stepAfterReply(const exchangeState& state) const noexcept;
  void beginHead(const replyWriter& w);
  std::array<asio::const_buffer, 2> replyMessage(const exchangeState& state, bool close);
  void showReply();
  void endRequest() noexcept;
  asio::awaitable<void> refuse(const exchangeState& state, int status, std::string_view reason);
  asio::awaitable<void> lingeringClose();
  asio::awaitable<void> dropUntilPeerLeaves();

  // Streamed replies.
  using sizeLine = std::array<char, 24>;
  std::array<asio::const_buffer, 3> pieceMessage(std::string_view bytes, sizeLine& line) const noexcept;
  void pieceSent(std::string_view bytes) noexcept;
  asio::awaitable<void> endStream(const exchangeState& state);

  // Watching the peer during a long wait.
  void shrinkBuffers() noexcept;
  bool watchPeer() noexcept;
  void peerStirred(const std::shared_ptr<presenceWatch>& watch, const error_code& ec) noexcept;
  void endWatch() noexcept;

  // Reading.
  std::size_t readRoom() const noexcept;
  std::string_view unread() const noexcept;
  template <class Body>
  asio::awaitable<error_code> readRest(bhttp::request_parser<Body>& parser, exchangeState& state);
  // Where the check of a chunked body's framing stands between two reads.
  struct chunkFraming {
    chunkScan scan;
    std::size_t seen = 0;  // bytes at the buffer's start it has checked already
  };
  template <class Body>
  std::optional<error_code> takeBody(bhttp::request_parser<Body>& parser, chunkFraming* framing,
                                     exchangeState& state);
  asio::awaitable<bool> drain(exchangeState& state, std::optional<std::uint64_t> limit);
  asio::awaitable<void> sendContinue(exchangeState& state);
  static void noteBodyError(exchangeState& state, const error_code& ec) noexcept;
  void makeRoomForBody();

  // Writing.
  using outgoing = beast::buffers_suffix<std::array<asio::const_buffer, 2>>;
  bool writeAtOnce(outgoing& message) noexcept;
  asio::awaitable<bool> writeRest(outgoing& message);
  asio::awaitable<bool> writeMessage(std::array<asio::const_buffer, 2> buffers);
  asio::awaitable<error_code> writeCounted(std::array<asio::const_buffer, 3> buffers, std::size_t& written);

  Stream stream_;
  const router& routes_;
  logging::logger& log_;
  bodyBudget& budget_;
  std::unique_ptr<exchangeRecord> record_;
  beast::flat_buffer buffer_{maxBufferedBytes};
  headerParserSlot parser_;
  requestTarget target_;
  replyWriter reply_;
  std::string head_;
  std::string method_;
  exchangeState* request_ = nullptr;  // the request being served, while serveOne() runs
};

template <class Stream>
asio::awaitable<void> connection<Stream>::run(connection self) {
  // Synchronous writes on this stream return would_block rather than wait.
  error_code nonBlocking;
  self.stream_.non_blocking(true, nonBlocking);
  try {
    while (co_await self.serveOne()) {
    }
  } catch (const std::exception& e) {
    // Running out of memory, outside a handler, ends this connection alone; the server
    // and its other connections go on.
    self.log_.line("http: connection dropped: %s", e.what());
    if (self.record_) self.record_->gone("connection dropped");
  }
  error_code ignored;
  self.stream_.shutdown(asio::socket_base::shutdown_send, ignored);
  self.stream_.close(ignored);
  // What a connection that ran out of memory took of the reserve is there again, when
  // the system gives it back.
  hostsystem::refillMemoryReserve();
}

// Serves one request; false when the connection is to be closed.
template <class Stream>
asio::awaitable<bool> connection<Stream>::serveOne() {
  exchangeState state;
  request_ = &state;
  struct served {
    exchangeState*& request;
    ~served() { request = nullptr; }
  } const leave{request_};

  // Read the request's head and check it: a refused request closes the connection.
  headerParser& parser = parser_.fresh();
  const headAnswer verdict = checkHead(co_await readHead(parser, state), parser, state);
  if (verdict.status == peerGone) co_return false;
  // Show it to the listener's observer, if there is one, which may ask for a fault.
  reply_.reset();
  faultOutcome fault = faultOutcome::serve;
  if (record_) [[unlikely]] fault = co_await observeRequest(parser, verdict);
  if (verdict.status != 0) {
    co_await refuse(state, verdict.status, verdict.reason);
    co_return false;
  }

  // Dispatch: the router answers by itself, or the route's handler does; a fault may
  // have held the request first, answered in their place or ended the connection.
  if (fault == faultOutcome::ended) co_return false;
  if (fault == faultOutcome::serve) {
    if (const handler* h = routes_.dispatch(method_, target_, reply_)) {
      request r(method_, target_.path, *this);
      try {
        co_await (*h)(reply_, r);
      } catch (const std::exception& e) {
        answerHandlerFailure(e);
      }
      if (record_ && record_->watch) [[unlikely]] endWatch();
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
    co_await drain(state, maxBodyDrain);
  }
  if (state.refusal != 0) {
    co_await refuse(state, state.refusal, bodyRefusalReason(state.refusal));
    co_return false;
  }

  // Write the reply, then go on as the request leaves the connection. Most replies go
  // out at once, with no coroutine of their own, so that one that ran out of memory
  // after its handler (a long-poll's) still gets its answer.
  const nextStep next = stepAfterReply(state);
  outgoing message(replyMessage(state, next != nextStep::keep));
  const bool sent = writeAtOnce(message) && (beast::buffer_bytes(message) == 0 || co_await writeRest(message));
  if (record_) [[unlikely]] {
    showReply();
    if (sent) {
      record_->answered();
    } else {
      record_->gone();
    }
  }
  endRequest();
  if (!sent) co_return false;
  if (next == nextStep::linger) co_await lingeringClose();
  co_return next == nextStep::keep;
}

// Reads until the buffer holds the next request's head whole, then has the parser read
// it: status 0, or the status the head is refused with, or peerGone. The parser is given
// a head only once all of it came, so that it reads every head in one go and answers
// alike however the bytes came; it stops at the head's end, so body bytes and
// pipelined requests stay in the buffer.
template <class Stream>
asio::awaitable<typename connection<Stream>::headAnswer> connection<Stream>::readHead(headerParser& parser,
                                                                                          exchangeState& state) {
  headScan scan;
  for (;;) {
    const headVerdict verdict = scanHead(unread(), scan);
    buffer_.consume(verdict.skip);
    if (verdict.what == headVerdict::outcome::complete) {
      error_code ec;
      state.headBytes = static_cast<std::uint32_t>(parser.put(asio::buffer(unread().data(), verdict.length), ec));
      buffer_.consume(state.headBytes);
      if (ec) co_return answerFor(ec);
      co_return parser.is_header_done() ? headAnswer{} : headAnswer{400, "malformed request head"};
    }
    if (verdict.what == headVerdict::outcome::refused) {
      const headAnswer refusal{verdict.status, verdict.reason};
      co_return scan.begun ? probeHead(parser, unread().substr(0, maxHeaderBytes), refusal) : refusal;
    }
    const std::size_t room = readRoom();
    if (room == 0) co_return headAnswer{400, "malformed request head"};
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), asTuple);
    buffer_.commit(n);
    if (ec == asio::error::eof && scan.begun) co_return probeHead(parser, unread(), headAnswer{peerGone});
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
                                                                      exchangeState& state) {
  const auto& message = parser.get();
  // Known as soon as the request line is read: a refusal of a HEAD request carries no
  // body, as every reply to HEAD.
  method_.assign(message.method_string());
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
// for, unless the server refuses the request by itself.
template <class Stream>
asio::awaitable<typename connection<Stream>::faultOutcome> connection<Stream>::observeRequest(
    const headerParser& parser, const headAnswer& verdict) {
  const auto& message = parser.get();
  const unsigned version = message.version() == 10 ? 10 : 11;
  record_->begin(method_, message.target(), verdict.status == 0 ? std::string_view(target_.path) : std::string_view(),
                 version);
  for (const auto& field : message) record_->header(field.name_string(), field.value());
  const intervention act = record_->open();
  if (verdict.status != 0 || act.what == intervention::action::none) co_return faultOutcome::serve;
  co_return co_await applyFault(act);
}

// Applies a fault that an observer asked for, in place of serving the request or ahead
// of it.
template <class Stream>
asio::awaitable<typename connection<Stream>::faultOutcome> connection<Stream>::applyFault(intervention act) {
  switch (act.what) {
    case intervention::action::none:
      break;
    case intervention::action::delay: {
      asio::steady_timer timer(stream_.get_executor(), act.delay);
      co_await timer.async_wait(asTuple);
      break;
    }
    case intervention::action::status: {
      plainError(reply_, statusText(act.status), act.status);
      co_return faultOutcome::answered;
    }
    case intervention::action::reset: {
      // With a zero linger time, closing sends a reset instead of the orderly end.
      error_code ignored;
      if constexpr (requires { stream_.set_option(asio::socket_base::linger(true, 0), ignored); }) {
        stream_.set_option(asio::socket_base::linger(true, 0), ignored);
      }
      stream_.close(ignored);
      record_->refused("reset by a fault");
      co_return faultOutcome::ended;
    }
    case intervention::action::hang:
      co_await dropUntilPeerLeaves();
      record_->gone("hung by a fault");
      co_return faultOutcome::ended;
  }
  co_return faultOutcome::serve;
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
bool connection<Stream>::reusable(const exchangeState& state) const noexcept {
  return state.keepAlive && !reply_.closeRequested() && !state.broken;
}

// A connection that closes with bytes of the peer's unread lingers, so that they do not
// make the kernel reset it before the peer has read the reply.
template <class Stream>
typename connection<Stream>::nextStep connection<Stream>::stepAfterReply(const exchangeState& state) const noexcept {
  if (reusable(state) && state.body != bodyState::pending) return nextStep::keep;
  return state.body == bodyState::pending || state.broken || buffer_.size() > 0 ? nextStep::linger : nextStep::close;
}

// Begins a reply's head in head_: the status line, `w`'s headers but those of the
// message's framing, which the server writes itself, and the Date.
template <class Stream>
void connection<Stream>::beginHead(const replyWriter& w) {
  const int status = w.status();
  head_.clear();
  head_ += "HTTP/1.1 "sv;
  appendDecimal(head_, static_cast<std::uint64_t>(status));
  head_ += ' ';
  head_ += reasonPhrase(status);
  head_ += "\r\n"sv;
  for (const auto& h : w.headers()) {
    if (beast::iequals(h.name, "Content-Length") || beast::iequals(h.name, "Connection") ||
        beast::iequals(h.name, "Transfer-Encoding")) {
      continue;
    }
    head_ += h.name;
    head_ += ": "sv;
    head_ += h.value;
    head_ += "\r\n"sv;
  }
  head_ += "Date: "sv;
  head_ += httpDate();
  head_ += "\r\n"sv;
}

// The reply the handler left in reply_, its body left out for HEAD.
template <class Stream>
std::array<asio::const_buffer, 2> connection<Stream>::replyMessage(const exchangeState& state, bool close) {
  beginHead(reply_);
  head_ += "Content-Length: "sv;
  appendDecimal(head_, reply_.body().size());
  head_ += "\r\n"sv;
  if (close && state.version >= 11) head_ += "Connection: close\r\n"sv;
  if (!close && state.version < 11) head_ += "Connection: keep-alive\r\n"sv;
  head_ += "\r\n"sv;
  const std::string_view body = method_ == "HEAD" ? std::string_view() : reply_.body();
  return {asio::buffer(head_), asio::buffer(body)};
}

// Gives back what only the finished request needed.
template <class Stream>
void connection<Stream>::endRequest() noexcept {
  parser_.clear();
  if (buffer_.capacity() > keptBufferBytes && buffer_.size() < keptBufferBytes) buffer_.shrink_to_fit();
}

// Shows the observer the reply replyMessage() made: its head, and its body unless the
// request was HEAD.
template <class Stream>
void connection<Stream>::showReply() {
  record_->replyHead(reply_.status(), head_);
  if (method_ != "HEAD") record_->replyBody(reply_.body());
}

// The server's own refusal of a request it cannot serve; the connection is closed.
// `reason` is what an observer is told.
template <class Stream>
asio::awaitable<void> connection<Stream>::refuse(const exchangeState& state, int status, std::string_view reason) {
  reply_.reset();
  if (status == 503) {
    reply_.setHeader("Retry-After", "1");
    plainError(reply_, "503 Service Unavailable: request bodies at their memory bound", status);
  } else {
    plainError(reply_, statusText(status), status);
  }
  const bool sent = co_await writeMessage(replyMessage(state, true));
  if (record_) [[unlikely]] {
    showReply();
    record_->refused(reason);
  }
  endRequest();
  if (sent) co_await lingeringClose();
}

// Closes the sending side, then reads and drops what the peer still sends for a short
// while, so that unread bytes do not make the kernel reset the connection before the
// peer has read the reply.
template <class Stream>
asio::awaitable<void> connection<Stream>::lingeringClose() {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  stream_.shutdown(asio::socket_base::shutdown_send, ignored);
  auto drop = [this]() -> asio::awaitable<void> {
    std::array<char, 4096> sink;
    std::size_t total = 0;
    while (total < maxLingerBytes) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), asTuple);
      if (ec) co_return;
      total += n;
    }
  };
  asio::steady_timer timer(stream_.get_executor(), lingerTime);
  co_await (drop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// Reads and drops whatever the peer sends until it closes or its connection fails.
template <class Stream>
asio::awaitable<void> connection<Stream>::dropUntilPeerLeaves() {
  buffer_.consume(buffer_.size());
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), asTuple);
    if (ec) co_return;
  }
}

// How much the next read may take: what the buffer has room for, at least 512 bytes and
// at most maxReadBytes, within maxBufferedBytes; 0 when the buffer is at its bound.
template <class Stream>
std::size_t connection<Stream>::readRoom() const noexcept {
  const std::size_t size = buffer_.size();
  const std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - size, 512, maxReadBytes);
  return std::min(room, maxBufferedBytes - size);
}

template <class Stream>
std::string_view connection<Stream>::unread() const noexcept {
  const auto data = buffer_.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Reads the rest of a body into `parser`.
template <class Stream>
template <class Body>
asio::awaitable<error_code> connection<Stream>::readRest(bhttp::request_parser<Body>& parser,
                                                         exchangeState& state) {
  parser.eager(true);
  chunkFraming framing;
  framing.scan.trailerRoom = state.headBytes < maxHeaderBytes ? maxHeaderBytes - state.headBytes : 0;
  chunkFraming* const check = parser.chunked() ? &framing : nullptr;
  for (;;) {
    if (const auto outcome = takeBody(parser, check, state)) co_return *outcome;
    const std::size_t room = readRoom();
    if (room == 0) {
      state.refusal = 400;
      co_return bhttp::error::buffer_overflow;
    }
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), asTuple);
    buffer_.commit(n);
    if (ec == asio::error::eof) co_return bhttp::error::partial_message;
    if (ec) co_return ec;
  }
}

// Gives the body's parser what the buffer holds: nullopt while the body needs more
// bytes, else how reading it ended. A chunked body's framing is checked ahead of the
// parser, which holds each piece of it back until it came whole. Past a bound the
// parser is given only the bytes ahead of it, so that what it makes of them does not
// depend on how they came; unless it finds them wrong itself, the state's refusal names
// the answer.
template <class Stream>
template <class Body>
std::optional<error_code> connection<Stream>::takeBody(bhttp::request_parser<Body>& parser, chunkFraming* framing,
                                                      exchangeState& state) {
  std::string_view given = unread();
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
  buffer_.consume(used);
  if (framing) framing->seen -= used;
  if (parser.is_done()) return error_code{};
  if (ec && ec != bhttp::error::need_more) return ec;
  if (bound != 0) {
    state.refusal = static_cast<std::uint16_t>(bound);
    return bhttp::error::bad_chunk;
  }
  return std::nullopt;
}

template <class Stream>
asio::awaitable<void> connection<Stream>::sendContinue(exchangeState& state) {
  if (!state.expectContinue) co_return;
  state.expectContinue = false;
  static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  co_await writeMessage({asio::buffer(interim), asio::const_buffer()});
}

template <class Stream>
void connection<Stream>::noteBodyError(exchangeState& state, const error_code& ec) noexcept {
  state.body = bodyState::failed;
  state.broken = true;
  if (ec == bhttp::error::body_limit) state.refusal = 413;
}

template <class Stream>
asio::awaitable<std::optional<std::string>> connection<Stream>::readBody() {
  exchangeState& state = *request_;
  if (state.body == bodyState::none) {
    state.body = bodyState::consumed;
    co_return std::string();
  }
  if (state.body != bodyState::pending) co_return std::nullopt;
  if (const auto length = parser_->content_length(); length && *length > request::maxBodyInMemory) {
    // Refused before a byte of it is read or a "100 Continue" invites it.
    state.body = bodyState::failed;
    state.refusal = 413;
    if (record_) [[unlikely]] record_->bodyRead();
    co_return std::nullopt;
  }
  // A declared length is taken from the budget whole, before a "100 Continue" invites
  // the body; a chunked body takes its share as it grows.
  bodyBudget::allowance allowance(budget_);
  if (const auto length = parser_->content_length(); length && !allowance.cover(static_cast<std::size_t>(*length))) {
    state.body = bodyState::failed;
    state.refusal = 503;
    if (record_) [[unlikely]] record_->bodyRead();
    co_return std::nullopt;
  }
  co_await sendContinue(state);
  makeRoomForBody();
  bhttp::request_parser<countedBody> parser(std::move(*parser_), &allowance);
  parser_.clear();
  parser.body_limit(request::maxBodyInMemory);
  const error_code ec = co_await readRest(parser, state);
  parser_.keep(std::move(parser.get().base()));
  std::string& body = parser.get().body().bytes;
  if (record_) [[unlikely]] {
    record_->requestBody(body);
    record_->bodyRead();
  }
  if (ec) {
    noteBodyError(state, ec);
    if (allowance.refused()) state.refusal = 503;
    co_return std::nullopt;
  }
  state.body = bodyState::consumed;
  co_return std::move(body);
}

template <class Stream>
asio::awaitable<bool> connection<Stream>::discardBody() {
  exchangeState& state = *request_;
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
// `limit` or cannot be read.
template <class Stream>
asio::awaitable<bool> connection<Stream>::drain(exchangeState& state, std::optional<std::uint64_t> limit) {
  if (limit) {
    if (const auto length = parser_->content_length(); length && *length > *limit) co_return false;
  }
  makeRoomForBody();
  bhttp::request_parser<discardingBody> parser(std::move(*parser_), record_.get());
  parser_.clear();
  if (limit) {
    parser.body_limit(*limit);
  } else {
    parser.body_limit(boost::none);
  }
  const error_code ec = co_await readRest(parser, state);
  parser_.keep(std::move(parser.get().base()));
  if (ec) {
    // Too long to drain is no refusal: the connection closes after the handler's reply.
    state.body = bodyState::failed;
    state.broken = true;
    co_return false;
  }
  state.body = bodyState::consumed;
  co_return true;
}

template <class Stream>
void connection<Stream>::makeRoomForBody() {
  // A declared length bounds the room; a chunked body gets the full room. (The parser
  // has checked the field already.)
  std::uint64_t declared = bodyReadRoom;
  const auto field = parser_->get()[bhttp::field::content_length];
  std::from_chars(field.data(), field.data() + field.size(), declared);
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(bodyReadRoom, declared));
  const std::size_t room = std::min(wanted, maxBufferedBytes - buffer_.size());
  if (buffer_.capacity() - buffer_.size() < room) buffer_.reserve(buffer_.size() + room);
}

template <class Stream>
std::string_view connection<Stream>::target() const noexcept {
  if (!parser_.holds()) return {};
  const auto raw = parser_->get().target();
  return {raw.data(), raw.size()};
}

template <class Stream>
std::string_view connection<Stream>::header(std::string_view name) const noexcept {
  if (!parser_.holds()) return {};
  for (const auto& field : parser_->get()) {
    if (beast::iequals(field.name_string(), name)) return {field.value().data(), field.value().size()};
  }
  return {};
}

template <class Stream>
peerPresence connection<Stream>::beginLongWait(std::chrono::nanoseconds limit) noexcept {
  shrinkBuffers();
  if (!record_) return {};
  record_->longWait(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(limit));
  // Bytes the peer sent already (a pipelined request) say it is there.
  if (!record_->watch && buffer_.size() == 0 && !watchPeer()) return {};
  return peerPresence(record_->watch);
}

template <class Stream>
void connection<Stream>::shrinkBuffers() noexcept {
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  if (request_->body != bodyState::pending) parser_.release();
  head_.clear();
  if (head_.capacity() < waitingHeadRoom || head_.capacity() > 4 * waitingHeadRoom) {
    try {
      std::string room;
      room.reserve(waitingHeadRoom);
      head_.swap(room);
    } catch (const std::bad_alloc&) {
      // The reply's head then takes its room when it is written.
    }
  }
}

// Waits for the socket to become readable; false when it cannot (a stream without a
// socket, or no memory for the wait).
template <class Stream>
bool connection<Stream>::watchPeer() noexcept {
  if constexpr (requires { stream_.native_handle(); }) {
    try {
      auto& watch = record_->watch;
      if (!watch) watch = std::make_shared<presenceWatch>();
      // The connection may be gone by the time a cancelled wait completes: `this` is
      // touched only while the watch still claims it (not even for a member call).
      stream_.async_wait(asio::socket_base::wait_read,
                         asio::bind_cancellation_slot(watch->cancel.slot(), [this, watch](error_code ec) {
                           if (watch->watching) peerStirred(watch, ec);
                         }));
      return true;
    } catch (const std::exception&) {
      record_->watch.reset();
      return false;
    }
  } else {
    return false;
  }
}

// The socket became readable, or its wait ended, during a long wait: a peek tells a
// peer that closed (no byte) from one that sent more (a pipelined request).
template <class Stream>
void connection<Stream>::peerStirred(const std::shared_ptr<presenceWatch>& watch, const error_code& ec) noexcept {
  if constexpr (requires { stream_.native_handle(); }) {
    ssize_t n = -1;
    int error = 0;
    if (!ec) {
      char byte;
      n = ::recv(stream_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      error = n < 0 ? errno : 0;
    }
    if (!ec && n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
      if (watchPeer()) return;
    }
    watch->watching = false;
    if (n == 0 || (n < 0 && !ec)) {
      watch->connected.store(false, std::memory_order_release);
      record_->peerLeft();
    }
  }
}

// The handler has returned: the connection reads on its own again.
template <class Stream>
void connection<Stream>::endWatch() noexcept {
  auto& watch = record_->watch;
  watch->watching = false;
  watch->cancel.emit(asio::cancellation_type::terminal);
  watch.reset();
}

// Writes a message whole; false when the peer is gone. Most messages fit the socket's
// send buffer: they are written at once, and the socket is waited on only for what is
// left, which spares a trip through the reactor per reply.
template <class Stream>
asio::awaitable<bool> connection<Stream>::writeMessage(std::array<asio::const_buffer, 2> buffers) {
  outgoing message(buffers);
  co_return writeAtOnce(message) && (beast::buffer_bytes(message) == 0 || co_await writeRest(message));
}

// Writes what the socket takes now; false when the peer is gone.
template <class Stream>
bool connection<Stream>::writeAtOnce(outgoing& message) noexcept {
  error_code ec;
  const std::size_t written = stream_.write_some(message, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
  message.consume(written);
  return true;
}

// Writes the rest of a message as the socket takes it; false when the peer is gone.
template <class Stream>
asio::awaitable<bool> connection<Stream>::writeRest(outgoing& message) {
  while (beast::buffer_bytes(message) > 0) {
    auto [ec, n] = co_await stream_.async_write_some(message, asTuple);
    if (ec) co_return false;
    message.consume(n);
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> connection<Stream>::startStream(replyWriter& w) {
  exchangeState& state = *request_;
  if (state.streaming != streamState::none) co_return false;
  w.writeStatus(w.status());
  beginHead(w);
  if (state.version >= 11) head_ += "Transfer-Encoding: chunked\r\nConnection: close\r\n"sv;
  head_ += "\r\n"sv;
  state.streaming = streamState::writing;
  const bool sent = co_await writeMessage({asio::buffer(head_), asio::const_buffer()});
  if (record_) [[unlikely]] record_->replyHead(w.status(), head_);
  state.streaming = !sent ? streamState::broken : method_ == "HEAD" ? streamState::ended : streamState::open;
  co_return sent;
}

// A piece of a streamed body as it goes out: a chunk for HTTP/1.1, the bytes alone for
// HTTP/1.0. `line` holds the chunk's size line.
template <class Stream>
std::array<asio::const_buffer, 3> connection<Stream>::pieceMessage(std::string_view bytes,
                                                                   sizeLine& line) const noexcept {
  if (request_->version < 11) return {asio::const_buffer(), asio::buffer(bytes), asio::const_buffer()};
  const auto r = std::to_chars(line.data(), line.data() + line.size() - 2, bytes.size(), 16);
  r.ptr[0] = '\r';
  r.ptr[1] = '\n';
  static constexpr std::string_view crlf = "\r\n";
  return {asio::buffer(line.data(), static_cast<std::size_t>(r.ptr + 2 - line.data())), asio::buffer(bytes),
          asio::buffer(crlf)};
}

template <class Stream>
void connection<Stream>::pieceSent(std::string_view bytes) noexcept {
  if (!record_) return;
  try {
    record_->replyBody(bytes);
  } catch (const std::exception&) {
    // What the observer is shown of the body stops here; the stream goes on.
  }
}

template <class Stream>
asio::awaitable<bool> connection<Stream>::streamPiece(std::string_view bytes) {
  streamState& streaming = request_->streaming;
  if (streaming != streamState::open) co_return false;
  if (bytes.empty()) co_return true;
  sizeLine line;
  streaming = streamState::writing;
  std::size_t written = 0;
  error_code ec;
  try {
    ec = co_await writeCounted(pieceMessage(bytes, line), written);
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

template <class Stream>
bool connection<Stream>::tryStreamPiece(std::string_view bytes) noexcept {
  streamState& streaming = request_->streaming;
  if (streaming != streamState::open) return false;
  if (bytes.empty()) return true;
  sizeLine line;
  const auto message = pieceMessage(bytes, line);
  error_code ec;
  const std::size_t written = stream_.write_some(message, ec);
  if (written == asio::buffer_size(message)) {
    pieceSent(bytes);
    return true;
  }
  if (written > 0 || (ec && ec != asio::error::would_block && ec != asio::error::try_again)) {
    streaming = streamState::broken;
  }
  return false;
}

// Ends a streamed reply after its handler: the last chunk, unless the stream broke. A
// reader that takes nothing for a while (one the handler gave up on) does not get it.
template <class Stream>
asio::awaitable<void> connection<Stream>::endStream(const exchangeState& state) {
  using namespace asio::experimental::awaitable_operators;
  bool whole = state.streaming == streamState::ended;
  if (state.streaming == streamState::open) {
    whole = state.version < 11;
    if (!whole) {
      static constexpr std::string_view lastChunk = "0\r\n\r\n";
      asio::steady_timer timer(stream_.get_executor(), lingerTime);
      const auto ended = co_await (writeMessage({asio::buffer(lastChunk), asio::const_buffer()}) ||
                                   timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      whole = ended.index() == 0 && std::get<0>(ended);
    }
  }
  if (record_) [[unlikely]] {
    if (whole) {
      record_->answered();
    } else {
      record_->gone();
    }
  }
  endRequest();
  if (whole && (state.body == bodyState::pending || buffer_.size() > 0)) co_await lingeringClose();
}

// Writes a piece whole, as writeMessage() does; `written` counts what went out.
template <class Stream>
asio::awaitable<error_code> connection<Stream>::writeCounted(std::array<asio::const_buffer, 3> buffers,
                                                             std::size_t& written) {
  error_code ec;
  written = stream_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
  rest.consume(written);
  while (beast::buffer_bytes(rest) > 0) {
    auto [writeError, n] = co_await stream_.async_write_some(rest, asTuple);
    written += n;
    if (writeError) co_return writeError;
    rest.consume(n);
  }
  co_return error_code{};
}

// Serves the requests of one connection until it closes; `budget` bounds the bodies it
// reads into memory together with those of other connections, `record` is for a
// listener with an observer.
template <class Stream>
asio::awaitable<void> serve(Stream stream, const router& routes, logging::logger& log, bodyBudget& budget,
                            std::unique_ptr<exchangeRecord> record = nullptr) {
  return connection<Stream>::run(connection<Stream>(std::move(stream), routes, log, budget, std::move(record)));
}

}  // namespace httpserver::detail
