// The request ledger on its own, with a clock the test moves by hand.
#include "request_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using gateway::instant;
using gateway::requestLedger;
using gateway::tableLock;

// A ledger whose clock reads `now`; every step runs under `mu`, as in the gateway.
class LedgerTest : public ::testing::Test {
 protected:
  instant now = instant{} + 1000h;  // far from the clock's epoch, so now - 24h is ordinary
  int clockReads = 0;
  std::mutex mu;
  requestLedger ledger{[this] {
    ++clockReads;
    return now;
  }};

  // One config request reaching the rate-limit test: record, then the over-limit test,
  // under one holding of `mu`.
  bool request(const std::string& key) {
    const tableLock hold(mu);
    ledger.record(hold, key);
    return ledger.overLimit(hold, key);
  }
  std::size_t count(const std::string& key) {
    const tableLock hold(mu);
    return ledger.count(hold, key);
  }
  bool has(const std::string& key) {
    const tableLock hold(mu);
    return ledger.has(hold, key);
  }
};

TEST_F(LedgerTest, FirstRequestOfAKeyIsOverTheLimit) {
  EXPECT_FALSE(has("inst-1"));
  EXPECT_TRUE(request("inst-1"));
  EXPECT_TRUE(has("inst-1"));
  EXPECT_EQ(count("inst-1"), 1u);
  // Every later request within the window is over the limit too.
  now += 1s;
  EXPECT_TRUE(request("inst-1"));
}

// The window is measured back from the prune's own clock reading: an instant exactly
// 24 hours older is dropped, one a nanosecond younger stays.
TEST_F(LedgerTest, WindowEdge) {
  const instant t0 = now;
  {
    const tableLock hold(mu);
    ledger.record(hold, "old");
    now = t0 + 1ns;
    ledger.record(hold, "young");
    now = t0 + 24h;
    ledger.pruneRequests(hold, "old");
    ledger.pruneRequests(hold, "young");
  }
  EXPECT_EQ(count("old"), 0u);
  EXPECT_EQ(count("young"), 1u);
  // The over-limit test prunes first, so a key whose last request is a day old is
  // under the limit until it is recorded again.
  {
    const tableLock hold(mu);
    EXPECT_FALSE(ledger.overLimit(hold, "old"));
    EXPECT_TRUE(ledger.overLimit(hold, "young"));
  }
  now = t0 + 24h + 1ns;
  {
    const tableLock hold(mu);
    EXPECT_FALSE(ledger.overLimit(hold, "young"));
  }
}

// The prune reads the clock itself rather than reusing the record's instant.
TEST_F(LedgerTest, PruneTakesItsOwnClockReading) {
  std::vector<instant> readings = {now, now + 24h};
  requestLedger twoReadings([&] {
    const instant t = readings.front();
    readings.erase(readings.begin());
    return t;
  });
  const tableLock hold(mu);
  twoReadings.record(hold, "k");
  EXPECT_FALSE(twoReadings.overLimit(hold, "k"));
  EXPECT_TRUE(readings.empty());
}

TEST_F(LedgerTest, PruneThatKeepsNothingLeavesTheKeyEmpty) {
  request("k");
  now += 25h;
  {
    const tableLock hold(mu);
    ledger.pruneRequests(hold, "k");
  }
  EXPECT_TRUE(has("k"));
  EXPECT_EQ(count("k"), 0u);
}

TEST_F(LedgerTest, ClearOfANewKeyCreatesItEmpty) {
  {
    const tableLock hold(mu);
    ledger.clear(hold, "never-seen");
  }
  EXPECT_TRUE(has("never-seen"));
  EXPECT_EQ(count("never-seen"), 0u);
  EXPECT_TRUE(request("never-seen"));
  EXPECT_EQ(count("never-seen"), 1u);
}

TEST_F(LedgerTest, ClearEmptiesOnlyItsKey) {
  request("a");
  request("b");
  {
    const tableLock hold(mu);
    ledger.clear(hold, "a");
  }
  EXPECT_EQ(count("a"), 0u);
  EXPECT_EQ(count("b"), 1u);
  EXPECT_TRUE(request("a"));
  EXPECT_EQ(count("a"), 1u);
}

