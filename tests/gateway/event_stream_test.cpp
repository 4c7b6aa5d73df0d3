// The event hub on a server of several I/O threads: its queue's bound to the byte, what
// an overflow tells, and wake-ups that race the stream's own writes.
#include "event_stream.hpp"

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/inspector_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::inspection::eventReader;
using testing_support::inspection::number;

class EventHubTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds stall, std::chrono::milliseconds keepAlive) {
    hub_ = std::make_unique<gateway::eventHub>(stall, keepAlive);
    routes_.handle("/api/events", [this](httpserver::replyWriter& w, httpserver::request& r) {
      return hub_->serve(w, r, [] { return gateway::eventHub::eventText("ready", "{}"); });
    });
    server_ = std::make_unique<httpserver::server>(routes_, capture_.log(), 4);
    ASSERT_FALSE(server_->listen({boost::asio::ip::address_v4::loopback(), 0}));
    server_->start();
  }
  void TearDown() override {
    if (server_) server_->shutdown();
  }
  std::uint16_t port() const { return server_->localEndpoint().port(); }

  // Data whose event text is exactly `bytes` long.
  static std::string dataOfEventSize(std::string_view name, std::size_t bytes) {
    return std::string(bytes - gateway::eventHub::eventText(name, "").size(), 'x');
  }

  // A reader whose socket is full, with the stream's coroutine stuck in sending a large
  // event: what is published next waits in the reader's queue.
  std::unique_ptr<eventReader> stuckReader() {
    auto reader = std::make_unique<eventReader>(port(), "test", 4096);
    EXPECT_EQ(reader->status(), 200);
    EXPECT_TRUE(reader->next());  // ready
    hub_->publish("a", std::string(3u << 20, 'a'));
    EXPECT_TRUE(reader->receiveSome(1024));  // it is being sent
    return reader;
  }

  testing_support::logCapture capture_;
  httpserver::router routes_;
  std::unique_ptr<gateway::eventHub> hub_;
  std::unique_ptr<httpserver::server> server_;
};

TEST_F(EventHubTest, AQueueFilledToItsBoundExactlyOverflowsNot) {
  start(20s, 10s);
  auto reader = stuckReader();
  hub_->publish("b", dataOfEventSize("b", gateway::eventHub::queueBytes));
  auto a = reader->next(20s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a");
  auto b = reader->next(20s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "b");
  EXPECT_FALSE(reader->closedWithin(200ms));
}

// An overflow drops what was queued with the event that did not fit, and every event
// published after it; the last event says how many.
TEST_F(EventHubTest, AnOverflowCountsEveryEventDropped) {
  start(20s, 10s);
  auto reader = stuckReader();
  hub_->publish("b", dataOfEventSize("b", gateway::eventHub::queueBytes));
  hub_->publish("c", "{}");  // does not fit: b and c are dropped
  hub_->publish("d", "{}");  // after the overflow
  auto a = reader->next(20s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a");
  auto overflow = reader->next(20s);
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->name, "overflow");
  EXPECT_EQ(number(testing_support::inspection::at(testing_support::inspection::parsed(overflow->data), "dropped")), 3);
  EXPECT_TRUE(reader->closedWithin(5s));
}

// With a keep-alive every millisecond and a reader that takes little at a time, wake-ups
// that publishers post often arrive while the stream writes again; none of them may
// cut the write short (the stall limit is far away), so every event arrives.
TEST_F(EventHubTest, LateWakeUpsNeverBreakAWrite) {
  start(10s, 1ms);
  constexpr int perThread = 1000;  // 3 MB in all: within one queue, so no overflow
  // The race is one of timing: a few rounds make it near certain to be met.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    eventReader reader(port(), "test", 4096);
    ASSERT_EQ(reader.status(), 200);
    ASSERT_TRUE(reader.next());
    std::vector<std::thread> publishers;
    for (int t = 0; t < 2; ++t) {
      publishers.emplace_back([this, t] {
        const std::string filler(1500, 'p');
        for (int i = 0; i < perThread; ++i) {
          hub_->publish("e" + std::to_string(t), filler);
          if (i % 16 == 0) std::this_thread::sleep_for(200us);
        }
      });
    }
    int received = 0;
    while (received < 2 * perThread) {
      const auto e = reader.next(5s);
      if (!e || e->name == "overflow") break;
      ++received;
      std::this_thread::sleep_for(100us);  // slow enough that the stream's writes wait
    }
    for (auto& p : publishers) p.join();
    EXPECT_EQ(received, 2 * perThread);
  }
}

}  // namespace
