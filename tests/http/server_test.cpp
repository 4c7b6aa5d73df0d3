// The HTTP/1.1 behaviour of the server itself, through a router of test handlers.
#include "http/request_checks.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/memory_client.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using testing_support::deliveries;
using testing_support::describe;
using testing_support::memoryClient;
using testing_support::parseReplies;
using testing_support::rawClient;
using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.handle("/echo", [this](httpserver::replyWriter& w, httpserver::request& r) -> boost::asio::awaitable<void> {
      ++handled_;
      auto body = co_await r.readBody();
      if (!body) {
        httpserver::plainError(w, "unreadable", 400);
        co_return;
      }
      w.setHeader("Content-Type", "application/octet-stream");
      w.write(*body);
    });
    routes_.handle("/discard", [this](httpserver::replyWriter& w, httpserver::request& r) -> boost::asio::awaitable<void> {
      ++handled_;
      const bool whole = co_await r.discardBody();
      w.write(whole ? "drained" : "cut");
    });
    routes_.handle("/ignore", [this](httpserver::replyWriter& w, httpserver::request&) -> boost::asio::awaitable<void> {
      ++handled_;
      w.writeStatus(405);
      w.write("ignored");
      co_return;
    });
    routes_.handle("/", [this](httpserver::replyWriter& w, httpserver::request& r) -> boost::asio::awaitable<void> {
      ++handled_;
      w.write(std::string("root:") + std::string(r.method()) + ":" + std::string(r.path()));
      co_return;
    });
    server_ = std::make_unique<httpserver::server>(routes_, capture_.log(), 2);
    ASSERT_FALSE(server_->listen({boost::asio::ip::address_v4::loopback(), 0}));
    port_ = server_->localEndpoint().port();
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  testing_support::logCapture capture_;
  httpserver::router routes_;
  std::unique_ptr<httpserver::server> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> handled_{0};
};

