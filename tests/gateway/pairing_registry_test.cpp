// The pairing session table on a clock the tests move by hand, and the completion
// signal that a registration waits on.
#include "pairing_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using gateway::instant;
using gateway::pairingResult;
using gateway::pairingSession;
using gateway::sessionRegistry;
using gateway::tableLock;
using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<pairingSession> build(std::string qrUUID, instant expiresAt) {
    auto s = std::make_shared<pairingSession>();
    s->QRUUID = std::move(qrUUID);
    s->ExpiresAt = expiresAt;
    return s;
  }
  // What a registration does under `mu`: sweep at a fresh reading, then file.
  void registerSession(const std::shared_ptr<pairingSession>& s) {
    const tableLock hold(mu_);
    registry_.cleanupExpiredSessions(hold, registry_.now());
    registry_.file(hold, s);
  }
  void sweep() {
    const tableLock hold(mu_);
    registry_.cleanupExpiredSessions(hold, registry_.now());
  }
  std::shared_ptr<pairingSession> findLive(std::string_view id) {
    const tableLock hold(mu_);
    return registry_.findLive(hold, id);
  }
  std::shared_ptr<pairingSession> filed(std::string_view id) {
    const tableLock hold(mu_);
    return registry_.filed(hold, id);
  }
  void removeIfSame(const std::shared_ptr<pairingSession>& s) {
    const tableLock hold(mu_);
    registry_.removeIfSame(hold, s);
  }
  std::size_t size() {
    const tableLock hold(mu_);
    return registry_.size(hold);
  }

  const instant t0 = instant{} + 1000h;
  instant now_ = t0;
  std::mutex mu_;
  sessionRegistry registry_{[this] { return now_; }};
};

TEST_F(RegistryTest, SweepOfAnEmptyTableDoesNothing) {
  sweep();
  EXPECT_EQ(size(), 0u);
  EXPECT_EQ(findLive("q"), nullptr);
  now_ += 1h;
  sweep();
  EXPECT_EQ(size(), 0u);
}

TEST_F(RegistryTest, LiveAtExactlyExpiresAtAndExpiredOneNanosecondLater) {
  const auto s = build("q", t0 + 120s);
  registerSession(s);

  now_ = s->ExpiresAt;
  sweep();
  EXPECT_EQ(findLive("q"), s);

  // Past ExpiresAt: no longer found, but a failed live test leaves the entry filed.
  now_ = s->ExpiresAt + 1ns;
  EXPECT_EQ(findLive("q"), nullptr);
  EXPECT_EQ(filed("q"), s);

  // The sweep takes it out only when `now` is strictly later.
  {
    const tableLock hold(mu_);
    registry_.cleanupExpiredSessions(hold, s->ExpiresAt);
  }
  EXPECT_EQ(filed("q"), s);
  sweep();
  EXPECT_EQ(filed("q"), nullptr);
}

// The live test takes its own reading after the look-up, not the sweep's.
TEST_F(RegistryTest, SessionExpiringBetweenSweepAndLiveTestIsNotFoundAndStaysFiled) {
  const auto s = build("q", t0 + 10ns);
  registerSession(s);
  const tableLock hold(mu_);
  registry_.cleanupExpiredSessions(hold, t0 + 10ns);
  now_ = t0 + 11ns;
  EXPECT_EQ(registry_.findLive(hold, "q"), nullptr);
  EXPECT_EQ(registry_.filed(hold, "q"), s);
}

TEST_F(RegistryTest, ReplacementLeavesTheNewerSessionFiledWhateverTheOlderDoes) {
  const auto first = build("q", t0 + 120s);
  registerSession(first);
  now_ += 1s;
  const auto second = build("q", t0 + 121s);
  registerSession(second);
  EXPECT_EQ(size(), 1u);
  EXPECT_EQ(findLive("q"), second);

  // The first registration's removal after its timeout: another session is filed there.
  removeIfSame(first);
  EXPECT_EQ(filed("q"), second);
  EXPECT_FALSE(first->Done.fired());

  // An equal session is not the same session.
  const auto lookalike = build("q", second->ExpiresAt);
  removeIfSame(lookalike);
  EXPECT_EQ(filed("q"), second);

  removeIfSame(second);
  EXPECT_EQ(filed("q"), nullptr);
}

