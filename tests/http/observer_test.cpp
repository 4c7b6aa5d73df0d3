// What a listener shows an observer of its exchanges, and the faults it applies when
// the observer asks, seen from raw clients on loopback.
#include "http/server.hpp"
#include "support/exchange_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

namespace asio = boost::asio;
using httpserver::exchangeState;
using httpserver::intervention;
using testing_support::exchangeRecorder;
using testing_support::rawClient;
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

// A server of test routes whose exchanges a recorder sees (unless `observed` is false).
class observedServer {
 public:
  explicit observedServer(bool observed = true) {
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
  testing_support::logCapture capture_;
  httpserver::router routes_;
  std::unique_ptr<httpserver::server> server_;
};

std::string chunked(std::string_view path, std::string_view chunks) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}
std::string withLength(std::string_view method, std::string_view path, std::string_view body) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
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
    EXPECT_EQ(seen, (std::vector<std::string>{"/one->/one ", c.refused.substr(4, c.refused.find(' ', 4) - 4) + "-> " + c.reason}));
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

// --- faults ---------------------------------------------------------------------------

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