TEST_F(ServerTest, KeepAliveServesRequestsInTurn) {
  rawClient c(port_);
  for (int i = 0; i < 3; ++i) {
    c.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "root:GET:/x");
    EXPECT_FALSE(r->has("connection"));
    EXPECT_TRUE(r->has("date"));
  }
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  rawClient c(port_);
  c.send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nfirst"
      "GET /second HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nthi\r\n2\r\nrd\r\n0\r\n\r\n"
      "POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nskip"
      "GET /last HTTP/1.1\r\nHost: a\r\n\r\n");
  const char* bodies[] = {"first", "root:GET:/second", "third", "ignored", "root:GET:/last"};
  for (const char* body : bodies) {
    auto r = c.readResponse();
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(ServerTest, RequestSplitAnywhereGivesTheSameAnswer) {
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3;ext=1\r\nefg\r\n0\r\n"
      "X-Trailer: t\r\n\r\n";
  for (const auto& pieces : deliveries(request)) {
    memoryClient c(routes_, capture_.log());
    c.sendPieces(pieces);
    const auto replies = parseReplies(c.written());
    ASSERT_TRUE(replies && replies->size() == 1) << describe(pieces) << ": " << c.written();
    EXPECT_EQ(replies->front().body, "abcdefg") << describe(pieces);
    EXPECT_FALSE(c.closedByServer()) << describe(pieces);
  }
}

// Replies that cannot be written at once are written whole once the stream takes them,
// "100 Continue" included.
TEST_F(ServerTest, RepliesThatMustWaitForTheStreamArriveWhole) {
  memoryClient c(routes_, capture_.log());
  c.fullSendBuffer();
  c.send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  c.send("abcGET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto replies = parseReplies(c.written());
  ASSERT_TRUE(replies && replies->size() == 3) << c.written();
  EXPECT_EQ((*replies)[0].raw, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ((*replies)[1].body, "abc");
  EXPECT_EQ((*replies)[2].body, "root:GET:/x");
}

TEST_F(ServerTest, ExpectContinueOnlyWhenTheHandlerReadsTheBody) {
  {
    rawClient c(port_);
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    auto interim = c.readResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abc");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "abc");
  }
  {
    // No interim reply for a handler that answers without the body; the connection
    // then cannot be reused, since the client may or may not send the body.
    rawClient c(port_);
    c.send("POST /ignore HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// The interim reply is HTTP/1.1's: an HTTP/1.0 client that sends the expectation all
// the same gets none, and its body is read as it comes.
TEST_F(ServerTest, ContinueOnlyForHttp11) {
  const struct {
    std::string version;
    std::string beforeBody;  // what the server wrote before the body came
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"HTTP/1.0", ""},
  };
  for (const auto& c : cases) {
    memoryClient client(routes_, capture_.log());
    client.send("POST /echo " + c.version + "\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(client.written(), c.beforeBody) << c.version;
    client.send("abc");
    const auto replies = parseReplies(client.written().substr(c.beforeBody.size()));
    ASSERT_TRUE(replies && replies->size() == 1) << c.version << ": " << client.written();
    EXPECT_EQ(replies->front().body, "abc") << c.version;
  }
}

TEST_F(ServerTest, HeadGetsHeadersWithoutBody) {
  rawClient c(port_);
  c.send("HEAD /page HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = c.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(std::string("root:HEAD:/page").size()));
  auto next = c.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "root:GET:/next");
}

// The server's own refusal of a HEAD request has the headers it would have for GET
// and no body, whatever the refusal.
TEST_F(ServerTest, RefusalsOfHeadCarryNoBody) {
  const struct {
    std::string request;
    int status;
    std::size_t length;
  } cases[] = {
      {"HEAD /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, 16},
      {"HEAD /x%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, 16},
      {"HEAD /x HTTP/1.1\r\nHost: a\nX: 1\r\n\r\n", 400, 16},
      {"HEAD /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", 431, 36},
      {"HEAD /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(httpserver::request::maxBodyInMemory + 1) +
           "\r\n\r\n",
       413, 22},
  };
  for (const auto& c : cases) {
    memoryClient client(routes_, capture_.log());
    client.send(c.request);
    EXPECT_TRUE(client.closedByServer()) << c.request.substr(0, 40);
    const auto replies = parseReplies(client.written(), {true});
    ASSERT_TRUE(replies && replies->size() == 1) << client.written();
    EXPECT_EQ(replies->front().status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(replies->front().header("content-length"), std::to_string(c.length)) << c.request.substr(0, 40);
    EXPECT_EQ(replies->front().body, "") << c.request.substr(0, 40);
  }
}

// Each of these must be refused with 400 and a closed connection before any handler
// runs: malformed requests, framing that two parties could read differently, and
// HTTP/1.1 requests without exactly one Host.
const char* const refusedRequests[] = {
    "GARBAGE\r\n\r\n",
    "GET /x HTTP/9.9\r\n\r\n",
    "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
    "GET /x%zz HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET x HTTP/1.1\r\nHost: a\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
    "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nhello",
    "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
    "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
    "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "GET /x HTTP/1.1\r\n\r\n",
    "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
};

TEST_F(ServerTest, MalformedAndAmbiguousRequestsAreRefused) {
  for (const char* request : refusedRequests) {
    rawClient c(port_);
    c.send(request);
    auto r = c.readResponse();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 400) << request;
    EXPECT_TRUE(c.closedByPeer()) << request;
  }
  EXPECT_EQ(handled_.load(), 0);
}

// True once the server has closed its socket for good, found within `limit`: a byte
// sent to a closed socket is answered with a reset.
bool closedForGood(rawClient& c, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::send(c.fd(), "x", 1, MSG_NOSIGNAL) < 0) return true;
    std::this_thread::sleep_for(100ms);
    char byte;
    if (::recv(c.fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
  return false;
}

// After a refusal the server reads what the peer still sends for a second, then closes
// even a peer that never closes its side and stays silent.
TEST_F(ServerTest, ARefusedPeerThatStaysSilentIsClosedAfterASecond) {
  rawClient c(port_);
  c.send(refusedRequests[0]);
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.closedByPeer()) << "the server ends its sending side at once";
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(closedForGood(c, 3s));
}

// However their bytes arrive, the same refusal, and the server closes by itself.
TEST_F(ServerTest, RefusalsDoNotDependOnHowTheBytesArrive) {
  for (const std::string request : refusedRequests) {
    for (const auto& pieces : deliveries(request)) {
      memoryClient c(routes_, capture_.log());
      c.sendPieces(pieces);
      EXPECT_TRUE(c.closedByServer()) << request << ' ' << describe(pieces);
      const auto replies = parseReplies(c.written());
      ASSERT_TRUE(replies && replies->size() == 1) << request << ' ' << describe(pieces) << ": " << c.written();
      EXPECT_EQ(replies->front().withoutDate(),
                "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
                "400 Bad Request\n")
          << request << ' ' << describe(pieces);
    }
  }
  EXPECT_EQ(handled_.load(), 0);
}

// A head whose lines end in a bare line feed gets the answer it gets in one read,
// however its bytes arrive: 400, and the server closes.
TEST_F(ServerTest, BareLineFeedHeadsAreRefusedHoweverTheyArrive) {
  const std::string heads[] = {
      "GET / HTTP/1.1\nHost: a\n\n",
      "GET / HTTP/1.1\r\nHost: a\n\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\n",
      "GET / HTTP/1.1\r\n\n",
      "GET / HTTP/1.1\r\nHost: a\nX: 1\r\n\r\n",
      "GET /" + std::string(600, 'a') + " HTTP/1.1\nHost: a\n\n",
  };
  for (const auto& head : heads) {
    for (const auto& pieces : deliveries(head)) {
      memoryClient c(routes_, capture_.log());
      c.sendPieces(pieces);
      EXPECT_TRUE(c.closedByServer()) << testing::PrintToString(head) << ' ' << describe(pieces);
      const auto replies = parseReplies(c.written());
      ASSERT_TRUE(replies && replies->size() == 1) << testing::PrintToString(head) << ' ' << describe(pieces);
      EXPECT_EQ(replies->front().status, 400) << testing::PrintToString(head) << ' ' << describe(pieces);
      EXPECT_EQ(replies->front().header("connection"), "close");
    }
  }
  EXPECT_EQ(handled_.load(), 0);
}

// A head the peer cuts off by closing gets the same answer however it came: 400 when
// what came is already wrong, and nothing when it was only unfinished.
TEST_F(ServerTest, AHeadCutOffByThePeerGetsTheSameAnswer) {
  const struct {
    std::string head;
    bool refused;
  } cases[] = {
      {"GET * HTTP/0.1\r\n\bost: T /v\r\n", true},
      {"GET /x HTTP/1.1\r\nBad Header\r\nHost: a", true},
      {"GET /x HTTP/1.1\r\nHost: a\r\n", false},
      {"GET /x HT", false},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : deliveries(c.head)) {
      memoryClient client(routes_, capture_.log());
      client.sendPieces(pieces);
      client.finish();
      const auto replies = parseReplies(client.written());
      ASSERT_TRUE(replies) << testing::PrintToString(c.head) << ' ' << describe(pieces);
      ASSERT_EQ(replies->size(), c.refused ? 1u : 0u) << testing::PrintToString(c.head) << ' ' << describe(pieces);
      if (c.refused) {
        EXPECT_EQ(replies->front().status, 400);
      }
    }
  }
}

// Empty lines ahead of a request line, such as a CRLF some clients send after a body,
// are skipped, up to a bound; one more is refused.
TEST_F(ServerTest, EmptyLinesBeforeARequestAreSkipped) {
  const std::string post = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}";
  const std::string get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += i % 2 ? "\n" : "\r\n";
  const struct {
    std::string input;
    std::vector<std::string> bodies;  // the replies' bodies, in order
    bool refused;                     // a last reply of 400, and closed
  } cases[] = {
      {post + "\r\n" + get, {"{}", "root:GET:/x"}, false},
      {post + "\n" + get, {"{}", "root:GET:/x"}, false},
      {"\r\n" + get + "\r\n\n" + get, {"root:GET:/x", "root:GET:/x"}, false},
      {post + eight + get, {"{}", "root:GET:/x"}, false},
      {post + eight + "\n" + get, {"{}", "400 Bad Request\n"}, true},
      {"\r" + get, {"400 Bad Request\n"}, true},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : deliveries(c.input)) {
      memoryClient client(routes_, capture_.log());
      client.sendPieces(pieces);
      const auto replies = parseReplies(client.written());
      ASSERT_TRUE(replies) << testing::PrintToString(c.input) << ' ' << describe(pieces);
      std::vector<std::string> bodies;
      for (const auto& r : *replies) bodies.push_back(r.body);
      EXPECT_EQ(bodies, c.bodies) << testing::PrintToString(c.input) << ' ' << describe(pieces);
      EXPECT_EQ(client.closedByServer(), c.refused) << testing::PrintToString(c.input) << ' ' << describe(pieces);
    }
  }
}

TEST_F(ServerTest, MalformedChunkedBodyClosesAfterTheHandlersAnswer) {
  rawClient c(port_);
  c.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "unreadable\n");
  EXPECT_TRUE(c.closedByPeer());
}

// The bound on a head counts all of it, however its bytes arrive: exactly 64 KiB is
// served, one byte more is refused with 431.
TEST_F(ServerTest, TheHeadBoundDoesNotDependOnHowTheBytesArrive) {
  const std::string start = "GET /x HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::string atBound = start + std::string(65536 - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(atBound.size(), 65536u);
  const std::string longTarget = "GET /" + std::string(40000, 't') + " HTTP/1.1\r\nHost: a\r\nX-Pad: " +
                                 std::string(30000, 'p') + "\r\n\r\n";
  const struct {
    std::string head;
    int status;
  } cases[] = {
      {atBound, 200},
      {start + std::string(65536 - start.size() - 3, 'p') + "\r\n\r\n", 431},
      {longTarget, 431},
  };
  for (const auto& c : cases) {
    for (const std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{100}, std::size_t{40100}, c.head.size() - 1}) {
      memoryClient client(routes_, capture_.log());
      client.sendPieces(cut == 0 ? std::vector<std::string>{c.head} : testing_support::cutAt(c.head, cut));
      const auto replies = parseReplies(client.written());
      ASSERT_TRUE(replies && replies->size() == 1) << c.head.size() << " bytes, cut at " << cut;
      EXPECT_EQ(replies->front().status, c.status) << c.head.size() << " bytes, cut at " << cut;
    }
    memoryClient client(routes_, capture_.log());
    client.sendPieces(testing_support::bytewise(c.head));
    const auto replies = parseReplies(client.written());
    ASSERT_TRUE(replies && replies->size() == 1) << c.head.size() << " bytes, a byte at a time";
    EXPECT_EQ(replies->front().status, c.status) << c.head.size() << " bytes, a byte at a time";
  }
}

TEST_F(ServerTest, HeadersOver64KiBGet431) {
  {
    rawClient c(port_);
    c.send("GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    rawClient c(port_);
    c.send("GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(60000, 'x') + "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(handled_.load(), 1);
}

// A chunk-size line with its extension, and the trailer section with the header, are
// held whole until they end: past their bounds the server answers 400 (chunk line) or
// 431 (trailers) itself, whatever the handler would have, and closes the connection.
TEST_F(ServerTest, ChunkLinesAndTrailersAreBounded) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string path;
    std::string framing;  // what follows the head; never ends unless `ends`
    int status;
  } cases[] = {
      {"/echo", "5;" + std::string(100000, 'x'), 400},
      {"/discard", "5;" + std::string(100000, 'x'), 400},
      {"/ignore", "5;" + std::string(100000, 'x'), 400},
      {"/echo", "5\r\nhello\r\n" + std::string(100000, '0'), 400},
      {"/echo", "0\r\nX-Trailer: " + std::string(100000, 'y'), 431},
      {"/discard", "1\r\nz\r\n0\r\nX-A: 1\r\nX-Trailer: " + std::string(100000, 'y'), 431},
      {"/ignore", "0;ext\r\nX-Trailer: " + std::string(100000, 'y'), 431},
  };
  for (const auto& c : cases) {
    rawClient client(port_);
    std::string request = head;
    request.replace(request.find("/echo"), 5, c.path);
    client.send(request + c.framing);
    auto r = client.readResponse(false, 5s);
    ASSERT_TRUE(r) << c.path << ' ' << c.framing.substr(0, 20);
    EXPECT_EQ(r->status, c.status) << c.path << ' ' << c.framing.substr(0, 20);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
  // Within the bounds, both are read as always.
  rawClient client(port_);
  client.send(head + "3;" + std::string(4000, 'e') + "\r\nabc\r\n0\r\nX-Trailer: " + std::string(60000, 't') +
              "\r\n\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abc");
}

// The same bounds whether the line or the trailer section came in one read or in many,
// and exact: at the bound served, one byte over refused.
TEST_F(ServerTest, ChunkBoundsDoNotDependOnHowTheBytesArrive) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto withLine = [&](std::size_t lineBytes) {
    return head + "3;" + std::string(lineBytes - 2, 'e') + "\r\nabc\r\n0\r\n\r\n";
  };
  // The trailer section: its fields and the empty line that ends it.
  auto withTrailer = [&](std::size_t trailerBytes) {
    return head + "3\r\nabc\r\n0\r\nX-T: " + std::string(trailerBytes - 9, 't') + "\r\n\r\n";
  };
  const std::size_t trailerRoom = httpserver::maxHeaderBytes - head.size();
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {withLine(httpserver::maxChunkLineBytes), 200},
      {withLine(httpserver::maxChunkLineBytes + 1), 400},
      {withTrailer(trailerRoom), 200},
      {withTrailer(trailerRoom + 1), 431},
      // Malformed as well as over the bound: the bound decides, as it does when the
      // framing comes in pieces.
      {head + "1;" + std::string(5000, 'e') + "\x1e\r\nz\r\n0\r\n\r\n", 400},
      {head + "3\r\nabc\r\n0;\x1e\r\nX-T: " + std::string(trailerRoom, 't') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> ways{{c.request}, testing_support::bytewise(c.request)};
    for (const std::size_t fromEnd : {1, 2, 3, 5, 6, 7, 8, 100}) {
      ways.push_back(testing_support::cutAt(c.request, c.request.size() - fromEnd));
    }
    for (const auto& pieces : ways) {
      memoryClient client(routes_, capture_.log());
      client.sendPieces(pieces);
      const auto replies = parseReplies(client.written());
      ASSERT_TRUE(replies && replies->size() == 1) << c.request.size() << " bytes, " << describe(pieces);
      EXPECT_EQ(replies->front().status, c.status) << c.request.size() << " bytes, " << describe(pieces);
      if (c.status == 200) {
        EXPECT_EQ(replies->front().body, "abc");
      }
    }
  }
}

TEST_F(ServerTest, BodiesOverTheInMemoryLimitGet413) {
  {
    // Declared too large: refused before a byte of it is read.
    rawClient c(port_);
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(httpserver::request::maxBodyInMemory + 1) + "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // Chunked: refused once the chunks pass the limit.
    rawClient c(port_);
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "40000\r\n" + std::string(0x40000, 'b') + "\r\n";
    bool refused = false;
    for (int i = 0; i < 16 && !refused && c.quietFor(0ms); ++i) {
      try {
        c.send(chunk);
      } catch (const std::exception&) {
        refused = true;
      }
    }
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // Exactly at the limit is fine.
    rawClient c(port_);
    const std::size_t size = httpserver::request::maxBodyInMemory;
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    const std::string block(64u << 10, 'c');
    for (std::size_t sent = 0; sent < size; sent += block.size()) c.send(block);
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), size);
  }
}

TEST_F(ServerTest, UnreadBodyIsDrainedWhenSmallAndClosesWhenLarge) {
  {
    rawClient c(port_);
    c.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z') +
           "GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
    auto first = c.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 405);
    auto second = c.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "root:GET:/after");
  }
  {
    rawClient c(port_);
    c.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("connection"), "close");
  }
}

