// Running out of memory inside one connection ends that connection (or, inside a
// handler, answers 500) and nothing more: the listener and the other connections go on.
// Running out of it on the listener's thread closes the connections it was accepting,
// is logged, and the listener goes on.
//
// This binary replaces the global allocation functions so that a test can make every
// allocation above a size fail, or allocations on one thread. Each scenario runs in a
// child process, so that a failure that ends the process shows as a failed test rather
// than a lost binary.
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/memory_client.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include "support/replaced_allocation.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Allocations of this many bytes or more fail while it is not zero.
std::atomic<std::size_t> failingSize{0};
// Allocations on this thread fail: all of them while failingAll is set, else the one
// that brings failingIn down to zero.
std::atomic<std::thread::id> failingThread{};
std::atomic<bool> failingAll{false};
std::atomic<long> failingIn{0};

void* allocate(std::size_t size) {
  const std::size_t limit = failingSize.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) return nullptr;
  if (std::this_thread::get_id() == failingThread.load(std::memory_order_relaxed)) {
    if (failingAll.load(std::memory_order_relaxed)) return nullptr;
    if (failingIn.load(std::memory_order_relaxed) > 0 && failingIn.fetch_sub(1) == 1) return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* testAllocation(std::size_t size) noexcept { return allocate(size); }

namespace {

using testing_support::rawClient;
using namespace std::chrono_literals;

// Runs `scenario` in a child process: a server with the routes below on a loopback
// port. The child's exit status is the scenario's verdict, or the signal that ended it.
void inChild(const std::function<bool(std::uint16_t port, testing_support::logCapture& log,
                                      httpserver::server& srv)>& scenario) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing_support::logCapture capture;
    httpserver::router routes;
    routes.handle("/echo", [](httpserver::replyWriter& w, httpserver::request& r) -> boost::asio::awaitable<void> {
      auto body = co_await r.readBody();
      w.write(body ? std::to_string(body->size()) : std::string("unreadable"));
    });
    // A handler that takes a failed body read in its stride and drops the body instead.
    routes.handle("/echo-or-drop", [](httpserver::replyWriter& w,
                                      httpserver::request& r) -> boost::asio::awaitable<void> {
      try {
        auto body = co_await r.readBody();
        w.write(body ? std::to_string(body->size()) : std::string("unreadable"));
        co_return;
      } catch (const std::bad_alloc&) {
      }
      w.write((co_await r.discardBody()) ? "dropped" : "not dropped");
    });
    routes.handle("/big", [](httpserver::replyWriter& w, httpserver::request&) -> boost::asio::awaitable<void> {
      w.write(std::string(httpserver::request::maxBodyInMemory, 'b'));
      co_return;
    });
    routes.handle("/", [](httpserver::replyWriter& w, httpserver::request&) -> boost::asio::awaitable<void> {
      w.write("still here");
      co_return;
    });
    httpserver::server srv(routes, capture.log(), 2);
    if (srv.listen({boost::asio::ip::address_v4::loopback(), 0})) ::_exit(3);
    srv.start();
    const bool ok = scenario(srv.localEndpoint().port(), capture, srv);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the server's process ended by signal " << WTERMSIG(status);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << WEXITSTATUS(status);
  }
}

// Served on a connection opened before the failure, and on one opened after it.
bool othersAreServed(rawClient& before, std::uint16_t port) {
  before.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto earlier = before.readResponse();
  rawClient after(port);
  after.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto later = after.readResponse();
  return earlier && earlier->body == "still here" && later && later->body == "still here";
}

