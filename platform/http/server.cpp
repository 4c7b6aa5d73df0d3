#include "http/server.hpp"

#include "http/connection.hpp"
#include "system/host.hpp"
#include "system/memory_reserve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace httpserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Each connection lives on one I/O context for good: its socket names that context's
// executor directly rather than through a type-erased one.
using socketType = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using namespace std::chrono_literals;

asio::awaitable<void> serveConnection(socketType socket, const router& routes, logging::logger& log,
                                      bodyBudget& bodies, std::unique_ptr<detail::exchangeRecord> record) {
  return detail::serve(std::move(socket), routes, log, bodies, std::move(record));
}

// "a.b.c.d:port" of the connection's peer; empty when the system cannot tell.
std::string peerOf(const socketType& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  return peer.address().to_string() + ':' + std::to_string(peer.port());
}

// Accept failures that pass by themselves: resource shortages, and network errors of
// a pending connection that Linux reports through accept().
bool passingAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EINTR: case EAGAIN:
    case ECONNABORTED: case ECONNRESET: case ETIMEDOUT: case EPERM:
    case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
#ifdef ENONET  // Linux's own
    case ENONET:
#endif
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

int longestBacklog() { return hostsystem::longestListenBacklog(); }

// An error's text, written into `text` without taking memory from the heap.
std::string_view errorText(const error_code& ec, char (&text)[128]) noexcept {
  return ec.category().message(ec.value(), text, sizeof text);
}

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

server::server(const router& routes, logging::logger& log, unsigned threads)
    : routes_(routes), log_(log), bodies_(log) {
  // A connection that runs out of memory is to end alone, with the process serving on.
  hostsystem::holdMemoryReserve();
  if (threads == 0) threads = usableCores();
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        contexts_.back()->get_executor()));
  }
}

server::~server() { shutdown(); }

void server::shutdown() {
  stop();
  const std::lock_guard<std::mutex> running(runMutex_);
  acceptor_.reset();
  pauseTimer_.reset();
  work_.clear();
  // Destroying a context destroys the handlers queued on it, and with them the
  // coroutine frames of its connections and of the handlers they run.
  contexts_.clear();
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

// The listener's handlers take their operation's memory from the server's storage. An
// accept handler that is destroyed uncalled while the server serves was taken by an
// accept that failed as it completed (no memory for the new socket's state, say): it
// says so, and the thread that ran the accept starts the next one (runContext()).
struct server::acceptHandler {
  server* owner;  // null once moved from or called
  detail::operationStorage* storage;
  using allocator_type = detail::storageAllocator<void>;

  explicit acceptHandler(server& s) noexcept : owner(&s), storage(&s.acceptStorage_) {}
  acceptHandler(acceptHandler&& other) noexcept : owner(std::exchange(other.owner, nullptr)), storage(other.storage) {}
  acceptHandler& operator=(acceptHandler&&) = delete;
  ~acceptHandler() {
    if (owner && !owner->stopping_) owner->listenerLost_ = true;
  }

  allocator_type get_allocator() const noexcept { return allocator_type(*storage); }
  void operator()(const error_code& ec, peerSocket socket) noexcept {
    std::exchange(owner, nullptr)->accepted(ec, std::move(socket));
  }
};

struct server::pauseHandler {
  server* owner;
  using allocator_type = detail::storageAllocator<void>;

  allocator_type get_allocator() const noexcept { return allocator_type(owner->pauseStorage_); }
  void operator()(const error_code& ec) noexcept { owner->pauseEnded(ec); }
};

// What the listener would otherwise take from the heap later, at a time when there may
// be none: the socket service (and its reactor) of each context, which the first socket
// there creates, and room for a pending wait in the first context's queue of timers,
// which the first wait makes and later ones reuse.
void server::prepareListener() {
  for (auto& context : contexts_) peerSocket prepared(*context);
  if (pauseTimer_) return;
  pauseTimer_ = std::make_unique<asio::steady_timer>(*contexts_[0], asio::steady_timer::time_point::max());
  pauseTimer_->async_wait(pauseHandler{this});
  pauseTimer_->cancel();
}

void server::acceptNext() noexcept {
  if (stopping_) return;
  asio::io_context& target = *contexts_[nextContext_];
  nextContext_ = (nextContext_ + 1) % contexts_.size();
  try {
    acceptor_->async_accept(target.get_executor(), acceptHandler(*this));
  } catch (const std::exception& e) {
    // The handler went with the operation that did not start.
    listenerLost_ = false;
    pauseAfter(e.what());
  }
}

void server::accepted(const error_code& ec, peerSocket socket) noexcept {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  if (!ec) {
    pause_ = 0ms;
    serveAccepted(std::move(socket));
    acceptNext();
    return;
  }
  if (!passingAcceptError(ec)) {
    listenerEnds(ec);
    return;
  }
  char text[128];
  pauseAfter(errorText(ec, text));
}

void server::serveAccepted(peerSocket socket) noexcept {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  try {
    std::unique_ptr<detail::exchangeRecord> record;
    if (observer_) [[unlikely]] {
      record = std::make_unique<detail::exchangeRecord>(*observer_, ++connections_, peerOf(socket));
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), routes_, log_, bodies_, std::move(record)), asio::detached);
  } catch (const std::exception& e) {
    // No memory for one more connection: it is closed, and the listener goes on.
    log_.line("http: connection dropped: %s", e.what());
  }
}

