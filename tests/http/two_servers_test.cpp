// Two servers in one process, as the gateway runs with its inspector: a main listener
// whose exchanges an observer records, and a second listener, with its own routes and
// threads, that streams what the observer recorded. Both serve at once, and either may
// be shut down first while a request waits on each.
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using testing_support::rawClient;
using namespace std::chrono_literals;

// The paths of the main listener's exchanges, as they close.
class pathJournal final : public httpserver::exchangeObserver {
 public:
  std::uint64_t opened(const httpserver::exchangeView&, httpserver::intervention&) noexcept override { return 0; }
  void changed(std::uint64_t, const httpserver::exchangeView&) noexcept override {}
  void closed(std::uint64_t, const httpserver::exchangeView& x) noexcept override {
    const std::lock_guard hold(mu_);
    paths_.emplace_back(x.path);
  }
  std::vector<std::string> since(std::size_t from) {
    const std::lock_guard hold(mu_);
    return {paths_.begin() + static_cast<std::ptrdiff_t>(std::min(from, paths_.size())), paths_.end()};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class TwoServers : public ::testing::Test {
 protected:
  void SetUp() override {
    mainRoutes_.handle("/wait", [](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      r.beginLongWait(10s);
      asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
      co_await timer.async_wait(asio::use_awaitable);
      w.write("waited");
    });
    mainRoutes_.handle("/", [](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      w.write(std::string(r.path()));
      co_return;
    });
    // Each recorded path as one event, for up to 10 s.
    inspectorRoutes_.handle("/events", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      w.setHeader("Content-Type", "text/event-stream");
      if (!co_await r.startStream(w)) co_return;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      std::size_t seen = 0;
      for (int tick = 0; tick < 1000; ++tick) {
        for (const std::string& path : journal_.since(seen)) {
          ++seen;
          const std::string event = "data: " + path + "\n\n";
          timer.expires_after(1s);
          const auto sent = co_await (r.streamPiece(event) || timer.async_wait(asio::use_awaitable));
          if (sent.index() == 1 || !std::get<0>(sent)) co_return;
        }
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    });
    startBoth();
  }

  void startBoth() {
    main_ = std::make_unique<httpserver::server>(mainRoutes_, capture_.log(), 2);
    main_->observe(&journal_);
    inspector_ = std::make_unique<httpserver::server>(inspectorRoutes_, capture_.log(), 1);
    ASSERT_FALSE(main_->listen({asio::ip::address_v4::loopback(), 0}));
    ASSERT_FALSE(inspector_->listen({asio::ip::address_v4::loopback(), 0}));
    main_->start();
    inspector_->start();
  }

  std::uint16_t mainPort() const { return main_->localEndpoint().port(); }
  std::uint16_t inspectorPort() const { return inspector_->localEndpoint().port(); }

  testing_support::logCapture capture_;
  pathJournal journal_;  // outlives both servers
  httpserver::router mainRoutes_, inspectorRoutes_;
  std::unique_ptr<httpserver::server> main_, inspector_;
};

// Reads from `c` until `text` has come (at most 5 s); everything read.
std::string readUntil(rawClient& c, std::string_view text) {
  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (c.quietFor(50ms)) continue;
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST_F(TwoServers, TheSecondStreamsWhatTheFirstServes) {
  rawClient events(inspectorPort());
  events.send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
  rawClient client(mainPort());
  for (const char* path : {"/one", "/two", "/three"}) {
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, path);
  }
  const std::string got = readUntil(events, "data: /three\n\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  const std::size_t one = got.find("data: /one\n\n"), two = got.find("data: /two\n\n"),
                    three = got.find("data: /three\n\n");
  ASSERT_NE(three, std::string::npos) << got;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  // The second listener's own requests are not the first's exchanges.
  EXPECT_EQ(journal_.since(0), (std::vector<std::string>{"/one", "/two", "/three"}));
}

// Either may stop first while each holds a request that waits; the other goes on
// serving until its own shutdown.
TEST_F(TwoServers, EitherShutsDownFirst) {
  for (const bool mainFirst : {true, false}) {
    SCOPED_TRACE(mainFirst ? "main first" : "inspector first");
    if (!main_) startBoth();
    rawClient events(inspectorPort());
    events.send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
    rawClient waiting(mainPort());
    waiting.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
    rawClient client(mainPort());
    client.send("GET /before HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(client.readResponse());
    readUntil(events, "data: /before\n\n");

    auto& first = mainFirst ? main_ : inspector_;
    auto& second = mainFirst ? inspector_ : main_;
    const std::uint16_t secondPort = second->localEndpoint().port();
    const auto start = std::chrono::steady_clock::now();
    first->shutdown();
    first.reset();
    EXPECT_TRUE((mainFirst ? waiting : events).closedByPeer(2s));
    // The other still serves.
    rawClient later(secondPort);
    later.send(mainFirst ? "GET /events HTTP/1.1\r\nHost: a\r\n\r\n" : "GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_FALSE(later.quietFor(2000ms));
    second->shutdown();
    second.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE((mainFirst ? events : waiting).closedByPeer(2s));
  }
}

}  // namespace