TEST_F(RegistryTest, CompletedThenReplacedKeepsItsResultForItsWaiter) {
  const auto first = build("q", t0 + 120s);
  registerSession(first);
  {
    const tableLock hold(mu_);
    const auto found = registry_.findLive(hold, "q");
    ASSERT_EQ(found, first);
    found->Result = std::make_shared<const pairingResult>(pairingResult{"cfg", json::object{}, json::textList{}});
    found->Completed = true;
    found->Done.fire();
  }
  const auto second = build("q", t0 + 125s);
  registerSession(second);

  // The first waiter, already woken, still reaches its own result.
  EXPECT_TRUE(first->Done.fired());
  ASSERT_NE(first->Result, nullptr);
  EXPECT_EQ(first->Result->Config, "cfg");
  removeIfSame(first);

  const auto found = findLive("q");
  ASSERT_EQ(found, second);
  EXPECT_FALSE(found->Completed);
  EXPECT_EQ(found->Result, nullptr);
}

TEST_F(RegistryTest, SweptWhileWaitingTheRemovalFindsNothing) {
  const auto waiting = build("q", t0 + 120s);
  registerSession(waiting);
  now_ = t0 + 120s + 1ns;
  sweep();  // another request's sweep
  EXPECT_EQ(size(), 0u);
  // The sweep touches only the table: the waiter's session is intact and unfired.
  EXPECT_FALSE(waiting->Done.fired());
  EXPECT_FALSE(waiting->Completed);

  // A later registration under the id survives the swept session's removal.
  const auto next = build("q", now_ + 120s);
  registerSession(next);
  removeIfSame(waiting);
  EXPECT_EQ(filed("q"), next);
}

// Replacements whose sessions expire before and after the ones they replace, and a
// removal, ahead of sweeps.
TEST_F(RegistryTest, SweepRemovesExactlyTheExpiredAfterReplacements) {
  const auto a1 = build("a", t0 + 50ns);
  const auto a2 = build("a", t0 + 10ns);  // replaces a1 with an earlier end
  const auto b1 = build("b", t0 + 10ns);
  const auto b2 = build("b", t0 + 50ns);  // replaces b1 with a later end
  const auto c = build("c", t0 + 30ns);
  const auto d = build("d", t0 + 30ns);
  for (const auto& s : {a1, a2, b1, b2, c, d}) registerSession(s);
  removeIfSame(d);
  ASSERT_EQ(size(), 3u);

  now_ = t0 + 11ns;  // past a2 and b1: a2 goes, b2 stays although b1's entry is due
  sweep();
  EXPECT_EQ(filed("a"), nullptr);
  EXPECT_EQ(filed("b"), b2);
  EXPECT_EQ(filed("c"), c);

  // a is filed again before a1's end comes; a1 must leave nothing behind that takes it.
  const auto a3 = build("a", t0 + 90ns);
  registerSession(a3);
  now_ = t0 + 51ns;
  sweep();
  EXPECT_EQ(filed("a"), a3);
  EXPECT_EQ(filed("b"), nullptr);
  EXPECT_EQ(filed("c"), nullptr);
  EXPECT_EQ(size(), 1u);
}

// Many random filings, replacements, removals and sweeps against the plain rule:
// after each sweep the table holds exactly the sessions not expired at `now`. A few
// ids make replacements frequent; many make the expiry order deep.
class RegistryHistoryTest : public RegistryTest, public ::testing::WithParamInterface<int> {};

