// The gateway's clock, which a test moves ahead.
#include "gateway_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using gateway::gatewayClock;

TEST(GatewayClock, WithoutAnAdvanceItIsTheSteadyClock) {
  const gatewayClock c;
  const auto before = std::chrono::steady_clock::now();
  const auto read = c.now();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
  EXPECT_EQ(c.offset(), 0ns);
}

// Forward only, at most 30 days a step and a hundred years in all; a refused step
// changes nothing.
TEST(GatewayClock, AdvancesWithinTheirBounds) {
  gatewayClock c;
  const struct {
    std::chrono::nanoseconds by;
    bool accepted;
  } steps[] = {
      {1ns, true},
      {1s, true},
      {gateway::maxClockAdvance, true},
      {0ns, false},
      {-1s, false},
      {gateway::maxClockAdvance + 1ns, false},
      {std::chrono::nanoseconds::max(), false},
      {std::chrono::nanoseconds::min(), false},
  };
  std::chrono::nanoseconds expected{0};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.by.count());
    EXPECT_EQ(c.advance(step.by), step.accepted);
    if (step.accepted) expected += step.by;
    EXPECT_EQ(c.offset(), expected);
  }

  gatewayClock full;
  int accepted = 0;
  while (full.advance(gateway::maxClockAdvance)) ++accepted;
  EXPECT_EQ(accepted, gateway::maxClockOffset / gateway::maxClockAdvance);
  const auto room = gateway::maxClockOffset - full.offset();
  EXPECT_FALSE(full.advance(room + 1ns));
  EXPECT_TRUE(full.advance(room));
  EXPECT_EQ(full.offset(), gateway::maxClockOffset);
  EXPECT_FALSE(full.advance(1ns));
  EXPECT_GT(full.now(), std::chrono::steady_clock::now() + gateway::maxClockOffset - 1min);
}

// Advances from several threads at once all count. Run under TSan.
TEST(GatewayClock, ConcurrentAdvancesAllCount) {
  gatewayClock c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(c.advance(1ms));
        ASSERT_GE(c.now(), std::chrono::steady_clock::now());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.offset(), 4s);
}

// An instant maps to the wall-clock time at which the clock reads it: a deadline an
// advance brought closer shows closer.
TEST(GatewayClock, WallTimeOfAnInstant) {
  gatewayClock c;
  const auto near = [](std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
    return a - b < 5s && b - a < 5s;
  };
  const auto deadline = c.now() + 2min;
  EXPECT_TRUE(near(c.wallTimeOf(deadline), std::chrono::system_clock::now() + 2min));
  ASSERT_TRUE(c.advance(1min));
  EXPECT_TRUE(near(c.wallTimeOf(deadline), std::chrono::system_clock::now() + 1min));
  EXPECT_TRUE(near(c.wallTimeOf(c.now()), std::chrono::system_clock::now()));
}

}  // namespace
