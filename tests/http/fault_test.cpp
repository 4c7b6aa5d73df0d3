// The faults a listener applies when its observer asks, and what it tells the observer
// of them, seen from raw clients on loopback: a status in the handler's place, with or
// without a body of the observer's; a delay ahead of any of them; a reset, a hang, bytes
// that are not HTTP, a close with nothing; a reply paced or cut, a body read at a rate.
#include "support/observed_server.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using httpserver::exchangeState;
using httpserver::intervention;
using testing_support::exchangeRecorder;
using testing_support::observedServer;
using testing_support::rawClient;
using testing_support::withLength;
using kind = exchangeRecorder::kind;
using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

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

// --- what the new faults look like on the wire ----------------------------------------

// What a client receives until the server closes (or `limit` passes): the bytes, in how
// many reads they came, when the first and the last came, and how it ended.
struct arrival {
  std::string bytes;
  int reads = 0;
  steadyClock::time_point first{}, last{};
  bool closed = false;  // an orderly end (FIN)
  bool reset = false;
};
arrival receiveUntilClosed(int fd, std::chrono::milliseconds limit = 10s) {
  arrival a;
  const auto deadline = steadyClock::now() + limit;
  char buffer[65536];
  while (steadyClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      a.closed = true;
      break;
    }
    if (n < 0) {
      a.reset = errno == ECONNRESET;
      break;
    }
    const auto now = steadyClock::now();
    if (a.reads++ == 0) a.first = now;
    a.last = now;
    a.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return a;
}