// An unread body of up to 256 KiB is drained by the server itself, and the connection
// carries the next request; a byte more, and it closes after the reply. Alike for a
// declared length and for chunks.
TEST_F(ServerTest, UnreadBodiesAreDrainedUpTo256KiB) {
  constexpr std::size_t limit = 256u << 10;
  const struct {
    std::size_t size;
    bool chunked;
    bool kept;
  } cases[] = {{limit, false, true}, {limit + 1, false, false}, {limit, true, true}, {limit + 1, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " bytes in chunks" : " bytes"));
    std::string request = "POST /ignore HTTP/1.1\r\nHost: a\r\n";
    const std::string body(c.size, 'z');
    if (c.chunked) {
      // Two chunks, so that the limit falls inside the second.
      const std::size_t first = c.size / 2;
      char lines[64];
      std::snprintf(lines, sizeof lines, "%zx\r\n", first);
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(lines) + body.substr(0, first) + "\r\n";
      std::snprintf(lines, sizeof lines, "%zx\r\n", c.size - first);
      request += std::string(lines) + body.substr(first) + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    rawClient conn(port_);
    conn.send(request + "GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
    auto first = conn.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 405);
    if (c.kept) {
      EXPECT_EQ(first->header("connection"), "");
      auto second = conn.readResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "root:GET:/after");
    } else {
      EXPECT_EQ(first->header("connection"), "close");
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(ServerTest, DiscardedBodyOfAnySizeKeepsMemoryFlat) {
  rawClient c(port_);
  constexpr std::size_t size = 256u << 20;
  const std::size_t before = residentBytes();
  c.send("POST /discard HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  const std::string block(1u << 20, 'd');
  for (std::size_t sent = 0; sent < size; sent += block.size()) c.send(block);
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "drained");
  EXPECT_LT(residentBytes(), before + (16u << 20));
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    rawClient c(port_);
    c.send("GET /old HTTP/1.0\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_FALSE(r->has("connection"));
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    rawClient c(port_);
    c.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /again HTTP/1.0\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "keep-alive");
    auto again = c.readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "root:GET:/again");
  }
}