TEST_F(LedgerTest, KeysAreComparedByteForByte) {
  request("anonymous");
  EXPECT_FALSE(has("Anonymous"));
  EXPECT_FALSE(has("anonymous "));
  EXPECT_FALSE(has(std::string("anonymous\0", 10)));
  {
    const tableLock hold(mu);
    ledger.clear(hold, std::string("anonymous\0", 10));
  }
  EXPECT_EQ(count("anonymous"), 1u);
}

// The ledger keeps only what the over-limit answer needs: a key requested without
// pause stays as small as a key requested once, and its answers do not change.
TEST_F(LedgerTest, HammeredKeyStaysBounded) {
  for (int i = 0; i < 100000; ++i) {
    now += 1ms;
    ASSERT_TRUE(request("hammered")) << i;
  }
  EXPECT_EQ(count("hammered"), static_cast<std::size_t>(gateway::rateLimitExcessAfter) + 1);
  // Pruning reads the clock once per step, whatever the key's history.
  clockReads = 0;
  request("hammered");
  EXPECT_EQ(clockReads, 2);
}

// Against a ledger that keeps every instant, as the window's definition reads: random
// keys, records, tests, clears and clock steps (some beyond the window) must give the
// same over-limit answers, at the program's threshold and at others up to the bound.
class LedgerThresholdTest : public LedgerTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(LedgerThresholdTest, AnswersMatchALedgerThatKeepsEverything) {
  const std::uint32_t threshold = GetParam();
  requestLedger l([this] { return now; }, {}, threshold);
  std::map<std::string, std::vector<instant>> full;
  auto fullOverLimit = [&](const std::string& key) {
    std::vector<instant>& list = full[key];
    std::erase_if(list, [&](instant t) { return t <= now - 24h; });
    return list.size() > threshold;
  };
  std::mt19937 rng(12345 + threshold);
  const std::string keys[] = {"a", "b", "c", "anonymous"};
  // Mostly steps short enough for a key's requests to pile up past the threshold
  // between its clears; now and then one to or across the window's edge.
  const std::chrono::nanoseconds shortSteps[] = {0ns, 1ns, 1s, 1min, 1h};
  const std::chrono::nanoseconds longSteps[] = {23h, 24h, 24h - 1ns, 25h};
  const std::size_t shortKinds = threshold > 10 ? 4 : 5;
  const unsigned longEvery = threshold > 10 ? 5000 : 50;
  const int recordsPerClear = 2 * static_cast<int>(threshold) + 4;
  std::size_t answers[2] = {0, 0};  // under, over
  for (int i = 0; i < 20000; ++i) {
    const std::string& key = keys[rng() % std::size(keys)];
    now += rng() % longEvery == 0 ? longSteps[rng() % std::size(longSteps)] : shortSteps[rng() % shortKinds];
    const tableLock hold(mu);
    const auto pick = static_cast<int>(rng() % static_cast<unsigned>(recordsPerClear + 2));
    if (pick < recordsPerClear) {
      l.record(hold, key);
      full[key].push_back(now);
      const bool over = l.overLimit(hold, key);
      ASSERT_EQ(over, fullOverLimit(key)) << "step " << i;
      ++answers[over];
    } else if (pick == recordsPerClear) {
      ASSERT_EQ(l.overLimit(hold, key), fullOverLimit(key)) << "step " << i;
    } else {
      l.clear(hold, key);
      full[key].clear();
    }
    // What the inspector reads agrees with the full list too.
    const auto counted = l.find(hold, key);
    ASSERT_TRUE(counted);
    std::vector<instant> inWindow = full[key];
    std::erase_if(inWindow, [&](instant t) { return t <= now - 24h; });
    const std::size_t held = std::min<std::size_t>(inWindow.size(), threshold + 1);
    ASSERT_EQ(counted->inWindow, held) << "step " << i;
    if (held == 0) {
      ASSERT_FALSE(counted->leaves);
    } else {
      // The oldest held: the one whose leaving brings the count down to the threshold.
      ASSERT_EQ(counted->leaves, inWindow[inWindow.size() - held] + 24h) << "step " << i;
      ASSERT_EQ(counted->newest, inWindow.back());
    }
  }
  if (threshold > 0) {
    EXPECT_GT(answers[0], 100u) << "under the limit too seldom to test";
  }
  EXPECT_GT(answers[1], 100u) << "over the limit too seldom to test";
}