TEST_P(RegistryHistoryTest, AgreesWithALinearSweep) {
  std::mt19937 random(20240611u + static_cast<unsigned>(GetParam()));
  std::vector<std::string> ids;
  for (int i = 0; i < GetParam(); ++i) ids.push_back("qr-" + std::to_string(i));
  const int checkEvery = GetParam() < 20 ? 1 : 97;
  std::map<std::string, std::shared_ptr<pairingSession>> model;
  std::vector<std::shared_ptr<pairingSession>> built;
  auto sweepModel = [&] { std::erase_if(model, [&](const auto& e) { return e.second->ExpiresAt < now_; }); };
  for (int step = 0; step < 20000; ++step) {
    now_ += std::chrono::nanoseconds(random() % 4);
    const std::string& id = ids[random() % ids.size()];
    switch (random() % 4) {
      case 0:
      case 1: {
        // ExpiresAt is read before `mu`, so it may lie before the sweep's reading.
        const auto s = build(id, now_ + std::chrono::nanoseconds(random() % 400) - 3ns);
        registerSession(s);
        sweepModel();
        model[id] = s;
        built.push_back(s);
        break;
      }
      case 2:
        sweep();
        sweepModel();
        break;
      case 3:
        if (!built.empty()) {
          const auto& s = built[random() % built.size()];
          removeIfSame(s);
          if (auto it = model.find(s->QRUUID); it != model.end() && it->second == s) model.erase(it);
        }
        break;
    }
    ASSERT_EQ(size(), model.size()) << "step " << step;
    if (step % checkEvery != 0) continue;
    for (const auto& i : ids) {
      const auto it = model.find(i);
      const auto expected = it == model.end() ? nullptr : it->second;
      ASSERT_EQ(filed(i), expected) << "step " << step << " id " << i;
      const bool live = expected && expected->ExpiresAt >= now_;
      ASSERT_EQ(findLive(i), live ? expected : nullptr) << "step " << step << " id " << i;
    }
    if (built.size() > 512) built.erase(built.begin(), built.begin() + 256);
  }
}

INSTANTIATE_TEST_SUITE_P(IdPools, RegistryHistoryTest, ::testing::Values(6, 300));

// --- the completion signal -------------------------------------------------------

bool runWait(boost::asio::io_context& context, async::completionSignal& signal, std::chrono::nanoseconds limit,
             std::chrono::seconds bound = 30s) {
  auto done = boost::asio::co_spawn(context, signal.waitFor(limit), boost::asio::use_future);
  context.run_for(bound);
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "the wait did not end";
  return done.wait_for(0s) == std::future_status::ready && done.get();
}

TEST(CompletionSignalTest, FiredBeforeTheWaitEndsItAtOnce) {
  boost::asio::io_context context(1);
  async::completionSignal signal;
  signal.fire();
  signal.fire();  // stays fired
  EXPECT_TRUE(signal.fired());
  // A limit far beyond the bound: only the latch can end this wait in time.
  EXPECT_TRUE(runWait(context, signal, 1h));
}

TEST(CompletionSignalTest, FireFromAnotherThreadWakesTheWaiter) {
  for (int round = 0; round < 200; ++round) {
    boost::asio::io_context context(1);
    async::completionSignal signal;
    std::thread scanner([&] {
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round));
      signal.fire();
    });
    EXPECT_TRUE(runWait(context, signal, 1h)) << "round " << round;
    scanner.join();
  }
}

