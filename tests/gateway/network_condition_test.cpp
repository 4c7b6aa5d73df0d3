// The network condition on its own: what PUT /api/network takes and refuses, how the
// condition goes under a fault rule's intervention, and what it draws.
#include "journal.hpp"
#include "network_condition.hpp"
#include "journal_views.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>

namespace {

using namespace std::chrono_literals;
using gateway::appliedNetwork;
using gateway::networkCondition;
using gateway::networkPort;
using gateway::randomness;
using httpserver::intervention;

std::shared_ptr<const networkCondition> custom(gateway::networkFigures f) {
  return std::make_shared<const networkCondition>(networkCondition{{}, f});
}

TEST(NetworkCondition, APresetOrACustomConditionIsRead) {
  std::string why;
  const auto edge = gateway::readNetworkCondition(R"({"preset":"edge"})", why);
  ASSERT_TRUE(edge) << why;
  EXPECT_EQ(edge->preset, "edge");
  EXPECT_EQ(edge->figures.down, 30'000u);
  EXPECT_EQ(edge->figures.latency, 840ms);

  const auto mine = gateway::readNetworkCondition(
      R"({"down":1,"up":2000,"latency_ms":60000,"jitter_ms":0,"reset_share":1})", why);
  ASSERT_TRUE(mine) << why;
  EXPECT_EQ(mine->preset, "");
  EXPECT_EQ(mine->figures.down, 1u);
  EXPECT_EQ(mine->figures.up, 2000u);
  EXPECT_EQ(mine->figures.latency, 60'000ms);
  EXPECT_EQ(mine->figures.resetShare, 1.0);

  // What GET gives of a condition goes back as it came: its nulls count as left out.
  std::string text;
  json::writer out(text);
  gateway::writeNetworkCondition(out, *mine);
  const auto again = gateway::readNetworkCondition(text, why);
  ASSERT_TRUE(again) << why << ": " << text;
  EXPECT_EQ(again->figures.up, 2000u);
  const auto latencyOnly = gateway::readNetworkCondition(R"({"preset":null,"down":null,"latency_ms":5})", why);
  ASSERT_TRUE(latencyOnly) << why;
  EXPECT_EQ(latencyOnly->figures.down, 0u);
}

TEST(NetworkCondition, AnythingElseIsRefusedNamingTheMember) {
  struct row {
    const char* body;
    const char* named;
  };
  const row rows[] = {
      {"", "JSON object"},
      {"[]", "JSON object"},
      {"{}", "at least one of"},
      {R"({"preset":null})", "at least one of"},
      {R"({"preset":"5g"})", "preset must be one of slow-3g, "},
      {R"({"preset":"EDGE"})", "preset must be one of"},
      {R"({"preset":3})", "preset must be one of"},
      {R"({"preset":"edge","latency_ms":10})", "'latency_ms'"},
      {R"({"speed":10})", "unknown member 'speed'"},
      {R"({"down":0})", "down must be a whole number"},
      {R"({"down":1.5})", "down must be a whole number"},
      {R"({"down":"100"})", "down must be a whole number"},
      {R"({"up":-1})", "up must be a whole number"},
      {R"({"up":1099511627777})", "up must be a whole number of bytes per second from 1 to 1099511627776"},
      {R"({"latency_ms":60001})", "latency_ms must be a whole number from 0 to 60000"},
      {R"({"latency_ms":-1})", "latency_ms"},
      {R"({"jitter_ms":0.5})", "jitter_ms must be a whole number from 0 to 60000"},
      {R"({"reset_share":1.01})", "reset_share must be a number from 0 to 1"},
      {R"({"reset_share":-0.1})", "reset_share"},
      {R"({"reset_share":true})", "reset_share"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    std::string why;
    EXPECT_FALSE(gateway::readNetworkCondition(r.body, why));
    EXPECT_NE(why.find(r.named), std::string::npos) << why;
  }
}

TEST(NetworkCondition, EveryPresetIsFoundByItsNameAndHasItsSource) {
  std::set<std::string_view> names;
  for (const gateway::networkPreset& p : gateway::networkPresets()) {
    EXPECT_EQ(gateway::findNetworkPreset(p.name), &p);
    EXPECT_TRUE(names.insert(p.name).second) << p.name;
    EXPECT_FALSE(p.source.empty()) << p.name;
    EXPECT_GT(p.figures.down, 0u) << p.name;
    EXPECT_GT(p.figures.up, 0u) << p.name;
    EXPECT_LE(p.figures.latency, gateway::maxNetworkLatency) << p.name;
  }
  for (const char* name : {"3g", "edge", "lte", "very-bad-network"}) EXPECT_TRUE(names.contains(name)) << name;
  EXPECT_EQ(gateway::findNetworkPreset(""), nullptr);
}

// A rule's own delay adds to the latency, the slower rate wins each way, a rule's own
// action goes before the condition's reset; with no condition nothing changes.
TEST(NetworkCondition, TheConditionGoesUnderTheRulesIntervention) {
  randomness seeded(std::uint64_t{1});
  struct row {
    const char* what;
    intervention rule;
    gateway::networkFigures figures;
    intervention expected;
    bool reset;
  };
  const auto act = [](intervention::action what, std::chrono::milliseconds delay, std::uint64_t down,
                      std::uint64_t up, int status = 0) {
    intervention a;
    a.what = what;
    a.delay = delay;
    a.replyRate = down;
    a.bodyRate = up;
    a.status = status;
    return a;
  };
  using enum intervention::action;
  const row rows[] = {
      {"no rule", act(none, 0ms, 0, 0), {1000, 2000, 300ms}, act(none, 300ms, 1000, 2000), false},
      {"a rule's delay adds", act(delay, 200ms, 0, 0), {1000, 0, 300ms}, act(delay, 500ms, 1000, 0), false},
      {"the rule's slower rate wins", act(none, 0ms, 500, 9000), {1000, 2000, 0ms}, act(none, 0ms, 500, 2000), false},
      {"a rule's status stands", act(status, 0ms, 0, 0, 503), {0, 0, 10ms, 0ms, 1}, act(status, 10ms, 0, 0, 503),
       false},
      {"a reset for all", act(delay, 5ms, 0, 0), {0, 0, 10ms, 0ms, 1}, act(reset, 15ms, 0, 0), true},
      {"a rule's hang stands", act(hang, 0ms, 0, 0), {0, 0, 0ms, 0ms, 1}, act(hang, 0ms, 0, 0), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    networkPort port(seeded, custom(r.figures));
    intervention got = r.rule;
    const appliedNetwork applied = port.apply(got);
    EXPECT_EQ(applied.condition, port.current());
    EXPECT_EQ(got.what, r.expected.what);
    EXPECT_EQ(got.delay, r.expected.delay);
    EXPECT_EQ(got.replyRate, r.expected.replyRate);
    EXPECT_EQ(got.bodyRate, r.expected.bodyRate);
    EXPECT_EQ(got.status, r.expected.status);
    EXPECT_EQ(applied.reset, r.reset);
    EXPECT_EQ(applied.latency, r.figures.latency);
  }

  // A rule that chose again once the body came gets the same draw composed again.
  networkPort lossy(seeded, custom({0, 0, 40ms, 30ms, 1}));
  intervention head;
  appliedNetwork drawn = lossy.apply(head);
  EXPECT_TRUE(drawn.reset);
  intervention afterBody = act(status, 10ms, 0, 0, 503);
  gateway::composeNetwork(drawn, afterBody);
  EXPECT_EQ(afterBody.delay, 10ms + drawn.latency);
  EXPECT_EQ(afterBody.what, status);
  EXPECT_FALSE(drawn.reset);

  networkPort unset(seeded);
  intervention rule = act(delay, 200ms, 700, 0);
  EXPECT_FALSE(unset.apply(rule).condition);
  EXPECT_EQ(rule.delay, 200ms);
  EXPECT_EQ(rule.replyRate, 700u);
}

// The latency is drawn evenly within its jitter, never below 0; a share of the exchanges
// is reset, the same ones for the same seed.
TEST(NetworkCondition, JitterAndResetsAreDrawn) {
  const auto draws = [](std::uint64_t seed, gateway::networkFigures f, int n) {
    randomness seeded(seed);
    networkPort port(seeded, custom(f));
    std::vector<appliedNetwork> out;
    for (int i = 0; i < n; ++i) {
      intervention act;
      out.push_back(port.apply(act));
    }
    return out;
  };
  const auto jittery = draws(7, {0, 0, 100ms, 30ms}, 2000);
  std::set<std::int64_t> seen;
  for (const appliedNetwork& a : jittery) {
    ASSERT_GE(a.latency, 70ms);
    ASSERT_LE(a.latency, 130ms);
    seen.insert(a.latency.count());
  }
  EXPECT_EQ(seen.size(), 61u);  // every whole ms from 70 to 130
  for (const appliedNetwork& a : draws(7, {0, 0, 10ms, 50ms}, 500)) ASSERT_GE(a.latency, 0ms);

  const auto lossy = draws(11, {0, 0, 0ms, 0ms, 0.25}, 4000);
  const auto resets = std::count_if(lossy.begin(), lossy.end(), [](const appliedNetwork& a) { return a.reset; });
  EXPECT_GT(resets, 800);
  EXPECT_LT(resets, 1200);
  const auto again = draws(11, {0, 0, 0ms, 0ms, 0.25}, 4000);
  for (std::size_t i = 0; i < lossy.size(); ++i) ASSERT_EQ(lossy[i].reset, again[i].reset) << i;
  for (const appliedNetwork& a : draws(3, {0, 0, 0ms, 0ms, 0}, 1000)) ASSERT_FALSE(a.reset);
}

// Without the inspector (--network alone), a request the server refused by itself, shown
// with no path, draws nothing: the next served exchange gets the draw it would have had.
TEST(NetworkCondition, ARefusedRequestDrawsNothingWithoutTheInspector) {
  const auto firstResets = [](bool refusedFirst) {
    randomness seeded(5);
    networkPort port(seeded, custom({0, 0, 0ms, 0ms, 0.5}));
    gateway::networkOnly observer(port);
    httpserver::exchangeView refused;
    refused.method = "GET";
    intervention ignored;
    if (refusedFirst) {
      EXPECT_EQ(observer.opened(refused, ignored), 0u);
    }
    std::vector<bool> out;
    for (int i = 0; i < 64; ++i) {
      httpserver::exchangeView served;
      served.method = "POST";
      served.path = "/v1/services";
      intervention act;
      observer.opened(served, act);
      out.push_back(act.what == intervention::action::reset);
    }
    return out;
  };
  EXPECT_EQ(firstResets(true), firstResets(false));
}

TEST(NetworkCondition, SetGivesTheOneReplaced) {
  randomness system;
  const auto start = custom({0, 0, 5ms});
  networkPort port(system, start);
  EXPECT_EQ(port.current(), start);
  EXPECT_EQ(port.initial(), start);
  const auto other = custom({100, 0, 0ms});
  EXPECT_EQ(port.set(other), start);
  EXPECT_EQ(port.set(nullptr), other);
  EXPECT_EQ(port.current(), nullptr);
  intervention act;
  EXPECT_FALSE(port.apply(act).condition);
  EXPECT_EQ(port.initial(), start);
}

// The I/O threads apply the condition while the inspector changes it: each exchange gets
// one whole condition, the one in force or the one before, never a mix.
TEST(NetworkCondition, ChangesWhileExchangesApplyIt) {
  randomness seeded(std::uint64_t{5});
  networkPort port(seeded);
  const auto slow = custom({1000, 1000, 50ms, 10ms, 0.5});
  const auto fast = custom({0, 0, 1ms});
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  std::atomic<int> mixed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        intervention act;
        const appliedNetwork a = port.apply(act);
        const bool fits = !a.condition || (a.condition == slow && act.replyRate == 1000 && act.delay >= 40ms) ||
                          (a.condition == fast && act.replyRate == 0 && act.delay == 1ms);
        if (!fits) ++mixed;
      }
    });
  }
  for (int i = 0; i < 20'000; ++i) port.set(i % 3 == 0 ? nullptr : i % 3 == 1 ? slow : fast);
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

// The journal keeps the condition an exchange went through beside its fault rule, with
// what was drawn for it; the condition itself is shared, and counted by each exchange.
TEST(NetworkCondition, TheJournalKeepsWhatAnExchangeWentThrough) {
  gateway::journal j;
  const auto slow = std::make_shared<const networkCondition>(
      networkCondition{"emulator-edge", gateway::findNetworkPreset("emulator-edge")->figures});
  gateway::journalEntry plain, through;
  j.open(journal_views::withBody("{}"), {}, &plain);
  j.open(journal_views::withBody("{}"), {}, &through, appliedNetwork{slow, 311ms, true, true});
  const std::string text = gateway::exchangeJSON(through);
  EXPECT_TRUE(text.ends_with(R"("fault":null,"network":{"preset":"emulator-edge","down":59200,"up":59200,)"
                             R"("latency_ms":240,"jitter_ms":160,"reset_share":0,"delay_ms":311,"reset":true}})"))
      << text;
  EXPECT_TRUE(gateway::exchangeJSON(plain).ends_with(R"("network":null})"));
  EXPECT_GT(gateway::keptBytes(through), gateway::keptBytes(plain));
}

}  // namespace
