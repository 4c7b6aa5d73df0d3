// The HTTP/1.1 server: one listener, a pool of single-threaded I/O contexts (one per
// core), one coroutine per connection serving its requests one after another.
#pragma once

#include "http/body_budget.hpp"
#include "http/observer.hpp"
#include "http/operation_storage.hpp"
#include "http/router.hpp"
#include "log/logger.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace httpserver {

// Raises the soft limit of open files to the hard limit, so that the server's
// connection count is bounded by the system rather than by a default. Gives the
// resulting soft limit.
std::size_t raiseOpenFileLimit();

class server {
 public:
  // `threads` I/O threads (0: one per core the process may run on). The router and
  // logger must outlive the server.
  server(const router& routes, logging::logger& log, unsigned threads = 0);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Opens an IPv4 listener at `address` that allows address reuse, with the longest
  // backlog the system allows.
  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& address);
  boost::asio::ip::tcp::endpoint localEndpoint() const;

  // Shows every exchange of this listener to `observer` and applies the interventions it
  // asks for (see observer.hpp); nullptr, the default, shows none. Set before serving.
  // The observer must outlive shutdown(); exchanges still open when shutdown() destroys
  // their connections get no closed(). Connections are numbered from 1 for it.
  void observe(exchangeObserver* observer) noexcept { observer_ = observer; }

  // Bounds the bytes that the request bodies being read into memory may hold together
  // (defaultBodyBudget unless set); past it a new body is refused with 503 and a
  // Retry-After. Set before serving.
  void limitBodies(std::size_t bytes) noexcept { bodies_.setLimit(bytes); }

  // Serves on the calling thread and the other I/O threads until stop(). Gives the
  // failure that ended serving (of the listener, or of starting the threads), or no
  // error after stop(). After stop() it returns at once.
  boost::system::error_code serve();

  // Serves on background threads; stop() or the destructor ends them. A failure that
  // ends the listener later is a fatal log line. Throws when the threads cannot start.
  void start();
  // Stops serving: the I/O threads are stopped and joined, and a thread in serve() has
  // left serving by the time it returns. Any number of threads may call it at once,
  // and while serve() stops by itself; never from a handler of this server, whose
  // thread it would wait for. Connections and handlers in progress stay suspended,
  // neither resumed nor destroyed, until shutdown().
  void stop();
  // Stops serving for good: stop(), then destroys every connection and handler still
  // in progress (their coroutine frames, with whatever they hold) and the listener, so
  // that nothing the server serves is touched afterwards. Whoever owns what the
  // handlers use calls it before destroying that; the destructor calls it too. The
  // server cannot serve again, and its executor() must no longer be used. One caller,
  // though stop() and serve() may run meanwhile on other threads.
  void shutdown();

  // An executor of the server's, for background tasks.
  boost::asio::any_io_executor executor();

 private:
  using peerSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
  struct acceptHandler;
  struct pauseHandler;

  // The listener, on the first context's thread: accepts, hands each connection to the
  // next context, and pauses after a failure that may pass.
  void prepareListener();
  void acceptNext() noexcept;
  void accepted(const boost::system::error_code& ec, peerSocket socket) noexcept;
  void serveAccepted(peerSocket socket) noexcept;
  void pauseAfter(std::string_view error) noexcept;
  void pauseEnded(const boost::system::error_code& ec) noexcept;
  void listenerEnds(const boost::system::error_code& ec) noexcept;

  void runThreads(bool includeCaller);
  void runContext(std::size_t index) noexcept;

  const router& routes_;
  logging::logger& log_;
  exchangeObserver* observer_ = nullptr;
  bodyBudget bodies_;
  std::uint64_t connections_ = 0;  // the observed connections accepted so far
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>> work_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  // The listener's state; its operations take their memory from the storage kept here.
  std::unique_ptr<boost::asio::steady_timer> pauseTimer_;
  detail::operationStorage acceptStorage_;
  detail::operationStorage pauseStorage_;
  std::chrono::milliseconds pause_{0};
  std::size_t nextContext_ = 0;
  bool listenerLost_ = false;     // an accept failed as it completed, and took its handler
  bool failureToCaller_ = false;  // serve() hands a failure that ends the listener to its caller
  boost::system::error_code acceptFailure_;
  std::atomic<bool> stopping_{false};
  // Starting and stopping the I/O threads, which stop() may do from several threads.
  std::mutex runMutex_;
  std::condition_variable callerLeft_;
  std::vector<std::thread> threads_;
  bool callerServing_ = false;  // a thread in serve() runs the first context
};

}  // namespace httpserver
