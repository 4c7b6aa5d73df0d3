// The faults a listener applies when its observer asks, and what it tells the observer
// of them, seen from raw clients on loopback.
#include "support/observed_server.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace {

using httpserver::exchangeState;
using httpserver::intervention;
using testing_support::exchangeRecorder;
using testing_support::observedServer;
using testing_support::rawClient;
using testing_support::withLength;
using kind = exchangeRecorder::kind;
using namespace std::chrono_literals;

intervention fault(intervention::action what, int status = 0, std::chrono::milliseconds delay = 0ms) {
  intervention act;
  act.what = what;
  act.status = status;
  act.delay = delay;
  return act;
}

// A fault for the paths that begin with "/fault", as a test sets it.
void faultFor(observedServer& s, intervention act) {
  s.recorder.decide = [act](const testing_support::seenExchange& x) {
    return x.path.starts_with("/fault") ? act : intervention{};
  };
}

TEST(Faults, StatusAnswersInPlaceOfTheHandler) {
  observedServer s;
  faultFor(s, fault(intervention::action::status, 503));
  rawClient client(s.port);
  // The body is settled as for any reply, and the connection carries the next request.
  client.send(withLength("POST", "/fault/echo", "hello") + "GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->withoutDate(),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n");
  const auto after = client.readResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "root:GET:/after");
  EXPECT_EQ(s.handled.load(), 1);

  const auto calls = s.recorder.waitClosed(2);
  const auto closed = testing_support::callsOf(calls, 1).back();
  EXPECT_EQ(closed.what, kind::closed);
  EXPECT_EQ(closed.x.state, exchangeState::answered);
  EXPECT_EQ(closed.x.status, 503);
  EXPECT_EQ(closed.x.requestBody, "hello");
}

// A status with no registered phrase gets its class's name, on the status line and in
// the text.
TEST(Faults, AStatusWithoutARegisteredPhraseIsNamedByItsClass) {
  observedServer s;
  faultFor(s, fault(intervention::action::status, 598));
  rawClient client(s.port);
  client.send("GET /fault HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->withoutDate(),
            "HTTP/1.1 598 Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 17\r\n\r\n598 Server Error\n");
}

TEST(Faults, DelayHoldsTheRequestThenServesIt) {
  observedServer s;
  faultFor(s, fault(intervention::action::delay, 0, 300ms));
  rawClient client(s.port);
  const auto start = std::chrono::steady_clock::now();
  client.send(withLength("POST", "/fault", "abc"));
  const auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(reply->body, "root:POST:/fault");
  // Another connection is not held meanwhile.
  rawClient other(s.port);
  other.send(withLength("POST", "/fault", "abc"));
  rawClient quick(s.port);
  const auto quickStart = std::chrono::steady_clock::now();
  quick.send("GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(quick.readResponse());
  EXPECT_LT(std::chrono::steady_clock::now() - quickStart, 250ms);
  ASSERT_TRUE(other.readResponse());
}

TEST(Faults, ResetIsSeenAsAConnectionReset) {
  observedServer s;
  faultFor(s, fault(intervention::action::reset));
  rawClient client(s.port);
  client.send(withLength("POST", "/fault", "abc"));
  pollfd p{client.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  errno = 0;
  EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(s.handled.load(), 0);

  const auto calls = s.recorder.waitClosed(1);
  EXPECT_EQ(calls.back().x.state, exchangeState::refused);
  EXPECT_EQ(calls.back().x.reason, "reset by a fault");
  EXPECT_EQ(calls.back().x.status, 0);
}

TEST(Faults, HangAnswersNothingUntilThePeerLeaves) {
  observedServer s;
  faultFor(s, fault(intervention::action::hang));
  {
    rawClient client(s.port);
    client.send("GET /fault HTTP/1.1\r\nHost: a\r\n\r\n");
    // What the peer sends meanwhile is read and dropped.
    client.send(withLength("POST", "/echo", std::string(100000, 'd')));
    EXPECT_TRUE(client.quietFor(400ms));
    EXPECT_FALSE(s.recorder.waitFor(kind::closed, 1, 0ms));
  }
  ASSERT_TRUE(s.recorder.waitFor(kind::closed, 1));
  const auto calls = s.recorder.calls();
  EXPECT_EQ(calls.back().x.state, exchangeState::gone);
  EXPECT_EQ(calls.back().x.reason, "hung by a fault");
  EXPECT_EQ(s.handled.load(), 0);
  EXPECT_EQ(calls.size(), 2u);  // the dropped request was never read as one
}

// Shutting the server down ends a hang and a delay at once, with no call after it.
TEST(Faults, ShutdownEndsHungAndHeldRequests) {
  auto s = std::make_unique<observedServer>();
  s->recorder.decide = [](const testing_support::seenExchange& x) {
    return x.path == "/hang" ? fault(intervention::action::hang) : fault(intervention::action::delay, 0, 10s);
  };
  rawClient hung(s->port), held(s->port);
  hung.send("GET /hang HTTP/1.1\r\nHost: a\r\n\r\n");
  held.send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(s->recorder.waitFor(kind::opened, 1));
  ASSERT_TRUE(s->recorder.waitFor(kind::opened, 2));
  const auto start = std::chrono::steady_clock::now();
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(hung.closedByPeer());
  EXPECT_TRUE(held.closedByPeer());
}

// A request the server refuses by itself is refused as it would be without an
// observer, whatever fault the observer asked for: the intervention is not looked at.
TEST(Faults, ARefusedRequestGetsNoFault) {
  const struct {
    std::string name;
    intervention act;
  } cases[] = {
      {"status", fault(intervention::action::status, 503)},
      {"reset", fault(intervention::action::reset)},
      {"hang", fault(intervention::action::hang)},
      {"delay", fault(intervention::action::delay, 0, 60s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observedServer s;
    s.recorder.decide = [act = c.act](const testing_support::seenExchange&) { return act; };
    rawClient client(s.port);
    client.send("GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
    const auto reply = client.readResponse(false, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(client.closedByPeer());
    const auto calls = s.recorder.waitClosed(1);
    EXPECT_EQ(calls.back().x.state, exchangeState::refused);
    EXPECT_EQ(calls.back().x.reason, "bad framing or Host headers");
  }
}

}  // namespace