// Pokes the signal (fire or interrupt) on one thread just as a waiter registers on
// another, the two started together and the poke held back a little longer each round,
// so that it falls on every point of the registration; gives how many waits slept out
// their limit, and checks what each gave.
int missedPokes(int rounds, void (async::completionSignal::*poke)(), bool gives) {
  constexpr auto limit = 2s;
  int missed = 0;
  for (int round = 0; round < rounds && missed == 0; ++round) {
    boost::asio::io_context context(1);
    async::completionSignal signal;
    std::atomic<bool> go{false};
    std::thread poker([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      for (std::atomic<int> spun{0}; spun.fetch_add(1, std::memory_order_relaxed) < round % 500;) {
      }
      (signal.*poke)();
    });
    auto done = boost::asio::co_spawn(context, signal.waitFor(limit), boost::asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    context.run_for(limit * 2);
    poker.join();
    if (std::chrono::steady_clock::now() - start >= limit) ++missed;
    if (done.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": the wait never ended";
      break;
    }
    EXPECT_EQ(done.get(), gives);
  }
  return missed;
}

// Every wait ends at once, however a fire falls on the registration. A fire that
// skipped the signal's lock could go unseen by a waiter registering at that moment,
// which would then sleep out its limit.
TEST(CompletionSignalTest, AFireAsTheWaiterRegistersIsNeverMissed) {
  EXPECT_EQ(missedPokes(20'000, &async::completionSignal::fire, true), 0)
      << "a fire went unseen and its waiter slept out the limit";
}

// A waiting coroutine whose frame is destroyed without resuming (its I/O context goes
// with the wait pending) leaves nothing behind that a later fire() would touch.
TEST(CompletionSignalTest, FireAfterTheWaitingFrameWasDestroyed) {
  async::completionSignal signal;
  auto context = std::make_unique<boost::asio::io_context>(1);
  boost::asio::co_spawn(*context, signal.waitFor(1h), boost::asio::detached);
  ASSERT_GT(context->poll(), 0u);  // the wait has begun and is suspended on its timer
  context.reset();
  signal.fire();
  EXPECT_TRUE(signal.fired());

  // A fresh wait on the same signal ends at once.
  boost::asio::io_context again(1);
  EXPECT_TRUE(runWait(again, signal, 1h));
}

// The signal itself may go while a wait is pending: the wait keeps what it needs.
TEST(CompletionSignalTest, SignalDestroyedWhileAWaitIsPending) {
  boost::asio::io_context context(1);
  auto signal = std::make_unique<async::completionSignal>();
  auto done = boost::asio::co_spawn(context, signal->waitFor(1ms), boost::asio::use_future);
  ASSERT_GT(context.poll(), 0u);
  signal.reset();
  context.run_for(30s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST(CompletionSignalTest, LimitPassingWithoutFireGivesFalse) {
  boost::asio::io_context context(1);
  async::completionSignal signal;
  EXPECT_FALSE(runWait(context, signal, 1ms));
  EXPECT_FALSE(signal.fired());
}

// interrupt() ends the wait in progress, or the next one, with false, as a limit would;
// the wait after that one waits as usual, and a fired signal stays fired.
TEST(CompletionSignalTest, InterruptEndsOneWaitEarly) {
  boost::asio::io_context context(1);
  async::completionSignal signal;
  signal.interrupt();  // before any wait: taken by the next one
  EXPECT_FALSE(runWait(context, signal, 1h));
  context.restart();

  auto pending = boost::asio::co_spawn(context, signal.waitFor(1h), boost::asio::use_future);
  ASSERT_GT(context.poll(), 0u);  // suspended on its timer
  signal.interrupt();
  context.run_for(30s);
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(signal.fired());
  context.restart();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runWait(context, signal, 20ms)) << "no interrupt left over";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  context.restart();

  signal.fire();
  signal.interrupt();
  EXPECT_TRUE(signal.fired());
  EXPECT_TRUE(runWait(context, signal, 1h));
}

// An interrupt from another thread just as the waiter registers, held back a little
// longer each round: it is never lost, so no wait sleeps out its limit.
TEST(CompletionSignalTest, AnInterruptAsTheWaiterRegistersIsNeverMissed) {
  EXPECT_EQ(missedPokes(5'000, &async::completionSignal::interrupt, false), 0)
      << "an interrupt went unseen and its waiter slept out the limit";
}

}  // namespace
