// An observer that decides what to do with a request only once it has seen the body:
// the server reads the body first, as a handler would, asks again, and the handler gets
// the body already read. Seen from raw clients on loopback, beside a server whose
// observer never asks.
#include "support/observed_server.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using httpserver::exchangeState;
using httpserver::intervention;
using testing_support::callsOf;
using testing_support::chunked;
using testing_support::exchangeRecorder;
using testing_support::observedServer;
using testing_support::rawClient;
using testing_support::seenExchange;
using testing_support::withLength;
using kind = exchangeRecorder::kind;
using namespace std::chrono_literals;

// Every request to /echo waits for its body; one whose body names "emu-1" is answered
// 503, every other is served.
void decideByBody(observedServer& s) {
  s.recorder.decide = [](const seenExchange& x) {
    intervention act;
    act.decideAfterBody = x.path == "/echo" || x.path == "/discard";
    return act;
  };
  s.recorder.decideWithBody = [](const seenExchange& x) {
    intervention act;
    if (x.requestBody.find("emu-1") != std::string::npos) {
      act.what = intervention::action::status;
      act.status = 503;
    }
    return act;
  };
}

std::vector<kind> kindsOf(const std::vector<exchangeRecorder::call>& calls) {
  std::vector<kind> out;
  for (const auto& c : calls) out.push_back(c.what);
  return out;
}

// The decision follows the body: the one it takes is answered in the handler's place,
// the other served with its body whole, however it was framed; the observer is told of
// the body once, by the call that decides.
TEST(BodyDecision, TheBodyDecidesAndTheHandlerStillGetsIt) {
  const std::string aChunked = chunked("/echo", "4\r\n{\"i\"\r\n9\r\n:\"emu-2\"}\r\n0\r\n\r\n");
  const struct {
    std::string name;
    std::string request;
    int status;
    std::string body;  // of the reply
    std::string seen;  // the body the decision was shown
  } cases[] = {
      {"taken", withLength("POST", "/echo", R"({"i":"emu-1"})"), 503, "503 Service Unavailable\n", R"({"i":"emu-1"})"},
      {"served", withLength("POST", "/echo", R"({"i":"emu-2"})"), 200, R"({"i":"emu-2"})", R"({"i":"emu-2"})"},
      {"served, chunked", aChunked, 200, R"({"i":"emu-2"})", R"({"i":"emu-2"})"},
      {"discarded by its handler", withLength("POST", "/discard", R"({"i":"emu-2"})"), 200, "drained",
       R"({"i":"emu-2"})"},
      {"no body", "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observedServer s;
    decideByBody(s);
    rawClient client(s.port);
    // The connection carries the next request either way.
    client.send(c.request + "GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    const auto after = client.readResponse();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "root:GET:/after");

    const auto first = callsOf(s.recorder.waitClosed(2), 1);
    EXPECT_EQ(kindsOf(first), (std::vector<kind>{kind::opened, kind::bodyArrived, kind::closed}));
    EXPECT_EQ(first.back().x.state, exchangeState::answered);
    EXPECT_EQ(first[1].x.requestBody, c.seen);
  }
}

// With "Expect: 100-continue" the client sees what it sees from a server whose observer
// never asks: the interim reply, then the handler's reply.
TEST(BodyDecision, TheBytesOnTheWireDoNotChange) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 13\r\n\r\n";
  std::vector<std::string> seen;
  for (const bool asks : {false, true}) {
    observedServer s;
    if (asks) decideByBody(s);
    rawClient client(s.port);
    client.send(head);
    const auto interim = client.readResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    client.send(R"({"i":"emu-2"})");
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    seen.push_back(reply->withoutDate());
  }
  EXPECT_EQ(seen[0], seen[1]);
}

// A body that is not read whole gets no decision: one the server refuses by itself is
// refused as always, one its client cut short is the handler's to answer (here its
// 400); the observer is told of either body as of any, and asked nothing more.
TEST(BodyDecision, ABodyNotReadWholeGetsNoDecision) {
  const struct {
    std::string name;
    std::string request;
    exchangeState state;
    std::string reason;
  } cases[] = {
      {"too large", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n", exchangeState::refused,
       "body too large"},
      {"cut short by its client", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nemu-1",
       exchangeState::answered, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observedServer s;
    decideByBody(s);
    {
      rawClient client(s.port);
      client.send(c.request);
      if (c.state == exchangeState::answered) client.shutdownWrite();
      const auto reply = client.readResponse();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.state == exchangeState::answered ? 400 : 413);
    }
    const auto calls = s.recorder.waitClosed(1);
    for (const auto& call : calls) EXPECT_NE(call.what, kind::bodyArrived);
    EXPECT_EQ(calls[1].what, kind::changed);
    EXPECT_EQ(calls.back().x.state, c.state);
    EXPECT_EQ(calls.back().x.reason, c.reason);
  }
}

// The first answer's body rate paces the read the decision waits for; the decision's own
// faults (here a delay) follow it.
TEST(BodyDecision, TheBodyIsReadAtTheFirstAnswersRate) {
  constexpr std::uint64_t rate = 20'000;
  observedServer s;
  s.recorder.decide = [](const seenExchange&) {
    intervention act;
    act.decideAfterBody = true;
    act.bodyRate = rate;
    return act;
  };
  s.recorder.decideWithBody = [](const seenExchange&) {
    intervention act;
    act.delay = 100ms;
    return act;
  };
  rawClient client(s.port);
  const std::string body(10'000, 'x');
  const auto sent = std::chrono::steady_clock::now();
  client.send(withLength("POST", "/echo", body));
  const auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, body);
  // As the paced body test reckons it: the head's first read and the first paced piece
  // come at once.
  EXPECT_GE(std::chrono::steady_clock::now() - sent,
            std::chrono::duration<double>(double(body.size() - 512 - rate / 10) / rate) + 100ms);
  const auto closed = s.recorder.waitClosed(1).back();
  EXPECT_EQ(closed.x.fault.bodyRate, rate);
  EXPECT_EQ(closed.x.fault.delayed, 100ms);
}

}  // namespace
