// The gateway's clock and the program's random numbers: what a test moves and seeds.
#include "gateway_clock.hpp"
#include "randomness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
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

// Seeded, the numbers are one sequence fixed by the seed, however they are drawn;
// another seed gives another, and the system's source a different one on every run.
TEST(Randomness, ASeedFixesTheSequence) {
  const auto draw = [](gateway::randomness& r) {
    std::vector<std::uint64_t> words;
    for (int i = 0; i < 8; ++i) words.push_back(r.next());
    std::array<unsigned char, 24> bytes{};
    r.fill(bytes);
    words.push_back(r.below(1000));
    for (int i = 0; i < 3; ++i) {
      std::uint64_t w = 0;
      for (int j = 0; j < 8; ++j) w |= static_cast<std::uint64_t>(bytes[8 * i + j]) << (8 * j);
      words.push_back(w);
    }
    return words;
  };
  gateway::randomness a(std::uint64_t{7}), b(std::uint64_t{7}), other(std::uint64_t{8});
  const auto first = draw(a);
  EXPECT_EQ(draw(b), first);
  EXPECT_NE(draw(other), first);
  EXPECT_EQ(a.seed(), std::uint64_t{7});
  // SplitMix64 from seed 0: its published first output.
  gateway::randomness zero(std::uint64_t{0});
  EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFu);

  gateway::randomness system1, system2;
  EXPECT_FALSE(system1.seed());
  EXPECT_NE(draw(system1), draw(system2));
}

// below(n) stays below n and reaches every value; from several threads at once a
// seeded source hands out each word once. Run under TSan.
TEST(Randomness, BelowAndConcurrentDraws) {
  gateway::randomness r(std::uint64_t{42});
  std::array<int, 7> seen{};
  for (int i = 0; i < 7000; ++i) {
    const auto v = r.below(7);
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  for (const int n : seen) EXPECT_GT(n, 800);
  EXPECT_EQ(r.below(0), 0u);
  EXPECT_EQ(r.below(1), 0u);

  gateway::randomness shared(std::uint64_t{1}), alone(std::uint64_t{1});
  std::vector<std::vector<std::uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& mine : drawn) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) mine.push_back(shared.next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all, expected;
  for (const auto& mine : drawn) all.insert(mine.begin(), mine.end());
  for (int i = 0; i < 4000; ++i) expected.insert(alone.next());
  EXPECT_EQ(all, expected);
}

}  // namespace