// The bytes /bytes answers with, n of them.
std::string bytesBody(std::size_t n) {
  std::string bytes(n, 'a');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

intervention paced(std::uint64_t replyRate, std::uint64_t bodyRate = 0) {
  intervention act;
  act.replyRate = replyRate;
  act.bodyRate = bodyRate;
  return act;
}

// A reply paced at a rate arrives in several pieces, no sooner than the rate allows,
// with the bytes it has unpaced; the observer is told of the pace.
TEST(Faults, APacedReplyArrivesOverTime) {
  constexpr std::uint64_t rate = 50'000;
  observedServer s;
  s.recorder.decide = [](const testing_support::seenExchange& x) {
    return x.target.ends_with("paced") ? paced(rate) : intervention{};
  };
  rawClient plain(s.port);
  plain.send("GET /bytes?n=20000 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const arrival unpaced = receiveUntilClosed(plain.fd());
  rawClient client(s.port);
  const auto sent = steadyClock::now();
  client.send("GET /bytes?n=20000&paced HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const arrival a = receiveUntilClosed(client.fd());
  ASSERT_TRUE(a.closed);
  EXPECT_EQ(testing_support::maskDates(a.bytes), testing_support::maskDates(unpaced.bytes));
  EXPECT_GE(a.reads, 4);
  EXPECT_GE(a.last - sent, std::chrono::duration<double>(static_cast<double>(a.bytes.size()) / rate));
  const auto calls = s.recorder.waitClosed(2);
  EXPECT_EQ(calls.back().x.state, exchangeState::answered);
  EXPECT_EQ(calls.back().x.fault.replyRate, rate);
  EXPECT_EQ(calls.back().x.fault.bodyRate, 0u);
}

// A body read at a rate takes as long as the rate says, less what came with the head and
// the first read's piece, and is read whole.
TEST(Faults, APacedBodyIsReadAtItsRate) {
  constexpr std::uint64_t rate = 20'000;
  constexpr std::size_t size = 10'000;
  observedServer s;
  s.recorder.decide = [](const testing_support::seenExchange& x) {
    return x.path == "/echo" ? paced(0, rate) : intervention{};
  };
  rawClient client(s.port);
  const std::string body = bytesBody(size);
  const auto sent = steadyClock::now();
  client.send(withLength("POST", "/echo", body));
  const auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, body);
  // The head's first read takes 512 bytes; the first paced read, a tenth of a second's.
  EXPECT_GE(steadyClock::now() - sent, std::chrono::duration<double>(double(size - 512 - rate / 10) / rate));
  const auto calls = s.recorder.waitClosed(1);
  EXPECT_EQ(calls.back().x.fault.bodyRate, rate);
  EXPECT_EQ(calls.back().x.requestBodyLength, size);
}

// A cut reply stops after exactly its bytes, in its head or its body, and the connection
// closes; the observer is told where it was cut.
TEST(Faults, ACutReplyStopsAfterItsBytes) {
  const std::string body = bytesBody(100);
  const struct {
    std::string name;
    std::string target;
    std::uint64_t cut;  // 0: five bytes into the body
    int status;         // with a status fault in the handler's place, else 0
  } cases[] = {
      {"in the status line", "/bytes?n=100", 10, 0},
      {"in the body", "/bytes?n=100", 0, 0},
      {"at once", "/bytes?n=100", 1, 0},
      {"a status's", "/bytes?n=100", 12, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observedServer s;
    rawClient plain(s.port);
    plain.send("GET " + c.target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const arrival whole = receiveUntilClosed(plain.fd());
    const std::uint64_t cut = c.cut != 0 ? c.cut : whole.bytes.size() - body.size() + 5;
    s.recorder.decide = [&c, cut](const testing_support::seenExchange&) {
      intervention act = fault(c.status != 0 ? intervention::action::status : intervention::action::none, c.status);
      act.cutAfter = cut;
      return act;
    };
    rawClient client(s.port);
    client.send("GET " + c.target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const arrival a = receiveUntilClosed(client.fd());
    EXPECT_TRUE(a.closed);
    ASSERT_EQ(a.bytes.size(), cut);
    if (c.status == 0 && c.cut != 0) {
      EXPECT_EQ(a.bytes, whole.bytes.substr(0, cut));  // ahead of the Date, the same bytes
    } else if (c.status == 0) {
      EXPECT_TRUE(a.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << a.bytes;
      EXPECT_TRUE(a.bytes.ends_with("\r\n\r\n" + body.substr(0, 5))) << a.bytes;
    } else {
      EXPECT_EQ(a.bytes, std::string("HTTP/1.1 503 Service Unavailable").substr(0, cut));
    }
    const auto calls = s.recorder.waitClosed(2);
    EXPECT_EQ(calls.back().x.state, exchangeState::refused);
    EXPECT_EQ(calls.back().x.reason, "reply cut by a fault");
    EXPECT_EQ(calls.back().x.fault.cutAt, cut);
  }
}

// Faults that end the connection without an HTTP reply: bytes that are not HTTP (the
// observer's, or the server's own), or nothing at all; either way an orderly close, and
// no handler runs.
TEST(Faults, GarbageAndEmptyEndTheConnectionWithoutAReply) {
  const auto garbage = std::make_shared<httpserver::cannedReply>();
  garbage->body = std::string("\x16\x03\x01junk\x00", 9);
  const struct {
    std::string name;
    intervention act;
    std::string reason;
  } cases[] = {
      {"garbage of the server's", fault(intervention::action::garbage), "garbage by a fault"},
      {"garbage of the observer's",
       [&] {
         intervention act = fault(intervention::action::garbage);
         act.reply = garbage;
         return act;
       }(),
       "garbage by a fault"},
      {"empty", fault(intervention::action::empty), "closed by a fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observedServer s;
    faultFor(s, c.act);
    rawClient client(s.port);
    client.send(withLength("POST", "/fault", "abc"));
    const arrival a = receiveUntilClosed(client.fd());
    EXPECT_TRUE(a.closed);
    if (c.act.what == intervention::action::empty) {
      EXPECT_EQ(a.bytes, "");
    } else if (c.act.reply) {
      EXPECT_EQ(a.bytes, garbage->body);
    } else {
      EXPECT_FALSE(a.bytes.empty());
      EXPECT_FALSE(a.bytes.starts_with("HTTP/"));
      EXPECT_NE(a.bytes.find("not an HTTP reply"), std::string::npos);
    }
    EXPECT_EQ(s.handled.load(), 0);
    const auto calls = s.recorder.waitClosed(1);
    EXPECT_EQ(calls.back().x.state, exchangeState::refused);
    EXPECT_EQ(calls.back().x.reason, c.reason);
    EXPECT_EQ(calls.back().x.status, 0);
  }
}

// A slow 503: the delay first, then the observer's JSON body and header, the connection
// carrying the next request; the observer is told of the delay.
TEST(Faults, ADelayThenAStatusWithABodyAndAHeaderOfTheObservers) {
  const auto canned = std::make_shared<httpserver::cannedReply>();
  canned->contentType = "application/json";
  canned->body = R"({"error":"busy"})";
  canned->headers = {{"Retry-After", "7"}};
  observedServer s;
  intervention act = fault(intervention::action::status, 503, 200ms);
  act.reply = canned;
  faultFor(s, act);
  rawClient client(s.port);
  const auto sent = steadyClock::now();
  client.send(withLength("POST", "/fault", "abc") + "GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_GE(steadyClock::now() - sent, 200ms);
  EXPECT_EQ(reply->withoutDate(),
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\nContent-Type: application/json\r\n"
            "Date: *\r\nContent-Length: 16\r\n\r\n{\"error\":\"busy\"}");
  const auto after = client.readResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "root:GET:/after");
  const auto calls = s.recorder.waitClosed(2);
  const auto closed = testing_support::callsOf(calls, 1).back();
  EXPECT_EQ(closed.x.state, exchangeState::answered);
  EXPECT_EQ(closed.x.status, 503);
  EXPECT_EQ(closed.x.fault.delayed, 200ms);
  EXPECT_EQ(s.handled.load(), 1);
}

// Every action waits the delay first: nothing reaches the client before it.
TEST(Faults, EveryActionWaitsItsDelayFirst) {
  const intervention::action actions[] = {intervention::action::none, intervention::action::status,
                                          intervention::action::reset, intervention::action::garbage,
                                          intervention::action::empty};
  for (const auto what : actions) {
    SCOPED_TRACE(static_cast<int>(what));
    observedServer s;
    faultFor(s, fault(what, 503, 150ms));
    rawClient client(s.port);
    const auto sent = steadyClock::now();
    client.send("GET /fault HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const arrival a = receiveUntilClosed(client.fd());
    EXPECT_TRUE(a.closed || a.reset);
    EXPECT_GE((a.reads > 0 ? a.first : steadyClock::now()) - sent, 150ms);
    const auto calls = s.recorder.waitClosed(1);
    EXPECT_EQ(calls.back().x.fault.delayed, 150ms);
  }
}

}  // namespace
