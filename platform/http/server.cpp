#include "http/server.hpp"

#include "http/connection.hpp"
#include "system/host.hpp"
#include "system/memory_reserve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace httpserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Each connection lives on one I/O context for good: its socket names that context's
// executor directly rather than through a type-erased one.
using socketType = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using namespace std::chrono_literals;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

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

// Runs one I/O context until it is stopped. An exception that leaves a handler (an
// allocation that failed as an operation was started, say) has destroyed the state of
// the connection that handler served, and with it that connection; the context goes
// on serving the others.
void runContext(asio::io_context& context, logging::logger& log) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log.line("http: connection dropped: %s", e.what());
    }
  }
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
      try {
        std::unique_ptr<detail::exchangeRecord> record;
        if (observer_) [[unlikely]] {
          record = std::make_unique<detail::exchangeRecord>(*observer_, ++connections_, peerOf(socket));
        }
        asio::co_spawn(target, serveConnection(std::move(socket), routes_, log_, bodies_, std::move(record)), asio::detached);
      } catch (const std::exception& e) {
        // No memory for one more connection: it is closed, and the listener goes on.
        log_.line("http: connection dropped: %s", e.what());
      }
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
  {
    const std::lock_guard<std::mutex> running(runMutex_);
    if (stopping_ || contexts_.empty() || !acceptor_) return;  // stopped, or never listening
    asio::co_spawn(*contexts_[0], acceptLoop(), asio::detached);
    const std::size_t first = includeCaller ? 1 : 0;
    for (std::size_t i = first; i < contexts_.size(); ++i) {
      threads_.emplace_back([context = contexts_[i].get(), &log = log_] { runContext(*context, log); });
    }
    callerServing_ = includeCaller;
  }
  if (!includeCaller) return;
  runContext(*contexts_[0], log_);
  {
    const std::lock_guard<std::mutex> running(runMutex_);
    callerServing_ = false;
  }
  callerLeft_.notify_all();
}

error_code server::serve() {
  runThreads(true);
  stop();
  return acceptFailure_;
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
