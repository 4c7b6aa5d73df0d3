// The bound on what the bodies being read into memory hold together: past it a new body
// is refused with 503 before a byte of it is read, the bodies the server drops are not
// held to it, and a refusal lasts only while the bound is reached.
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/memory_client.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using testing_support::logMessages;
using testing_support::maskDates;
using testing_support::memoryClient;

constexpr std::size_t budget = 64u << 10;

std::string post(std::string_view target, std::size_t length, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + std::string(extra) + "\r\n";
}

const std::string refusal =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Date: *\r\nContent-Length: 62\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable: request bodies at their memory bound\n";

class BodyBudgetTest : public testing::Test {
 protected:
  BodyBudgetTest() {
    routes_.handle("/echo", [](httpserver::replyWriter& w, httpserver::request& r) -> boost::asio::awaitable<void> {
      auto body = co_await r.readBody();
      w.write(body ? std::to_string(body->size()) : std::string("unreadable"));
    });
    routes_.handle("/", [](httpserver::replyWriter& w, httpserver::request&) -> boost::asio::awaitable<void> {
      w.write("no body read");
      co_return;
    });
  }
  std::vector<std::string> lines() { return logMessages(capture_.text()); }

  testing_support::logCapture capture_;
  httpserver::router routes_;
  httpserver::bodyBudget bodies_{capture_.log(), budget};
};

std::string okReply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// One body half read holds its declared length: a second that does not fit is refused
// at once, even before a "100 Continue" would invite it, while one that fits and a
// request whose body is dropped are served. Once the first body is done, a larger body
// is served, and the log tells of the spell of refusals, once.
TEST_F(BodyBudgetTest, ABodyThatDoesNotFitIsRefusedUntilThereIsRoom) {
  memoryClient holder(routes_, capture_.log(), &bodies_);
  holder.send(post("/echo", 40000) + std::string(39999, 'a'));
  EXPECT_EQ(bodies_.held(), 40000u);

  memoryClient refused(routes_, capture_.log(), &bodies_);
  refused.send(post("/echo", 30000, "Expect: 100-continue\r\n"));
  EXPECT_EQ(maskDates(refused.written()), refusal);
  EXPECT_TRUE(refused.closedByServer());
  memoryClient again(routes_, capture_.log(), &bodies_);
  again.send(post("/echo", 30000) + std::string(30000, 'b'));
  EXPECT_EQ(maskDates(again.written()), refusal);

  memoryClient fits(routes_, capture_.log(), &bodies_);
  fits.send(post("/echo", 20000) + std::string(20000, 'c'));
  EXPECT_EQ(maskDates(fits.written()), okReply("20000"));
  memoryClient dropped(routes_, capture_.log(), &bodies_);
  dropped.send(post("/", 100000) + std::string(100000, 'd'));
  EXPECT_EQ(maskDates(dropped.written()), okReply("no body read"));

  holder.send("a");
  EXPECT_EQ(maskDates(holder.written()), okReply("40000"));
  EXPECT_EQ(bodies_.held(), 0u);
  // The spell of refusals is over once a second has passed without one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  memoryClient later(routes_, capture_.log(), &bodies_);
  later.send(post("/echo", 60000) + std::string(60000, 'e'));
  EXPECT_EQ(maskDates(later.written()), okReply("60000"));

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "http: new request bodies are refused with 503 (at their bound): request bodies hold "
                         "40000 of 65536 bytes",
                         "http: request bodies hold 0 bytes again; 2 were refused",
                     }));
}

// A chunked body takes its share as it grows, and is refused once its next chunk does
// not fit: the budget counts the storage a body holds, so that what it allows is
// what the bodies take.
TEST_F(BodyBudgetTest, AChunkedBodyIsRefusedWhenItOutgrowsTheBound) {
  memoryClient holder(routes_, capture_.log(), &bodies_);
  holder.send(post("/echo", 40000) + "a");

  memoryClient chunked(routes_, capture_.log(), &bodies_);
  chunked.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  for (int i = 0; i < 4; ++i) chunked.send(chunk);
  EXPECT_EQ(chunked.written(), "");
  EXPECT_GE(bodies_.held(), 40000u + 4 * 0x1000);
  for (int i = 0; i < 4 && chunked.written().empty(); ++i) chunked.send(chunk);
  EXPECT_EQ(maskDates(chunked.written()), refusal);
  EXPECT_EQ(bodies_.held(), 40000u);

  // Within the bound, the same body is read whole.
  memoryClient small(routes_, capture_.log(), &bodies_);
  small.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + "0\r\n\r\n");
  EXPECT_EQ(maskDates(small.written()), okReply("8192"));
}

// The bound is the server's own option, and a refused body leaves the server serving.
TEST(BodyBudgetServer, TheBoundIsTheServersOption) {
  testing_support::logCapture capture;
  httpserver::router routes;
  routes.handle("/echo", [](httpserver::replyWriter& w, httpserver::request& r) -> boost::asio::awaitable<void> {
    auto body = co_await r.readBody();
    w.write(body ? std::to_string(body->size()) : std::string("unreadable"));
  });
  httpserver::server srv(routes, capture.log(), 2);
  srv.limitBodies(1000);
  ASSERT_FALSE(srv.listen({boost::asio::ip::address_v4::loopback(), 0}));
  srv.start();
  testing_support::rawClient c(srv.localEndpoint().port());
  c.send(post("/echo", 1001) + std::string(1001, 'x'));
  const auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(maskDates(r->raw), refusal);
  testing_support::rawClient d(srv.localEndpoint().port());
  d.send(post("/echo", 1000) + std::string(1000, 'x'));
  const auto s = d.readResponse();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "1000");
}

}  // namespace
