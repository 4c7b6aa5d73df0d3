// What a listener shows an observer of its exchanges, seen from raw clients on loopback
// (the faults it applies when the observer asks are fault_test.cpp's).
#include "support/observed_server.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace {

using httpserver::exchangeState;
using testing_support::chunked;
using testing_support::exchangeRecorder;
using testing_support::observedServer;
using testing_support::rawClient;
using testing_support::withLength;
using kind = exchangeRecorder::kind;
using namespace std::chrono_literals;

// "a.b.c.d:port" of the client's own end.
std::string localName(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ':' + std::to_string(ntohs(addr.sin_port));
}

// One exchange per connection, of every shape a journal has to show right: what the
// observer is told when it opens, when the handler's body read ends and when it closes.
TEST(Observer, SeesEachRequestShape) {
  const std::string mebibyte(1u << 20, 'm');
  const struct {
    std::string name;
    std::string request;
    bool headOnly;
    std::string method, target, path;
    std::string requestBody;  // "*" followed by a length: that many bytes of the body's byte
    std::uint64_t requestBodyLength;
    std::size_t bodyReads;  // changed() calls
    exchangeState state;
    std::string reason;
    int status;
    std::string replyBody;
    std::uint64_t replyBodyLength;
  } cases[] = {
      {"chunked body, read", chunked("/echo?x=1", "3\r\nthi\r\n2\r\nrd\r\n0\r\n\r\n"), false, "POST", "/echo?x=1",
       "/echo", "third", 5, 1, exchangeState::answered, "", 200, "third", 5},
      {"body discarded by the handler", withLength("POST", "/discard", "0123456789"), false, "POST", "/discard",
       "/discard", "0123456789", 10, 1, exchangeState::answered, "", 200, "drained", 7},
      {"body drained by the server", withLength("POST", "/ignore", std::string(1000, 'z')), false, "POST", "/ignore",
       "/ignore", std::string(1000, 'z'), 1000, 0, exchangeState::answered, "", 405, "ignored", 7},
      {"1 MiB body, kept to 64 KiB", withLength("POST", "/echo", mebibyte), false, "POST", "/echo", "/echo",
       mebibyte.substr(0, 64u << 10), 1u << 20, 1, exchangeState::answered, "", 200, mebibyte.substr(0, 64u << 10),
       1u << 20},
      {"HEAD", "HEAD /page HTTP/1.1\r\nHost: a\r\n\r\n", true, "HEAD", "/page", "/page", "", 0, 0,
       exchangeState::answered, "", 200, "", 0},
      {"percent-decoded path", "GET /a%20b HTTP/1.1\r\nHost: a\r\n\r\n", false, "GET", "/a%20b", "/a b", "", 0, 0,
       exchangeState::answered, "", 200, "root:GET:/a b", 13},
      {"malformed head", "GET /x HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", false, "GET", "/x", "", "", 0, 0,
       exchangeState::refused, "malformed request head", 400, "400 Bad Request\n", 16},
      {"head too large", "GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", false, "GET",
       "/x", "", "", 0, 0, exchangeState::refused, "request head too large", 431,
       "431 Request Header Fields Too Large\n", 36},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false, "GET", "/x", "", "", 0, 0,
       exchangeState::refused, "bad framing or Host headers", 400, "400 Bad Request\n", 16},
      {"body over the in-memory bound",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string((1u << 20) + 1) + "\r\n\r\n", false,
       "POST", "/echo", "/echo", "", 0, 1, exchangeState::refused, "body too large", 413, "413 Payload Too Large\n",
       22},
      {"chunk line over its bound", chunked("/discard", "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n"),
       false, "POST", "/discard", "/discard", "", 0, 1, exchangeState::refused, "bad chunked framing", 400,
       "400 Bad Request\n", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observedServer s;
    const auto before = std::chrono::system_clock::now();
    rawClient client(s.port);
    client.send(c.request);
    const auto reply = client.readResponse(c.headOnly);
    ASSERT_TRUE(reply);
    const auto calls = s.recorder.waitClosed(1);
    ASSERT_GE(calls.size(), 2u);
    const auto& opened = calls.front();
    const auto& closed = calls.back();
    ASSERT_EQ(opened.what, kind::opened);
    ASSERT_EQ(closed.what, kind::closed);
    EXPECT_EQ(calls.size(), 2 + c.bodyReads);
    for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
      EXPECT_EQ(calls[i].what, kind::changed);
      EXPECT_EQ(calls[i].x.requestBodyLength, c.requestBodyLength);
    }
    for (const auto& call : calls) EXPECT_EQ(call.key, opened.key);

    const auto& x = closed.x;
    EXPECT_EQ(opened.x.connection, 1u);
    EXPECT_EQ(x.connection, 1u);
    EXPECT_EQ(x.peer, localName(client.fd()));
    EXPECT_GE(x.received, before);
    EXPECT_LE(x.received, std::chrono::system_clock::now());
    EXPECT_EQ(x.method, c.method);
    EXPECT_EQ(x.target, c.target);
    EXPECT_EQ(x.path, c.path);
    EXPECT_EQ(x.version, 11u);
    // A head too large to read is shown without its fields.
    if (c.reason != "request head too large") {
      ASSERT_FALSE(x.requestHeaders.empty());
      EXPECT_EQ(x.requestHeaders.front(), (std::pair<std::string, std::string>{"Host", "a"}));
    }
    EXPECT_EQ(opened.x.requestHeaders, x.requestHeaders);
    EXPECT_EQ(x.requestBody, c.requestBody);
    EXPECT_EQ(x.requestBodyLength, c.requestBodyLength);
    EXPECT_EQ(x.state, c.state);
    EXPECT_EQ(x.reason, c.reason);
    EXPECT_EQ(x.status, c.status);
    EXPECT_EQ(x.status, reply->status);
    EXPECT_EQ(x.replyBody, c.replyBody);
    EXPECT_EQ(x.replyBodyLength, c.replyBodyLength);
    EXPECT_GT(x.duration.count(), 0);
    // The reply's header fields as sent, the server's own among them.
    EXPECT_EQ(x.replyHeaders, reply->fields);
    EXPECT_EQ(x.replyHeader("Content-Length"), reply->header("content-length"));
    EXPECT_FALSE(x.replyHeader("Date").empty());
  }
}