// A connection that closes after a reply with bytes of the peer's still unread (a
// request pipelined behind one that closes) lingers: it shuts its sending side and reads
// on until the peer is done; with nothing unread it closes at once.
TEST_F(ServerTest, ClosingWithUnreadBytesLingers) {
  const struct {
    std::string request;
    bool lingers;
  } cases[] = {
      {"GET /bye HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
      {"GET /bye HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET /old HTTP/1.0\r\n\r\n", false},
      {"GET /old HTTP/1.0\r\n\r\nGET /next HTTP/1.0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    memoryClient client(routes_, capture_.log());
    client.send(c.request);
    const auto replies = parseReplies(client.written());
    ASSERT_TRUE(replies && replies->size() == 1) << c.request << ": " << client.written();
    EXPECT_TRUE(client.closedByServer()) << c.request;
    EXPECT_EQ(client.ended(), !c.lingers) << c.request;
    client.finish();
    EXPECT_TRUE(client.ended()) << c.request;
  }
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  rawClient c(port_);
  c.send("GET /bye HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

// An exception that leaves a handler of the I/O context (none of the server's own
// should, but an allocation that fails as an operation starts can) is logged, and the
// context goes on serving: here one that runs the listener.
TEST_F(ServerTest, AnExceptionLeavingAnIOHandlerStopsNothing) {
  rawClient before(port_);
  boost::asio::post(server_->executor(), [] { throw std::runtime_error("out of something"); });
  for (int i = 0; i < 200 && capture_.text().find("http: connection dropped: out of something\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(capture_.text().find("http: connection dropped: out of something\n"), std::string::npos) << capture_.text();
  before.send("GET /before HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = before.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "root:GET:/before");
  rawClient after(port_);
  after.send("GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  auto again = after.readResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "root:GET:/after");
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  std::vector<std::unique_ptr<rawClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<rawClient>(port_));
    clients.back()->send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  for (int i = 0; i < 200; ++i) {
    auto r = clients[static_cast<std::size_t>(i)]->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "root:GET:/c" + std::to_string(i));
  }
}

}  // namespace

namespace {

using testing_support::rawClient;
using namespace std::chrono_literals;

int highestOpenFd() {
  int highest = 2;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  return highest;
}

// The pauses of the accept error lines written after `from` in the log, in order.
std::vector<std::string> acceptPauses(const std::string& log, std::size_t from) {
  std::vector<std::string> pauses;
  const std::string marker = "http: accept error: Too many open files; retrying in ";
  for (std::size_t at = log.find(marker, from); at != std::string::npos; at = log.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    pauses.push_back(log.substr(start, log.find('\n', start) - start));
  }
  return pauses;
}

// Leaves the process no descriptor to spare while it lives: a limit just above the
// highest one in use, and every hole below it filled.
class descriptorShortage {
 public:
  descriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highestOpenFd() + 1);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
  }
  ~descriptorShortage() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  descriptorShortage(const descriptorShortage&) = delete;
  descriptorShortage& operator=(const descriptorShortage&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool ok_ = false;
};

// Out of file descriptors, the listener pauses and retries with a growing pause (5 ms,
// twice as long after each further failure, never more than 1 s), one log line each,
// and serves the waiting connections once descriptors are free again. An accepted
// connection brings the pause back to 5 ms: the second shortage starts over.
TEST(ServerAccept, RunningOutOfDescriptorsPausesAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer, built in with AddressSanitizer, checks dynamic types
  // through a pipe of its own: with no descriptor left it takes every object for a bad
  // one.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  testing_support::logCapture capture;
  httpserver::router routes;
  routes.handle("/", [](httpserver::replyWriter& w, httpserver::request&) -> boost::asio::awaitable<void> {
    w.write("served");
    co_return;
  });
  httpserver::server srv(routes, capture.log(), 1);
  ASSERT_FALSE(srv.listen({boost::asio::ip::address_v4::loopback(), 0}));
  const std::uint16_t port = srv.localEndpoint().port();
  srv.start();

  // The clients live in a child process, whose descriptors do not count here. Each
  // time it reads a byte from `go` it takes the next step, then answers on `ready`:
  // connect (the server being out of descriptors), send a request and read its reply
  // (descriptors back), and the same once more.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    std::vector<std::unique_ptr<rawClient>> clients;
    for (int shortage = 0; shortage < 2; ++shortage) {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<rawClient>(port));
      (void)!::write(ready[1], &byte, 1);
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      clients.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      auto r = clients.back()->readResponse(false, std::chrono::seconds(10));
      byte = r && r->body == "served" ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  const auto step = [&] {
    char byte = 's';
    (void)!::write(go[1], &byte, 1);
    return ::read(ready[0], &byte, 1) == 1 && byte != 'n';
  };
  const auto waitForLog = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  };

  for (int shortage = 0; shortage < 2; ++shortage) {
    SCOPED_TRACE("shortage " + std::to_string(shortage + 1));
    const std::size_t from = capture.text().size();
    // The first shortage ends after a few pauses, the second once the pause has
    // stayed at its cap.
    const std::vector<std::string> awaited =
        shortage == 0 ? std::vector<std::string>{"5ms", "10ms", "20ms"}
                      : std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    {
      descriptorShortage shortageNow;
      ASSERT_TRUE(shortageNow.ok());
      ASSERT_TRUE(step()) << "the clients connected";
      waitForLog([&] { return acceptPauses(capture.text(), from).size() >= awaited.size(); });
    }
    EXPECT_TRUE(step()) << "a waiting connection is served once descriptors are back";
    const std::vector<std::string> pauses = acceptPauses(capture.text(), from);
    ASSERT_GE(pauses.size(), awaited.size()) << capture.text();
    EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + static_cast<std::ptrdiff_t>(awaited.size())),
              awaited)
        << capture.text();
    if (shortage == 1) {
      for (std::size_t i = awaited.size(); i < pauses.size(); ++i) EXPECT_EQ(pauses[i], "1s") << "capped";
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << capture.text();
  ::close(ready[0]);
  ::close(go[1]);
}

// stop() from several threads at once, each while serve() may be stopping by itself
// (or starting after it): every call returns once the server has stopped, and serve()
// returns no error.
TEST(ServerStop, SeveralCallersAtOnceAllReturnStopped) {
  httpserver::router routes;
  routes.handle("/", [](httpserver::replyWriter& w, httpserver::request&) -> boost::asio::awaitable<void> {
    w.write("served");
    co_return;
  });
  testing_support::logCapture capture;
  for (const bool inServe : {true, false}) {
    SCOPED_TRACE(inServe ? "serve() on a thread" : "start()");
    for (int round = 0; round < 100; ++round) {
      httpserver::server srv(routes, capture.log(), 2);
      ASSERT_FALSE(srv.listen({boost::asio::ip::address_v4::loopback(), 0}));
      boost::system::error_code served = boost::asio::error::fault;
      std::thread serving;
      if (inServe) {
        serving = std::thread([&] { served = srv.serve(); });
      } else {
        srv.start();
        served = {};
      }
      if (round % 10 == 0) {
        // Now and then with a connection served first, so that the threads are busy.
        rawClient c(srv.localEndpoint().port());
        c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "served");
      }
      std::atomic<int> ready{0};
      std::vector<std::thread> stoppers;
      for (int i = 0; i < 3; ++i) {
        stoppers.emplace_back([&] {
          ready.fetch_add(1);
          while (ready.load() < 3) std::this_thread::yield();
          srv.stop();
        });
      }
      for (auto& t : stoppers) t.join();
      if (serving.joinable()) serving.join();
      EXPECT_FALSE(served) << served.message();
    }
  }
}

// A thread in serve() runs one of the I/O contexts itself: stop() from another thread
// returns only once that thread has left it, so that shutdown() may follow at once.
TEST(ServerStop, WaitsForTheThreadInServe) {
  std::atomic<bool> begun{false};
  std::atomic<bool> finished{false};
  httpserver::router routes;
  routes.handle("/", [&](httpserver::replyWriter& w, httpserver::request&) -> boost::asio::awaitable<void> {
    begun = true;
    // Holds its thread, the one in serve() (the server has no other), for a while.
    std::this_thread::sleep_for(200ms);
    finished = true;
    w.write("served");
    co_return;
  });
  testing_support::logCapture capture;
  httpserver::server srv(routes, capture.log(), 1);
  ASSERT_FALSE(srv.listen({boost::asio::ip::address_v4::loopback(), 0}));
  std::thread serving([&] { srv.serve(); });
  rawClient c(srv.localEndpoint().port());
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 1000 && !begun; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(begun);
  srv.stop();
  EXPECT_TRUE(finished) << "stop() returned while the thread in serve() still ran a handler";
  srv.shutdown();
  serving.join();
}

}  // namespace
