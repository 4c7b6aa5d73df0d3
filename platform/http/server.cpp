#include "http/server.hpp"

#include "system/host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Each connection lives on one I/O context for good: its socket names that context's
// executor directly rather than through a type-erased one.
using socketType = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using namespace std::chrono_literals;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A body type that takes every byte and keeps none, so that a body of any size can be
// read to its end in constant memory.
struct discardingBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using headerParser = bhttp::request_parser<bhttp::empty_body>;

// Unread body bytes the server reads and drops by itself after a handler that did not
// read its body, so that the connection can carry the next request; a longer body
// closes the connection instead.
constexpr std::uint64_t maxBodyDrain = 256u << 10;
// Bounds of the read-and-drop that precedes closing a refused connection.
constexpr std::size_t maxLingerBytes = 1u << 20;
constexpr auto lingerTime = 1s;
// Read buffers above this size are given back between requests.
constexpr std::size_t keptBufferBytes = 16u << 10;
// Room made in the read buffer before a body is read: reads take what the buffer has
// room for, and a body read 512 bytes at a time costs a system call per 512 bytes.
constexpr std::size_t bodyReadRoom = 64u << 10;

// The Date header's value, formatted at most once per second per thread.
std::string_view httpDate() {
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

// Headers a server must refuse. Framing that two parties could read differently (the
// request smuggling shapes): both Transfer-Encoding and Content-Length, more than one
// of either, a transfer coding other than exactly "chunked", Transfer-Encoding in an
// HTTP/1.0 request. And an HTTP/1.1 request without exactly one Host header.
bool refusableHeaders(const headerParser& parser) {
  const auto& message = parser.get();
  std::size_t transferEncodings = 0;
  std::size_t contentLengths = 0;
  std::size_t hosts = 0;
  bool chunkedOnly = true;
  for (const auto& field : message) {
    switch (field.name()) {
      case bhttp::field::transfer_encoding:
        ++transferEncodings;
        chunkedOnly = chunkedOnly && beast::iequals(field.value(), "chunked");
        break;
      case bhttp::field::content_length: ++contentLengths; break;
      case bhttp::field::host: ++hosts; break;
      default: break;
    }
  }
  if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return true;
  if (transferEncodings == 0) return contentLengths > 1;
  return contentLengths > 0 || transferEncodings > 1 || !chunkedOnly || message.version() < 11;
}

// Errors of the peer's connection rather than of the request's bytes.
bool connectionGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category();
}

class connection final : public bodySource {
 public:
  connection(socketType socket, const router& routes, logging::logger& log)
      : socket_(std::move(socket)), routes_(routes), log_(log) {}

  asio::awaitable<void> run();

  asio::awaitable<std::optional<std::string>> readBody() override;
  asio::awaitable<bool> discardBody() override;
  void shrinkBuffers() noexcept override;

 private:
  enum class bodyState : std::uint8_t { none, pending, consumed, failed };

  asio::awaitable<bool> serveOne();
  asio::awaitable<void> sendContinue();
  asio::awaitable<bool> drain(std::optional<std::uint64_t> limit);
  asio::awaitable<bool> sendReply(bool close);
  asio::awaitable<void> refuse(int status);
  asio::awaitable<void> lingeringClose();
  asio::awaitable<error_code> readHeader();
  void freshParser();
  void dropParser() noexcept;
  void noteBodyError(const error_code& ec);
  void makeRoomForBody();

  socketType socket_;
  const router& routes_;
  logging::logger& log_;
  beast::flat_buffer buffer_;
  // The header parser of the request being served. Its storage is kept from one
  // request to the next and given back before a long wait.
  std::unique_ptr<std::optional<headerParser>> parserSlot_;
  headerParser* parser_ = nullptr;  // the parser in the slot, while it holds one
  requestTarget target_;
  replyWriter reply_;
  std::string head_;
  std::string method_;
  unsigned version_ = 11;
  bodyState body_ = bodyState::none;
  bool expectContinue_ = false;
  bool bodyTooLarge_ = false;   // the handler asked for a body over the in-memory limit
  bool streamBroken_ = false;   // the body's framing was bad or the peer went away
};