// `text` is in the log, past its first `from` bytes.
bool logged(const testing_support::logCapture& log, const std::string& text, std::size_t from = 0) {
  for (int i = 0; i < 100; ++i) {
    if (log.text().find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The body's storage is taken while the request is read, outside the handler's own
// code: the failure reaches the handler as its body read's, and the request gets 500.
TEST(AllocationFailure, WhileReadingABody) {
  inChild([](std::uint16_t port, testing_support::logCapture& log, httpserver::server&) {
    rawClient bystander(port);
    rawClient c(port);
    const std::size_t size = httpserver::request::maxBodyInMemory;
    failingSize = size / 2;
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(4096, 'x'));
    auto r = c.readResponse(false, 10s);
    const bool closed = c.closedByPeer();
    failingSize = 0;
    return r && r->status == 500 && closed && logged(log, "http: handler for /echo failed: std::bad_alloc") &&
           othersAreServed(bystander, port);
  });
}

// A body read that failed that way is over: a handler that goes on to drop the body is
// told it cannot, gets its reply out, and the connection closes after it.
TEST(AllocationFailure, ABodyReadThatFailedIsOver) {
  inChild([](std::uint16_t port, testing_support::logCapture&, httpserver::server&) {
    rawClient bystander(port);
    rawClient c(port);
    const std::size_t size = httpserver::request::maxBodyInMemory;
    failingSize = size / 2;
    c.send("POST /echo-or-drop HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(4096, 'x'));
    auto r = c.readResponse(false, 10s);
    const bool closed = c.closedByPeer();
    failingSize = 0;
    return r && r->status == 200 && r->body == "not dropped" && closed && othersAreServed(bystander, port);
  });
}

// The same for a chunked body, whose storage grows as its chunks arrive.
TEST(AllocationFailure, WhileAChunkedBodyGrows) {
  inChild([](std::uint16_t port, testing_support::logCapture& log, httpserver::server&) {
    rawClient bystander(port);
    rawClient c(port);
    failingSize = httpserver::request::maxBodyInMemory / 4;
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::size_t chunk = httpserver::request::maxBodyInMemory / 16;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    const std::string piece = size + std::string(chunk, 'c') + "\r\n";
    try {
      for (int i = 0; i < 15 && c.quietFor(0ms); ++i) c.send(piece);
    } catch (const std::exception&) {
      // The server may close before every chunk is sent.
    }
    auto r = c.readResponse(false, 10s);
    failingSize = 0;
    return r && r->status == 500 && logged(log, "http: handler for /echo failed: std::bad_alloc") &&
           othersAreServed(bystander, port);
  });
}

// A handler whose reply cannot be made answers 500, as before.
TEST(AllocationFailure, WhileAHandlerWritesItsReply) {
  inChild([](std::uint16_t port, testing_support::logCapture& log, httpserver::server&) {
    rawClient bystander(port);
    rawClient c(port);
    failingSize = httpserver::request::maxBodyInMemory / 2;
    c.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = c.readResponse(false, 10s);
    failingSize = 0;
    return r && r->status == 500 && logged(log, "http: handler for /big failed: std::bad_alloc") &&
           othersAreServed(bystander, port);
  });
}

// A read that cannot start, with nothing to allocate from then on: the connection ends as
// after a failed read, its reply written whole, and the process goes on. (Left to
// itself, the failed start destroys the coroutine's handler, whose destructor must post
// and would find no memory.)
TEST(AllocationFailure, AReadThatCannotStart) {
  inChild([](std::uint16_t, testing_support::logCapture& log, httpserver::server&) {
    httpserver::router routes;
    routes.handle("/", [](httpserver::replyWriter& w, httpserver::request&) -> boost::asio::awaitable<void> {
      w.write("served");
      co_return;
    });
    testing_support::memoryClient c(routes, log.log());
    failingThread = std::this_thread::get_id();
    c.failNextReadStart([] { failingAll = true; });
    try {
      c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    } catch (const std::bad_alloc&) {
      // What comes after the connection (its end's completion) found no memory either.
    }
    failingAll = false;
    const auto replies = testing_support::parseReplies(c.written());
    return replies && replies->size() == 1 && replies->front().body == "served" && c.closedByServer();
  });
}

// The thread that accepts the server's connections: the one of its first context.
std::thread::id listenersThread(httpserver::server& srv) {
  std::promise<std::thread::id> id;
  auto known = id.get_future();
  boost::asio::post(srv.executor(), [&id] { id.set_value(std::this_thread::get_id()); });
  return known.get();
}

// A connection that gets an answer (500 for a handler that failed), or is closed; never
// one left waiting.
bool answeredOrClosed(rawClient& c) {
  return c.readResponse(false, 5s).has_value() || c.closedByPeer(0ms);
}

// Each allocation in turn that the listener's thread makes while a connection comes and
// is served (the connection lives on that thread too) fails, one per round: the
// failure is logged, and the next connection is accepted and answered.
TEST(AllocationFailure, OfEachAllocationOnTheListenersThread) {
  inChild([](std::uint16_t port, testing_support::logCapture& log, httpserver::server& srv) {
    failingThread = listenersThread(srv);
    for (long n = 1; n < 1000; ++n) {
      const std::size_t from = log.text().size();
      failingIn = n;
      {
        rawClient c(port);
        c.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        if (!answeredOrClosed(c)) {
          std::fprintf(stderr, "allocation %ld failed: its connection was left waiting\n", n);
          return false;
        }
      }
      // Past the last allocation of a connection's life, nothing failed: done.
      if (failingIn.exchange(0) != 0) return true;
      rawClient next(port);
      next.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      auto r = next.readResponse(false, 5s);
      if (!r || r->body != "still here" || !logged(log, "std::bad_alloc", from)) {
        std::fprintf(stderr, "allocation %ld failed: the next connection %s, the log says:\n%s\n", n,
                     r ? "was answered" : "was not answered", log.text().substr(from).c_str());
        return false;
      }
    }
    return false;
  });
}

// Every allocation on the listener's thread fails for 50 ms while clients connect: each
// of them is answered or closed, and once the allocations succeed again a new
// connection is accepted and answered, and the log tells of the lines it could not
// take meanwhile.
TEST(AllocationFailure, OfEveryAllocationOnTheListenersThreadForAWhile) {
  inChild([](std::uint16_t port, testing_support::logCapture& log, httpserver::server& srv) {
    failingThread = listenersThread(srv);
    failingAll = true;
    std::vector<std::unique_ptr<rawClient>> meanwhile;
    for (int i = 0; i < 4; ++i) {
      meanwhile.push_back(std::make_unique<rawClient>(port));
      meanwhile.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    std::this_thread::sleep_for(50ms);
    failingAll = false;
    bool ok = true;
    for (auto& c : meanwhile) ok = answeredOrClosed(*c) && ok;
    rawClient after(port);
    after.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = after.readResponse(false, 5s);
    if (!ok || !r || r->body != "still here" || !logged(log, "lines dropped")) {
      std::fprintf(stderr, "%s; the log says:\n%s\n", ok ? "the connection after was not answered" : "a connection was left waiting", log.text().c_str());
      return false;
    }
    return true;
  });
}

}  // namespace