INSTANTIATE_TEST_SUITE_P(Thresholds, LedgerThresholdTest,
                         ::testing::Values(0u, 1u, 5u, gateway::maxFreeRequests));

// With a threshold of N the first N requests of a key in the window are under the
// limit and the next is over; once the window has moved past them, the key is under
// the limit again. A correct answer's clear gives it its N again.
TEST_F(LedgerTest, FreeRequestsThenTheLimit) {
  requestLedger three([this] { return now; }, {}, 3);
  EXPECT_EQ(three.freeRequests(), 3u);
  const auto ask = [&](const std::string& key) {
    const tableLock hold(mu);
    three.record(hold, key);
    return three.overLimit(hold, key);
  };
  const instant start = now;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(ask("k")) << "request " << i;
    now += 1min;
  }
  EXPECT_TRUE(ask("k")) << "request 4";
  EXPECT_FALSE(ask("other")) << "each key counts its own";
  {
    const tableLock hold(mu);
    const auto k = three.find(hold, "k");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->inWindow, 4u);
    EXPECT_EQ(k->recorded, 4u);
    EXPECT_EQ(k->leaves, start + 24h) << "the first request leaves first";
  }
  // A day after the second request the first two have left: two remain, under again.
  now = start + 1min + 24h;
  EXPECT_FALSE(ask("k"));
  EXPECT_TRUE(ask("k"));
  {
    const tableLock hold(mu);
    EXPECT_TRUE(three.clearIfHeld(hold, "k"));
    EXPECT_FALSE(three.clearIfHeld(hold, "never-seen"));
    EXPECT_FALSE(three.has(hold, "never-seen")) << "no entry made";
    const auto k = three.find(hold, "k");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->inWindow, 0u);
    EXPECT_FALSE(k->leaves);
    EXPECT_FALSE(three.find(hold, "never-seen"));
  }
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(ask("k")) << "after the clear, request " << i;
  EXPECT_TRUE(ask("k"));

  requestLedger capped([this] { return now; }, {}, 1'000'000);
  EXPECT_EQ(capped.freeRequests(), gateway::maxFreeRequests);
}

// A ledger with a budget of a few keys, and one with the budget of the program.
class LedgerBudgetTest : public ::testing::Test {
 protected:
  instant now = instant{} + 1000h;
  std::mutex mu;

  requestLedger make(gateway::ledgerBudget budget) {
    return requestLedger([this] { return now; }, budget);
  }
  static bool request(std::mutex& m, requestLedger& l, const std::string& key) {
    const tableLock hold(m);
    l.record(hold, key);
    return l.overLimit(hold, key);
  }
  static bool has(std::mutex& m, requestLedger& l, const std::string& key) {
    const tableLock hold(m);
    return l.has(hold, key);
  }
};

// The least recently used key goes first, by count of keys and by bytes.
TEST_F(LedgerBudgetTest, LeastRecentlyUsedKeyGoesFirst) {
  requestLedger byCount = make({.keys = 3, .bytes = 1u << 30});
  for (const char* k : {"a", "b", "c"}) request(mu, byCount, k);
  request(mu, byCount, "a");  // b is now the least recently used
  {
    const tableLock hold(mu);
    byCount.clear(hold, "c");  // a clear is a use too
  }
  request(mu, byCount, "d");
  EXPECT_FALSE(has(mu, byCount, "b"));
  for (const char* k : {"a", "c", "d"}) EXPECT_TRUE(has(mu, byCount, k)) << k;
  request(mu, byCount, "e");
  EXPECT_FALSE(has(mu, byCount, "a"));
  {
    const tableLock hold(mu);
    EXPECT_EQ(byCount.size(hold), 3u);
  }

  // Long keys count by their bytes: room for two 100-byte keys, or for many short ones.
  const std::string long1(100, '1'), long2(100, '2'), long3(100, '3');
  const std::size_t twoLong = 2 * requestLedger::entryBytes(100);
  requestLedger byBytes = make({.keys = 1000, .bytes = twoLong});
  request(mu, byBytes, long1);
  request(mu, byBytes, long2);
  EXPECT_TRUE(has(mu, byBytes, long1));
  request(mu, byBytes, long3);
  EXPECT_FALSE(has(mu, byBytes, long1));
  EXPECT_TRUE(has(mu, byBytes, long2));
  for (int i = 0; i < 2; ++i) request(mu, byBytes, std::to_string(i));
  EXPECT_FALSE(has(mu, byBytes, long2));
  EXPECT_TRUE(has(mu, byBytes, long3));
  EXPECT_TRUE(has(mu, byBytes, "0"));

  // A key larger than the whole budget still gets its entry, alone.
  request(mu, byBytes, std::string(1000, 'x'));
  EXPECT_TRUE(has(mu, byBytes, std::string(1000, 'x')));
  const tableLock hold(mu);
  EXPECT_EQ(byBytes.size(hold), 1u);
}