asio::awaitable<void> connection::run() {
  // Synchronous writes on this socket return would_block rather than wait.
  error_code nonBlocking;
  socket_.non_blocking(true, nonBlocking);
  try {
    while (co_await serveOne()) {
    }
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; the connection is given up, the server goes on.
    log_.line("http: connection dropped: %s", e.what());
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

// Serves one request; false when the connection is to be closed.
asio::awaitable<bool> connection::serveOne() {
  method_.clear();
  version_ = 11;
  freshParser();
  if (const error_code ec = co_await readHeader()) {
    if (ec == bhttp::error::header_limit) {
      co_await refuse(431);
    } else if (!connectionGone(ec)) {
      co_await refuse(400);
    }
    co_return false;
  }
  if (refusableHeaders(*parser_)) {
    co_await refuse(400);
    co_return false;
  }
  const auto& message = parser_->get();
  method_.assign(message.method_string());
  version_ = message.version();
  const bool keepAlive = parser_->keep_alive();
  expectContinue_ = version_ >= 11 && beast::iequals(message[bhttp::field::expect], "100-continue");
  body_ = parser_->is_done() ? bodyState::none : bodyState::pending;
  bodyTooLarge_ = false;
  streamBroken_ = false;

  if (!parseTarget(method_, message.target(), target_)) {
    co_await refuse(400);
    co_return false;
  }
  reply_.reset();
  if (const handler* h = routes_.dispatch(method_, target_, reply_)) {
    request r(method_, target_.path, *this);
    try {
      co_await (*h)(reply_, r);
    } catch (const std::exception& e) {
      // Only resource exhaustion gets here. The request gets an answer; the
      // connection, whose state is now unknown, is closed after it.
      log_.line("http: handler for %s failed: %s", target_.path, e.what());
      reply_.reset();
      plainError(reply_, "500 Internal Server Error", 500);
      reply_.closeAfterReply();
    }
  }
  if (bodyTooLarge_) {
    co_await refuse(413);
    co_return false;
  }

  bool close = !keepAlive || reply_.closeRequested() || streamBroken_;
  if (body_ == bodyState::pending && !close) {
    // The handler left its body unread. Without a "100 Continue" the client may never
    // send it, so the connection cannot be reused; otherwise read a modest remainder.
    if (expectContinue_ || !co_await drain(maxBodyDrain)) close = true;
  }
  const bool sent = co_await sendReply(close);
  dropParser();
  if (buffer_.capacity() > keptBufferBytes && buffer_.size() < keptBufferBytes) buffer_.shrink_to_fit();
  if (!sent) co_return false;
  if (close) {
    if (body_ == bodyState::pending || streamBroken_ || buffer_.size() > 0) co_await lingeringClose();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> connection::sendContinue() {
  if (!expectContinue_) co_return;
  expectContinue_ = false;
  static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  co_await asio::async_write(socket_, asio::buffer(interim), asTuple);
}

void connection::noteBodyError(const error_code& ec) {
  body_ = bodyState::failed;
  streamBroken_ = true;
  if (ec == bhttp::error::body_limit) bodyTooLarge_ = true;
}

asio::awaitable<std::optional<std::string>> connection::readBody() {
  if (body_ == bodyState::none) {
    body_ = bodyState::consumed;
    co_return std::string();
  }
  if (body_ != bodyState::pending) co_return std::nullopt;
  if (const auto length = parser_->content_length(); length && *length > request::maxBodyInMemory) {
    // Refused before a byte of it is read or a "100 Continue" invites it.
    body_ = bodyState::failed;
    bodyTooLarge_ = true;
    co_return std::nullopt;
  }
  co_await sendContinue();
  makeRoomForBody();
  bhttp::request_parser<bhttp::string_body> parser(std::move(*parser_));
  dropParser();
  parser.body_limit(request::maxBodyInMemory);
  auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser, asTuple);
  if (ec) {
    noteBodyError(ec);
    co_return std::nullopt;
  }
  body_ = bodyState::consumed;
  co_return std::move(parser.get().body());
}

asio::awaitable<bool> connection::discardBody() {
  if (body_ == bodyState::none) {
    body_ = bodyState::consumed;
    co_return true;
  }
  if (body_ != bodyState::pending) co_return false;
  co_await sendContinue();
  co_return co_await drain(std::nullopt);
}

// Reads the pending body to its end and drops it; false when it is longer than
// `limit` or cannot be read.
asio::awaitable<bool> connection::drain(std::optional<std::uint64_t> limit) {
  if (limit) {
    if (const auto length = parser_->content_length(); length && *length > *limit) co_return false;
  }
  makeRoomForBody();
  bhttp::request_parser<discardingBody> parser(std::move(*parser_));
  dropParser();
  if (limit) {
    parser.body_limit(*limit);
  } else {
    parser.body_limit(boost::none);
  }
  auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser, asTuple);
  if (ec) {
    body_ = bodyState::failed;
    streamBroken_ = true;
    co_return false;
  }
  body_ = bodyState::consumed;
  co_return true;
}

void connection::makeRoomForBody() {
  // A declared length bounds the room; a chunked body gets the full room. (The parser
  // has checked the field already.)
  std::uint64_t declared = bodyReadRoom;
  const auto field = parser_->get()[bhttp::field::content_length];
  std::from_chars(field.data(), field.data() + field.size(), declared);
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(bodyReadRoom, declared));
  if (buffer_.capacity() - buffer_.size() < room) buffer_.reserve(buffer_.size() + room);
}

void connection::shrinkBuffers() noexcept {
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  if (body_ != bodyState::pending) {
    dropParser();
    parserSlot_.reset();
  }
  head_ = std::string();
}

void connection::freshParser() {
  if (!parserSlot_) parserSlot_ = std::make_unique<std::optional<headerParser>>();
  parser_ = &parserSlot_->emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server::maxHeaderBytes));
  parser_->body_limit(boost::none);
}

