// Replies streamed in pieces: their bytes on the wire, a reader that stops reading, a
// peer that leaves, and what an observer is shown of them.
#include "http/server.hpp"
#include "support/exchange_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/memory_client.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using testing_support::maskDates;
using testing_support::memoryClient;
using testing_support::rawClient;
using namespace std::chrono_literals;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pieces "a", "" and "bcd"; what each call gave is noted.
    routes_.handle("/stream", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      w.setHeader("Content-Type", "text/event-stream");
      w.setHeader("Content-Length", "99");
      std::string seen = (co_await r.startStream(w)) ? "started" : "not started";
      w.setHeader("X-Late", "ignored");
      for (const char* piece : {"a", "", "bcd"}) seen += (co_await r.streamPiece(piece)) ? " sent" : " not sent";
      seen += (co_await r.startStream(w)) ? " started again" : " once";
      note(seen);
    });
    // 64 KiB pieces until one waits longer than 200 ms for the reader.
    routes_.handle("/flood", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await r.startStream(w);
      const std::string piece(64u << 10, 'f');
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000; ++i) {
        timer.expires_after(200ms);
        const auto sent = co_await (r.streamPiece(piece) || timer.async_wait(asio::use_awaitable));
        if (sent.index() == 1) {
          note("gave up");
          co_return;
        }
        if (!std::get<0>(sent)) {
          note("failed");
          co_return;
        }
      }
      note("never waited");
    });
    // A piece every 10 ms until one fails.
    routes_.handle("/ticks", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      co_await r.startStream(w);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000; ++i) {
        if (!co_await r.streamPiece("data: tick\n\n")) {
          note("stopped");
          co_return;
        }
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      note("never stopped");
    });
    // A stream that waits for its own timer (?ms=N, else a minute) unless the peer leaves
    // first, and notes which came.
    routes_.handle("/wait", [this](httpserver::replyWriter& w, httpserver::request& r) -> asio::awaitable<void> {
      co_await r.startStream(w);
      co_await r.streamPiece("data: ready\n\n");
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const std::string_view query = r.query();
      timer.expires_after(query.starts_with("ms=") ? std::chrono::milliseconds(std::stoi(std::string(query.substr(3))))
                                                   : std::chrono::milliseconds(60s));
      const auto ec = co_await r.waitUnlessPeerLeaves(timer);
      note(r.peerConnected() ? (ec ? "cancelled" : "expired") : "left");
      co_await r.streamPiece("data: done\n\n");
    });
    routes_.handle("/", [](httpserver::replyWriter& w, httpserver::request&) -> asio::awaitable<void> {
      w.write("plain");
      co_return;
    });
  }

  void note(std::string what) {
    const std::lock_guard hold(mu_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> notes() {
    const std::lock_guard hold(mu_);
    return notes_;
  }
  // Waits until a handler has noted something (at most 10 s).
  std::vector<std::string> awaitNote() {
    for (int i = 0; i < 1000 && notes().empty(); ++i) std::this_thread::sleep_for(10ms);
    return notes();
  }

  // A server of these routes, observed by `recorder` when given one.
  std::unique_ptr<httpserver::server> startServer(httpserver::exchangeObserver* recorder = nullptr) {
    auto s = std::make_unique<httpserver::server>(routes_, capture_.log(), 2);
    s->observe(recorder);
    if (s->listen({asio::ip::address_v4::loopback(), 0})) return nullptr;
    s->start();
    return s;
  }

  testing_support::logCapture capture_;
  httpserver::router routes_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST_F(StreamTest, PiecesAreChunksOfHttp11AndTheBodyOfHttp10) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: *\r\n";
  const struct {
    std::string request;
    std::string written;
    std::string notes;
    bool lingers;  // bytes of the peer's were left unread: the close waits for the peer
  } cases[] = {
      // The head goes out with the server's framing; a request pipelined behind is not
      // read, since the stream closes the connection.
      {"GET /stream HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n",
       head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\na\r\n3\r\nbcd\r\n0\r\n\r\n",
       "started sent sent sent once", true},
      {"GET /stream HTTP/1.0\r\n\r\n", head + "\r\nabcd", "started sent sent sent once", false},
      {"HEAD /stream HTTP/1.1\r\nHost: a\r\n\r\n", head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
       "started not sent not sent not sent once", false},
  };
  for (const auto& c : cases) {
    notes_.clear();
    memoryClient client(routes_, capture_.log());
    client.send(c.request);
    EXPECT_TRUE(client.closedByServer()) << c.request;
    EXPECT_EQ(client.ended(), !c.lingers) << c.request;
    EXPECT_EQ(maskDates(client.written()), c.written) << c.request;
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes().front(), c.notes) << c.request;
  }
}

