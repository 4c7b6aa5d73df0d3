// A server of test routes on loopback whose exchanges a recorder sees, for the tests of
// what a listener shows its observer and of the faults it applies.
#pragma once

#include "http/server.hpp"
#include "support/exchange_recorder.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

namespace asio = boost::asio;

// A server of test routes whose exchanges a recorder sees (unless `observed` is false).
class observedServer {
 public:
  explicit observedServer(bool observed = true) {
    using namespace std::chrono_literals;
    routes_.handle("/echo", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      ++handled;
      auto body = co_await r.readBody();
      if (!body) {
        httpserver::plainError(w, "unreadable", 400);
        co_return;
      }
      w.setHeader("Content-Type", "application/octet-stream");
      w.write(*body);
    });
    routes_.handle("/discard", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      ++handled;
      const bool whole = co_await r.discardBody();
      w.write(whole ? "drained" : "cut");
    });
    routes_.handle("/ignore", [this](httpserver::replyWriter& w, httpserver::request&) -> asio::awaitable<void> {
      ++handled;
      w.writeStatus(405);
      w.write("ignored");
      co_return;
    });
    routes_.handle("/slow", [this](httpserver::replyWriter& w, httpserver::request&) -> asio::awaitable<void> {
      ++handled;
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      co_await timer.async_wait(asio::use_awaitable);
      w.write("slow");
    });
    // What a handler sees of the head, before and after it takes the body: read with
    // POST, discarded with PUT.
    routes_.handle("/head", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      ++handled;
      const auto seen = [&] {
        return std::string(r.target()) + '|' + std::string(r.query()) + '|' + std::string(r.header("x-a")) + '|' +
               std::string(r.header("Missing"));
      };
      const std::string before = seen();
      if (r.method() == "PUT") {
        co_await r.discardBody();
      } else {
        co_await r.readBody();
      }
      w.write(before + " " + seen());
    });
    // A long wait of up to 600 ms that ends early when the peer is seen to leave; the
    // handle is kept for the test.
    routes_.handle("/wait", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      ++handled;
      co_await r.readBody();
      const httpserver::peerPresence presence = r.beginLongWait(600ms);
      {
        const std::lock_guard hold(mu_);
        presences_.push_back(presence);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 30 && presence.connected(); ++i) {
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      w.write(presence.connected() ? "stayed" : "left");
    });
    // A long wait of 50 ms that the peer stays through; the handle is kept for the test.
    routes_.handle("/brief", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      ++handled;
      const httpserver::peerPresence presence = r.beginLongWait(600ms);
      {
        const std::lock_guard hold(mu_);
        presences_.push_back(presence);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      co_await timer.async_wait(asio::use_awaitable);
      w.write("waited");
    });
    // As many bytes as the query says ("n=20000"), of 'a' to 'z' in turn.
    routes_.handle("/bytes", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      ++handled;
      const std::string_view q = r.query();
      const std::size_t n = q.starts_with("n=") ? std::stoul(std::string(q.substr(2))) : 0;
      std::string bytes(n, 'a');
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
      w.write(std::move(bytes));
      co_return;
    });
    routes_.handle("/", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      ++handled;
      w.write(std::string("root:") + std::string(r.method()) + ":" + std::string(r.path()));
      co_return;
    });
    server_ = std::make_unique<httpserver::server>(routes_, capture_.log(), 2);
    if (observed) server_->observe(&recorder);
    if (server_->listen({asio::ip::address_v4::loopback(), 0})) throw std::runtime_error("listen");
    port = server_->localEndpoint().port();
    server_->start();
  }

  // The handles the long waits gave, so far.
  std::vector<httpserver::peerPresence> presences() {
    const std::lock_guard hold(mu_);
    return presences_;
  }

  exchangeRecorder recorder;
  std::uint16_t port = 0;
  std::atomic<int> handled{0};

 private:
  std::mutex mu_;
  std::vector<httpserver::peerPresence> presences_;
  logCapture capture_;
  httpserver::router routes_;
  std::unique_ptr<httpserver::server> server_;
};

inline std::string chunked(std::string_view path, std::string_view chunks) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(chunks);
}
inline std::string withLength(std::string_view method, std::string_view path, std::string_view body) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace testing_support