// Waits before the next accept: 5 ms after the first failure in a row, twice as long
// after each further one, never more than 1 s.
void server::pauseAfter(std::string_view error) noexcept {
  pause_ = pause_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause_ * 2, 1s);
  log_.line("http: accept error: %s; retrying in %s", error, pause_);
  try {
    pauseTimer_->expires_after(pause_);
    pauseTimer_->async_wait(pauseHandler{this});
  } catch (const std::exception&) {
    // With no way to wait, retrying at once would spin: the listener cannot go on.
    listenerEnds(make_error_code(boost::system::errc::not_enough_memory));
  }
}

void server::pauseEnded(const error_code& ec) noexcept {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  acceptNext();
}

// A failure the listener cannot get past: serve() gives it to its caller; a server
// started in the background has no caller to tell, and ends the process with it.
void server::listenerEnds(const error_code& ec) noexcept {
  if (failureToCaller_) {
    acceptFailure_ = ec;
    for (auto& context : contexts_) context->stop();
    return;
  }
  char text[128];
  char line[192];
  const std::string_view error = errorText(ec, text);
  std::snprintf(line, sizeof line, "http: listener failed: %.*s", static_cast<int>(error.size()), error.data());
  try {
    log_.fatal(line);
  } catch (const std::exception&) {
    std::_Exit(1);  // no memory even for the line
  }
}

// Runs one I/O context until it is stopped. An exception that leaves a handler (an
// allocation that failed as an operation was started, say) has destroyed the state of
// the connection that handler served, and with it that connection; the context goes
// on serving the others.
void server::runContext(std::size_t index) noexcept {
  asio::io_context& context = *contexts_[index];
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log_.line("http: connection dropped: %s", e.what());
      // The listener's accepts complete on the first context.
      if (index == 0 && std::exchange(listenerLost_, false)) acceptNext();
    }
  }
}

void server::runThreads(bool includeCaller) {
  {
    const std::lock_guard<std::mutex> running(runMutex_);
    if (stopping_ || contexts_.empty() || !acceptor_) return;  // stopped, or never listening
    failureToCaller_ = includeCaller;
    prepareListener();
    // Started here, before any thread runs the first context, whose thread alone
    // touches the listener from then on.
    acceptNext();
    const std::size_t first = includeCaller ? 1 : 0;
    for (std::size_t i = first; i < contexts_.size(); ++i) {
      threads_.emplace_back([this, i] { runContext(i); });
    }
    callerServing_ = includeCaller;
  }
  if (!includeCaller) return;
  runContext(0);
  {
    const std::lock_guard<std::mutex> running(runMutex_);
    callerServing_ = false;
  }
  callerLeft_.notify_all();
}

error_code server::serve() {
  error_code failure;
  try {
    runThreads(true);
  } catch (const std::system_error& e) {
    failure = e.code();  // a thread that could not start
  } catch (const std::exception&) {
    failure = make_error_code(boost::system::errc::not_enough_memory);
  }
  stop();
  return failure ? failure : acceptFailure_;
}

void server::start() { runThreads(false); }

void server::stop() {
  std::unique_lock<std::mutex> running(runMutex_);
  stopping_ = true;
  for (auto& context : contexts_) context->stop();
  // The I/O threads never take the lock, so they end while it is held here, and a
  // second caller waits until the first has joined them all.
  for (auto& t : threads_) t.join();
  threads_.clear();
  callerLeft_.wait(running, [this] { return !callerServing_; });
}

}  // namespace httpserver
