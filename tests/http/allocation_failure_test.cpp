// Running out of memory inside one connection ends that connection (or, inside a
// handler, answers 500) and nothing more: the listener and the other connections go on.
//
// This binary replaces the global allocation functions so that a test can make every
// allocation above a size fail. Each scenario runs in a child process, so that a
// failure that ends the process shows as a failed test rather than a lost binary.
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace {

// Allocations of this many bytes or more fail while it is not zero.
std::atomic<std::size_t> failingSize{0};

void* allocate(std::size_t size) {
  const std::size_t limit = failingSize.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

// Out of line, so that the compiler does not pair the free() with a new expression.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using testing_support::rawClient;
using namespace std::chrono_literals;

// Runs `scenario` in a child process: a server with the routes below on a loopback
// port. The child's exit status is the scenario's verdict, or the signal that ended it.
void inChild(const std::function<bool(std::uint16_t port, testing_support::logCapture& log)>& scenario) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing_support::logCapture capture;
    httpserver::router routes;
    routes.handle("/echo", [](httpserver::replyWriter& w, httpserver::request& r) -> boost::asio::awaitable<void> {
      auto body = co_await r.readBody();
      w.write(body ? std::to_string(body->size()) : std::string("unreadable"));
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
    const bool ok = scenario(srv.localEndpoint().port(), capture);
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

bool logged(const testing_support::logCapture& log, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (log.text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The body's storage is taken while the request is read, outside the handler's own
// code: the failure reaches the handler as its body read's, and the request gets 500.
TEST(AllocationFailure, WhileReadingABody) {
  inChild([](std::uint16_t port, testing_support::logCapture& log) {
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

// The same for a chunked body, whose storage grows as its chunks arrive.
TEST(AllocationFailure, WhileAChunkedBodyGrows) {
  inChild([](std::uint16_t port, testing_support::logCapture& log) {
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
  inChild([](std::uint16_t port, testing_support::logCapture& log) {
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

}  // namespace