void connection::dropParser() noexcept {
  if (parserSlot_) parserSlot_->reset();
  parser_ = nullptr;
}

// Reads until the parser holds a whole request header. The parser stops at the end of
// the header, so body bytes and pipelined requests stay in the buffer.
asio::awaitable<error_code> connection::readHeader() {
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser_->is_header_done()) co_return error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    const std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, 65536);
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), asTuple);
    if (ec == asio::error::eof) {
      co_return parser_->got_some() ? error_code(bhttp::error::partial_message)
                                    : error_code(bhttp::error::end_of_stream);
    }
    if (ec) co_return ec;
    buffer_.commit(n);
  }
}

void appendDecimal(std::string& out, std::uint64_t v) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

// Writes the reply the handler left in reply_, its body left out for HEAD.
asio::awaitable<bool> connection::sendReply(bool close) {
  const int status = reply_.status();
  head_.clear();
  head_ += "HTTP/1.1 ";
  appendDecimal(head_, static_cast<std::uint64_t>(status));
  head_ += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head_.append(reason.data(), reason.size());
  head_ += "\r\n";
  for (const auto& h : reply_.headers()) {
    if (beast::iequals(h.name, "Content-Length") || beast::iequals(h.name, "Connection")) continue;
    head_ += h.name;
    head_ += ": ";
    head_ += h.value;
    head_ += "\r\n";
  }
  head_ += "Date: ";
  head_ += httpDate();
  head_ += "\r\nContent-Length: ";
  appendDecimal(head_, reply_.body().size());
  head_ += "\r\n";
  if (close && version_ >= 11) head_ += "Connection: close\r\n";
  if (!close && version_ < 11) head_ += "Connection: keep-alive\r\n";
  head_ += "\r\n";
  const std::string_view body = method_ == "HEAD" ? std::string_view() : reply_.body();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body)};
  // Most replies fit the socket's send buffer: write them at once, and wait for the
  // socket only for what is left, which spares a trip through the reactor per reply.
  error_code ec;
  const std::size_t written = socket_.write_some(buffers, ec);
  const std::size_t total = head_.size() + body.size();
  if (!ec && written == total) co_return true;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(written);
  auto [writeError, n] = co_await asio::async_write(socket_, rest, asTuple);
  co_return !writeError;
}