// A reader that stops reading holds up a piece; cancelled with the awaiting coroutine,
// it gives false, and the handler's end closes the connection without waiting on it.
TEST_F(StreamTest, AReaderThatStopsReadingIsGivenUpOn) {
  testing_support::exchangeRecorder recorder;
  auto s = startServer(&recorder);
  ASSERT_TRUE(s);
  rawClient client(s->localEndpoint().port());
  client.send("GET /flood HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto seen = awaitNote();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front(), "gave up");
  // The exchange ends while the reader still reads nothing: gone.
  const auto calls = recorder.waitClosed(1, 5s);
  ASSERT_EQ(calls.back().what, testing_support::exchangeRecorder::kind::closed);
  EXPECT_EQ(calls.back().x.state, httpserver::exchangeState::gone);
  EXPECT_EQ(calls.back().x.replyHeader("Transfer-Encoding"), "chunked");
  EXPECT_EQ(calls.back().x.replyBody.size(), httpserver::observedBodyBytes);
  EXPECT_GT(calls.back().x.replyBodyLength, 0u);
  // What was sent reaches the reader, then the close.
  EXPECT_TRUE(client.closedByPeer(10s));
}

TEST_F(StreamTest, APeerThatLeavesEndsTheStream) {
  auto s = startServer();
  ASSERT_TRUE(s);
  {
    rawClient client(s->localEndpoint().port());
    client.send("GET /ticks HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_FALSE(client.quietFor(1000ms));
    const linger abort{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  EXPECT_EQ(awaitNote(), std::vector<std::string>{"stopped"});
}

// A stream's handler that waits for its own timer learns at once that the peer left,
// however it leaves and whatever it sent meanwhile; a timer that comes first ends the
// wait as usual, the peer still there.
TEST_F(StreamTest, AWaitEndsWhenThePeerLeaves) {
  const struct {
    std::string name;
    std::string target;
    std::string sentDuring;  // by the peer, after the stream's first piece
    bool reset;              // leaves by a reset rather than an orderly close
    std::string seen;
  } cases[] = {
      {"closed", "/wait", "", false, "left"},
      {"reset", "/wait", "", true, "left"},
      {"closed after sending more", "/wait", "GET /next HTTP/1.1\r\nHost: a\r\n\r\n" + std::string(10000, 'x'),
       false, "left"},
      {"still there", "/wait?ms=50", "", false, "expired"},
  };
  auto s = startServer();
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notes_.clear();
    {
      rawClient client(s->localEndpoint().port());
      client.send("GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_FALSE(client.quietFor(2s));  // the head and the first piece
      if (!c.sentDuring.empty()) client.send(c.sentDuring);
      if (c.seen == "expired") {
        // Stays until the handler has noted its wait's end.
        for (int i = 0; i < 500 && notes().empty(); ++i) std::this_thread::sleep_for(10ms);
      }
      if (c.reset) {
        const linger abort{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    EXPECT_EQ(awaitNote(), std::vector<std::string>{c.seen});
  }
}

TEST_F(StreamTest, AnObserverIsShownTheStreamedReply) {
  testing_support::exchangeRecorder recorder;
  auto s = startServer(&recorder);
  ASSERT_TRUE(s);
  rawClient client(s->localEndpoint().port());
  client.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(client.closedByPeer());
  const auto calls = recorder.waitClosed(1);
  ASSERT_EQ(calls.size(), 2u);
  const auto& x = calls.back().x;
  EXPECT_EQ(x.state, httpserver::exchangeState::answered);
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(x.replyHeaders.size(), 4u);
  EXPECT_EQ(x.replyHeader("Content-Type"), "text/event-stream");
  EXPECT_EQ(x.replyHeader("Transfer-Encoding"), "chunked");
  EXPECT_EQ(x.replyHeader("Connection"), "close");
  EXPECT_EQ(x.replyBody, "abcd");
  EXPECT_EQ(x.replyBodyLength, 4u);
}

}  // namespace