TEST(Observer, PipelinedRequestsAreExchangesOfOneConnection) {
  observedServer s;
  rawClient first(s.port);
  first.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n" + withLength("POST", "/echo", "two") +
             "GET /three HTTP/1.0\r\n\r\n");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.readResponse());
  rawClient second(s.port);
  second.send("GET /four HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(second.readResponse());

  const auto calls = s.recorder.waitClosed(4);
  std::vector<std::string> paths;
  std::set<std::uint64_t> keys;
  for (const auto& call : calls) {
    if (call.what != kind::closed) continue;
    paths.push_back(call.x.path + "@" + std::to_string(call.x.connection) + "/" + std::to_string(call.x.version));
    keys.insert(call.key);
    // Each key's calls: opened first, closed last, nothing after it.
    const auto mine = testing_support::callsOf(calls, call.key);
    EXPECT_EQ(mine.front().what, kind::opened);
    EXPECT_EQ(mine.back().what, kind::closed);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/one@1/11", "/echo@1/11", "/three@1/10", "/four@2/11"}));
  EXPECT_EQ(keys.size(), 4u);
}

// A request the server refuses by itself is shown with no path, even where a served
// request before it on the connection had one.
TEST(Observer, ARefusedRequestHasNoPath) {
  const struct {
    std::string refused;
    std::string reason;
  } cases[] = {
      {"GET /two HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "bad framing or Host headers"},
      {"GET /two%zz HTTP/1.1\r\nHost: a\r\n\r\n", "malformed request target"},
      {"GET /two HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", "malformed request head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    observedServer s;
    rawClient client(s.port);
    client.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n" + c.refused);
    ASSERT_TRUE(client.readResponse());
    ASSERT_TRUE(client.readResponse());
    const auto calls = s.recorder.waitClosed(2);
    std::vector<std::string> seen;
    for (const auto& call : calls) {
      if (call.what != kind::closed) continue;
      seen.push_back(call.x.target + "->" + call.x.path + " " + call.x.reason);
    }
    const std::string target = c.refused.substr(4, c.refused.find(' ', 4) - 4);
    EXPECT_EQ(seen, (std::vector<std::string>{"/one->/one ", target + "-> " + c.reason}));
  }
}

// A reply that cannot be written because the peer has left: gone.
TEST(Observer, APeerThatLeavesBeforeTheReplyIsGone) {
  observedServer s;
  {
    rawClient client(s.port);
    client.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    const linger abort{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  const auto calls = s.recorder.waitClosed(1);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().what, kind::closed);
  EXPECT_EQ(calls.back().x.state, exchangeState::gone);
  EXPECT_EQ(calls.back().x.path, "/slow");
}

// A long wait tells the observer when it ends at the latest, and the peer's leaving
// during it reaches both the observer and the handler's handle.
TEST(LongWait, APeerThatLeavesIsSeen) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    observedServer s;
    const auto start = std::chrono::system_clock::now();
    {
      rawClient client(s.port);
      client.send(withLength("POST", "/wait", "{}"));
      ASSERT_TRUE(s.recorder.waitFor(kind::changed, 1));
      std::this_thread::sleep_for(50ms);
      if (reset) {
        const linger abort{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    const auto calls = s.recorder.waitClosed(1);
    std::vector<kind> kinds;
    for (const auto& c : calls) kinds.push_back(c.what);
    // Opened, its body read, the wait begun, the peer gone, closed.
    ASSERT_EQ(kinds, (std::vector<kind>{kind::opened, kind::changed, kind::changed, kind::changed, kind::closed}));
    ASSERT_TRUE(calls[2].x.waitingUntil);
    EXPECT_GE(*calls[2].x.waitingUntil, start + 600ms);
    EXPECT_LE(*calls[2].x.waitingUntil, std::chrono::system_clock::now() + 600ms);
    EXPECT_TRUE(calls[2].x.peerConnected);
    EXPECT_FALSE(calls[3].x.peerConnected);
    EXPECT_FALSE(calls[4].x.peerConnected);
    // The handler saw it too, and its reply found no one.
    EXPECT_LT(calls[4].x.duration, 500ms);
    EXPECT_EQ(calls[4].x.replyBody, "left");
    ASSERT_EQ(s.presences().size(), 1u);
    EXPECT_FALSE(s.presences().front().connected());
  }
}

// A pipelined request during the wait is no leaving: the peer stays present, and the
// request is served after the wait.
TEST(LongWait, APipelinedRequestKeepsThePeerPresent) {
  observedServer s;
  rawClient client(s.port);
  client.send(withLength("POST", "/wait", "{}"));
  ASSERT_TRUE(s.recorder.waitFor(kind::changed, 1));
  std::this_thread::sleep_for(50ms);
  client.send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto first = client.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "stayed");
  const auto second = client.readResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "root:GET:/next");
  // The peer that leaves after the wait is no business of the handle's.
  client.shutdownWrite();
  EXPECT_TRUE(client.closedByPeer());
  ASSERT_EQ(s.presences().size(), 1u);
  EXPECT_TRUE(s.presences().front().connected());
}

// The watch ends with the handler: a peer that leaves after the reply, with nothing
// pipelined to end the watch earlier, is no business of the handle's.
TEST(LongWait, TheWatchEndsWithTheHandler) {
  observedServer s;
  rawClient client(s.port);
  client.send("GET /brief HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "waited");
  client.shutdownWrite();
  EXPECT_TRUE(client.closedByPeer());
  ASSERT_EQ(s.presences().size(), 1u);
  EXPECT_TRUE(s.presences().front().connected());
}

// Without an observer nothing watches: the handle takes the peer as present.
TEST(LongWait, UnobservedPeersAreTakenAsPresent) {
  observedServer s(false);
  {
    rawClient client(s.port);
    client.send(withLength("POST", "/wait", "{}"));
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 200 && s.handled.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(s.presences().size(), 1u);
  EXPECT_TRUE(s.presences().front().connected());
  EXPECT_TRUE(s.recorder.calls().empty());
}

// Handles outlive the server, whose shutdown ends a watch in progress.
TEST(LongWait, HandlesOutliveTheServer) {
  std::vector<httpserver::peerPresence> kept;
  std::unique_ptr<rawClient> client;  // there until the server is gone
  {
    observedServer s;
    client = std::make_unique<rawClient>(s.port);
    client->send(withLength("POST", "/wait", "{}"));
    ASSERT_TRUE(s.recorder.waitFor(kind::changed, 1));
    for (int i = 0; i < 200 && s.presences().empty(); ++i) std::this_thread::sleep_for(5ms);
    kept = s.presences();
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.front().connected());
}

// The request's target, query and headers as a handler sees them, before and after it
// reads or discards the body.
TEST(RequestHead, TargetQueryAndHeaders) {
  const struct {
    std::string request;
    std::string seen;  // before the body, then after it
  } cases[] = {
      {withLength("POST", "/head?a=1&b", "abc"), "/head?a=1&b|a=1&b|| /head?a=1&b|a=1&b||"},
      {"POST /head?x HTTP/1.1\r\nHost: a\r\nX-A: first\r\nx-a: second\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nz\r\n0\r\n\r\n",
       "/head?x|x|first| /head?x|x|first|"},
      {"PUT /head? HTTP/1.1\r\nHost: a\r\nx-A: v\r\nContent-Length: 2\r\n\r\nzz", "/head?||v| /head?||v|"},
      {"GET /he%61d HTTP/1.1\r\nHost: a\r\n\r\n", "/he%61d||| /he%61d|||"},
      {"GET http://example.com/head?q=%20 HTTP/1.1\r\nHost: a\r\n\r\n",
       "http://example.com/head?q=%20|q=%20|| http://example.com/head?q=%20|q=%20||"},
  };
  observedServer s;
  for (const auto& c : cases) {
    rawClient client(s.port);
    client.send(c.request);
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->body, c.seen) << c.request;
  }
}

// Many clients at once on both I/O threads: every exchange opened is closed once, with
// the right connection, and nothing else (run under ThreadSanitizer).
TEST(Observer, ConcurrentClients) {
  observedServer s;
  constexpr int clients = 8, requests = 50;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      rawClient client(s.port);
      for (int i = 0; i < requests; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        client.send(withLength("POST", "/echo", body));
        const auto reply = client.readResponse();
        if (reply && reply->body == body) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), clients * requests);
  const auto calls = s.recorder.waitClosed(clients * requests);
  std::map<std::uint64_t, std::vector<kind>> byKey;
  std::map<std::uint64_t, std::set<std::string>> bodiesByConnection;
  for (const auto& call : calls) {
    byKey[call.key].push_back(call.what);
    if (call.what == kind::closed) {
      EXPECT_EQ(call.x.state, exchangeState::answered);
      EXPECT_EQ(call.x.requestBody, call.x.replyBody);
      bodiesByConnection[call.x.connection].insert(call.x.requestBody.substr(0, call.x.requestBody.find(':')));
    }
  }
  EXPECT_EQ(byKey.size(), static_cast<std::size_t>(clients * requests));
  for (const auto& [key, kinds] : byKey) {
    EXPECT_EQ(kinds, (std::vector<kind>{kind::opened, kind::changed, kind::closed})) << key;
  }
  // One client per connection, connections numbered 1 to 8.
  EXPECT_EQ(bodiesByConnection.size(), static_cast<std::size_t>(clients));
  for (const auto& [connection, senders] : bodiesByConnection) {
    EXPECT_GE(connection, 1u);
    EXPECT_LE(connection, static_cast<std::uint64_t>(clients));
    EXPECT_EQ(senders.size(), 1u) << connection;
  }
}

}  // namespace