// The server's own refusal of a request it cannot serve; the connection is closed.
asio::awaitable<void> connection::refuse(int status) {
  reply_.reset();
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string text = std::to_string(status);
  text += ' ';
  text.append(reason.data(), reason.size());
  plainError(reply_, text, status);
  if (co_await sendReply(true)) co_await lingeringClose();
}

// Closes the sending side, then reads and drops what the peer still sends for a short
// while, so that unread bytes do not make the kernel reset the connection before the
// peer has read the reply.
asio::awaitable<void> connection::lingeringClose() {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  auto drop = [this]() -> asio::awaitable<void> {
    std::array<char, 4096> sink;
    std::size_t total = 0;
    while (total < maxLingerBytes) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), asTuple);
      if (ec) co_return;
      total += n;
    }
  };
  asio::steady_timer timer(socket_.get_executor(), lingerTime);
  co_await (drop() || timer.async_wait(asTuple));
}

asio::awaitable<void> serveConnection(socketType socket, const router& routes, logging::logger& log) {
  connection c(std::move(socket), routes, log);
  co_await c.run();
}

// Accept failures that pass by themselves: resource shortages, and network errors of
// a pending connection that Linux reports through accept().
bool passingAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EINTR: case EAGAIN:
    case ECONNABORTED: case ECONNRESET: case ETIMEDOUT: case EPERM:
    case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

int longestBacklog() { return hostsystem::longestListenBacklog(); }

// The CPUs this process may run on (a CPU set or taskset narrows them), at least one.
unsigned usableCores() { return hostsystem::usableCores(); }

}  // namespace

std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

server::server(const router& routes, logging::logger& log, unsigned threads) : routes_(routes), log_(log) {
  if (threads == 0) threads = usableCores();
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        contexts_.back()->get_executor()));
  }
}

server::~server() {
  stop();
  acceptor_.reset();
}

error_code server::listen(const tcp::endpoint& address) {
  auto acceptor = std::make_unique<tcp::acceptor>(*contexts_[0]);
  error_code ec;
  acceptor->open(address.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(address, ec);
  if (!ec) acceptor->listen(longestBacklog(), ec);
  if (ec) return ec;
  acceptor_ = std::move(acceptor);
  return {};
}

tcp::endpoint server::localEndpoint() const {
  error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint();
}

asio::any_io_executor server::executor() { return contexts_[0]->get_executor(); }

asio::awaitable<void> server::acceptLoop() {
  asio::steady_timer pauseTimer(co_await asio::this_coro::executor);
  std::chrono::milliseconds pause{0};
  for (;;) {
    asio::io_context& target = *contexts_[nextContext_];
    nextContext_ = (nextContext_ + 1) % contexts_.size();
    auto [ec, socket] = co_await acceptor_->async_accept(target.get_executor(), asTuple);
    if (!ec) {
      pause = 0ms;
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(target, serveConnection(std::move(socket), routes_, log_), asio::detached);
      continue;
    }
    if (stopping_ || ec == asio::error::operation_aborted) co_return;
    if (!passingAcceptError(ec)) {
      acceptFailure_ = ec;
      for (auto& context : contexts_) context->stop();
      co_return;
    }
    pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
    log_.line("http: accept error: %s; retrying in %s", ec.message(), pause);
    pauseTimer.expires_after(pause);
    co_await pauseTimer.async_wait(asTuple);
  }
}

void server::runThreads(bool includeCaller) {
  asio::co_spawn(*contexts_[0], acceptLoop(), asio::detached);
  const std::size_t first = includeCaller ? 1 : 0;
  for (std::size_t i = first; i < contexts_.size(); ++i) {
    threads_.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  if (includeCaller) contexts_[0]->run();
}

error_code server::serve() {
  runThreads(true);
  stop();
  return acceptFailure_;
}

void server::start() { runThreads(false); }

void server::stop() {
  if (stopping_.exchange(true)) {
    for (auto& t : threads_) if (t.joinable()) t.join();
    return;
  }
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace httpserver