// The config endpoint's ledger steps (a record with its over-limit test, and a clear)
// give the same answers from a ledger that keeps two keys as from one that keeps all:
// a key that went comes back as a key that was never seen, which with the threshold
// at 0 is over the limit on its first request as a kept key is on its next.
TEST_F(LedgerBudgetTest, EvictedKeysAnswerAsKeptOnes) {
  static_assert(gateway::rateLimitExcessAfter == 0);
  requestLedger small = make({.keys = 2, .bytes = 1u << 30});
  requestLedger whole = make({});
  std::mutex other;
  std::mt19937 rng(777);
  const std::chrono::nanoseconds steps[] = {0ns, 1s, 1h, 24h, 25h};
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "k" + std::to_string(rng() % 6);
    now += steps[rng() % std::size(steps)];
    if (rng() % 4 == 0) {
      const tableLock hold(mu);
      const tableLock holdOther(other);
      small.clear(hold, key);
      whole.clear(holdOther, key);
    } else {
      ASSERT_EQ(request(mu, small, key), request(other, whole, key)) << "step " << i;
    }
  }
  const tableLock hold(mu);
  EXPECT_EQ(small.size(hold), 2u);
}

// With the largest threshold a hammered key still holds threshold + 1 instants, and
// the budget counts them: room for three such keys is room for three.
TEST_F(LedgerBudgetTest, KeysOfALargeThresholdCountWhatTheyHold) {
  constexpr std::size_t kept = gateway::maxFreeRequests + 1;
  EXPECT_GT(requestLedger::entryBytes(36, kept), kept * sizeof(instant));
  EXPECT_EQ(requestLedger::entryBytes(36, 1), requestLedger::entryBytes(36));
  requestLedger ledger([this] { return now; }, {.keys = 1000, .bytes = 3 * requestLedger::entryBytes(36, kept)},
                       gateway::maxFreeRequests);
  const std::string key(36, 'h');
  for (std::size_t i = 0; i < 3 * kept; ++i) {
    now += 1ms;
    ASSERT_EQ(request(mu, ledger, key), i >= kept - 1) << i;
  }
  {
    const tableLock hold(mu);
    EXPECT_EQ(ledger.count(hold, key), kept);
  }
  for (const char c : {'a', 'b'}) request(mu, ledger, std::string(36, c));
  EXPECT_TRUE(has(mu, ledger, key));
  request(mu, ledger, std::string(36, 'c'));
  EXPECT_FALSE(has(mu, ledger, key)) << "the fourth key takes the room of the least recently used";
  const tableLock hold(mu);
  EXPECT_EQ(ledger.size(hold), 3u);
  EXPECT_EQ(ledger.clearAll(hold), 3u);
}

// Each eviction is counted once, until the caller takes the count to tell of it.
TEST_F(LedgerBudgetTest, EvictionsAreCountedUntilTaken) {
  requestLedger ledger = make({.keys = 1, .bytes = 1u << 30});
  const auto taken = [&] {
    const tableLock hold(mu);
    return ledger.takeEvictions(hold);
  };
  request(mu, ledger, "a");
  EXPECT_EQ(taken(), 0u);
  request(mu, ledger, "b");
  EXPECT_EQ(taken(), 1u);
  request(mu, ledger, "c");
  request(mu, ledger, "d");
  EXPECT_EQ(taken(), 2u);
  EXPECT_EQ(taken(), 0u);
  request(mu, ledger, "d");
  EXPECT_EQ(taken(), 0u) << "a key already held evicts nothing";
}

}  // namespace
