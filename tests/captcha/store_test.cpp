#include "captcha/captcha_store.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using captcha::store;
using namespace std::chrono_literals;

// A store on an io_context that the test runs by hand, with a clock the test sets.
class CaptchaStoreTest : public ::testing::Test {
 protected:
  void setClock(store::clock::duration since) { now_ = since.count(); }

  // Runs whatever purges are queued; gives how many ran.
  std::size_t runPurges() {
    io.restart();
    return io.poll();
  }

  std::vector<std::string> createMany(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(s.create(6));
    }
    return ids;
  }

  // A fresh challenge whose digits satisfy `want`.
  std::string createWhere(const std::function<bool(const std::string&)>& want) {
    for (int i = 0; i < 1000; ++i) {
      const std::string id = s.create(6);
      if (want(s.digitsOf(id))) {
        return id;
      }
      s.verify(id, "0");  // consume the unsuitable one
    }
    ADD_FAILURE() << "no challenge with the wanted digits";
    return {};
  }

  bool live(const std::string& id) const { return !s.digitsOf(id).empty(); }

  std::atomic<store::clock::rep> now_{0};
  boost::asio::io_context io;
  // A budget small enough for one shard, so that these tests see the creation order
  // of the whole store (a larger store keeps one order per shard).
  store s{io.get_executor(), [this] { return store::clock::time_point(store::clock::duration(now_.load())); },
          10'000};
};

bool isIdChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

TEST_F(CaptchaStoreTest, IdsAndDigitsHaveTheirForm) {
  std::set<std::string> seen;
  for (const int n : {1, 6, store::maxDigits}) {
    for (int i = 0; i < 50; ++i) {
      const std::string id = s.create(n);
      EXPECT_EQ(id.size(), 20u);
      EXPECT_TRUE(std::all_of(id.begin(), id.end(), isIdChar)) << id;
      EXPECT_TRUE(seen.insert(id).second) << "id repeated: " << id;
      const std::string digits = s.digitsOf(id);
      EXPECT_EQ(digits.size(), static_cast<std::size_t>(n));
      EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) << digits;
    }
  }
  EXPECT_EQ(s.size(), seen.size());
}

TEST_F(CaptchaStoreTest, CreateRefusesDigitCountsOutOfRange) {
  for (const int n : {0, -1, store::maxDigits + 1}) {
    EXPECT_THROW(s.create(n), std::invalid_argument) << n;
  }
  EXPECT_EQ(s.size(), 0u);
}

// Pearson's statistic of observed counts against a uniform spread.
double chiSquare(const std::vector<long>& counts) {
  long total = 0;
  for (const long c : counts) {
    total += c;
  }
  const double expected = static_cast<double>(total) / static_cast<double>(counts.size());
  double x2 = 0;
  for (const long c : counts) {
    x2 += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected) / expected;
  }
  return x2;
}

// 1.25 million id characters and a million digits. A byte reduced by a plain modulo
// gives a statistic near 8200 (ids, 61 degrees of freedom) and 365 (digits, 9 degrees);
// a stuck position or symbol gives far more. A fair source passes the bounds but for
// a chance below 1e-10 (ids) and 1e-7 (digits).
TEST_F(CaptchaStoreTest, IdCharactersAndDigitsAreUniform) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<long> idCounts(62);
  std::vector<long> digitCounts(10);
  for (int i = 0; i < 62'500; ++i) {
    const std::string id = s.create(store::maxDigits);
    for (const char c : id) {
      ++idCounts[alphabet.find(c)];
    }
    for (const char d : s.digitsOf(id)) {
      ++digitCounts[static_cast<std::size_t>(d - '0')];
    }
    s.verify(id, "0");  // consume it, keeping the store small
  }
  EXPECT_EQ(std::count(idCounts.begin(), idCounts.end(), 0), 0);
  EXPECT_EQ(std::count(digitCounts.begin(), digitCounts.end(), 0), 0);
  EXPECT_LT(chiSquare(idCounts), 160.0);
  EXPECT_LT(chiSquare(digitCounts), 50.0);
}

// Each case rewrites the challenge's digits into the typed answer. The challenge always
// holds at least one 0 and one other digit, so every case applies.
struct verifyCase {
  const char* name;
  std::function<std::string(std::string)> answer;
  bool accepted;
  bool consumed;
};

std::string replaceFirst(std::string d, char what, char with) {
  d[d.find(what)] = with;
  return d;
}
std::string replaceFirstNonZero(std::string d, char with) {
  d[d.find_first_not_of('0')] = with;
  return d;
}

const verifyCase verifyCases[] = {
    {"empty", [](std::string) { return std::string(); }, false, false},
    {"letter for a digit", [](std::string d) { return replaceFirstNonZero(d, 'a'); }, false, false},
    {"dash appended", [](std::string d) { return d + "-"; }, false, false},
    {"tab for the 0", [](std::string d) { return replaceFirst(d, '0', '\t'); }, false, false},
    {"NUL byte for the 0", [](std::string d) { return replaceFirst(d, '0', '\0'); }, false, false},
    {"byte 0xff", [](std::string d) { return d + "\xff"; }, false, false},
    {"right digits", [](std::string d) { return d; }, true, true},
    {"space for the 0", [](std::string d) { return replaceFirst(d, '0', ' '); }, true, true},
    {"comma for the 0", [](std::string d) { return replaceFirst(d, '0', ','); }, true, true},
    {"space for another digit", [](std::string d) { return replaceFirstNonZero(d, ' '); }, false, true},
    {"one digit wrong", [](std::string d) { d[5] = d[5] == '9' ? '0' : static_cast<char>(d[5] + 1); return d; }, false, true},
    {"one digit short", [](std::string d) { return d.substr(0, 5); }, false, true},
    {"one digit more", [](std::string d) { return d + d[0]; }, false, true},
    {"space between the halves", [](std::string d) { return d.insert(3, " "); }, false, true},
    {"leading comma", [](std::string d) { return "," + d; }, false, true},
};

TEST_F(CaptchaStoreTest, VerifyRules) {
  const std::string bystander = s.create(6);
  for (const verifyCase& c : verifyCases) {
    SCOPED_TRACE(c.name);
    const std::string id = createWhere([](const std::string& d) {
      return d.find('0') != std::string::npos && d.find_first_not_of('0') != std::string::npos;
    });
    const std::string digits = s.digitsOf(id);
    EXPECT_EQ(s.verify(id, c.answer(digits)), c.accepted);
    EXPECT_EQ(live(id), !c.consumed);
    // A consumed challenge refuses even the right digits; one left alone accepts them.
    EXPECT_EQ(s.verify(id, digits), !c.consumed);
    EXPECT_FALSE(live(id));
  }
  EXPECT_TRUE(live(bystander));
  EXPECT_EQ(s.size(), 1u);
}

TEST_F(CaptchaStoreTest, VerifyOfAnIdNotFiledTouchesNothing) {
  const std::string id = s.create(6);
  const std::string digits = s.digitsOf(id);
  std::string other = id;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  for (const std::string& unknown : {other, id.substr(0, 19), id + "A", std::string()}) {
    EXPECT_FALSE(s.verify(unknown, digits)) << unknown;
  }
  EXPECT_EQ(s.digitsOf(id), digits);
  EXPECT_TRUE(s.verify(id, digits));
}

TEST_F(CaptchaStoreTest, ChallengesOfOtherLengthsNeedThatManyPositions) {
  const std::string id = s.create(4);
  const std::string digits = s.digitsOf(id);
  const std::string id2 = s.create(4);
  EXPECT_FALSE(s.verify(id2, s.digitsOf(id2) + "0"));
  EXPECT_TRUE(s.verify(id, digits));
}

TEST_F(CaptchaStoreTest, RenderDrawsWithoutConsuming) {
  const std::string id = s.create(6);
  std::string png = "kept";
  EXPECT_FALSE(s.render("AAAAAAAAAAAAAAAAAAAA", 240, 80, png));
  EXPECT_FALSE(s.render("short", 240, 80, png));
  EXPECT_EQ(png, "kept");

  ASSERT_TRUE(s.render(id, 240, 80, png));
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::string again;
  ASSERT_TRUE(s.render(id, 240, 80, again));
  EXPECT_EQ(again, png) << "one challenge draws one picture";
  std::string other;
  ASSERT_TRUE(s.render(s.create(6), 240, 80, other));
  EXPECT_NE(other, png);

  EXPECT_FALSE(s.render(id, 0, 80, png)) << "a size that cannot be drawn";
  EXPECT_EQ(png, again);
  EXPECT_TRUE(s.verify(id, s.digitsOf(id)));
  EXPECT_FALSE(s.render(id, 240, 80, png)) << "consumed";
}

// The purge is posted once the count of creations passes 100, reads the clock when it
// runs, and resets the count; while one is pending no other is posted.
TEST_F(CaptchaStoreTest, PurgeFollowsTheCountOfCreations) {
  createMany(100);
  EXPECT_EQ(runPurges(), 0u) << "100 creations start no purge";
  createMany(1);
  EXPECT_EQ(runPurges(), 1u);
  EXPECT_EQ(s.size(), 101u) << "nothing is old yet";

  createMany(100);
  EXPECT_EQ(runPurges(), 0u) << "the purge reset the count";
  createMany(1000);
  setClock(10min + 1ns);
  EXPECT_EQ(runPurges(), 1u) << "one purge pending at a time, however many creations pass the count";
  EXPECT_EQ(s.size(), 0u) << "the purge reads the clock when it runs";
  createMany(101);
  EXPECT_EQ(runPurges(), 1u) << "once it has begun, the count passing again posts the next";
}

TEST_F(CaptchaStoreTest, PurgeRemovesFromTheOldestAndStopsAtTheFirstYoungOne) {
  const std::vector<std::string> old = createMany(2);  // at 0
  setClock(15min);
  const std::string young = s.create(6);
  setClock(1min);  // a clock that steps back files an old challenge after a young one
  const std::string oldBehindYoung = s.create(6);
  setClock(15min);
  const std::vector<std::string> fresh = createMany(97);  // the 101st creation is here

  EXPECT_EQ(runPurges(), 1u);
  EXPECT_FALSE(live(old[0]));
  EXPECT_FALSE(live(old[1]));
  EXPECT_TRUE(live(young));
  EXPECT_TRUE(live(oldBehindYoung)) << "the walk stops at the first young challenge";
  EXPECT_EQ(s.size(), 99u);
}

TEST_F(CaptchaStoreTest, PurgeRemovesOnlyWhatIsStrictlyOlderThanTenMinutes) {
  const std::string a = s.create(6);  // at 0
  setClock(1ns);
  const std::string b = s.create(6);
  setClock(10min + 1ns);
  createMany(99);
  EXPECT_EQ(runPurges(), 1u);
  EXPECT_FALSE(live(a));
  EXPECT_TRUE(live(b)) << "exactly ten minutes old stays";
  EXPECT_EQ(s.size(), 100u);
}

TEST_F(CaptchaStoreTest, PurgeAfterVerifiesKeepsTheOrder) {
  // Verifying unlinks from the middle, the head and the tail of the creation order.
  std::vector<std::string> ids = createMany(10);  // at 0
  for (const std::size_t i : {9u, 0u, 4u}) {
    EXPECT_FALSE(s.verify(ids[i], "0"));
  }
  setClock(11min);
  const std::vector<std::string> young = createMany(94);  // 104 creations
  EXPECT_EQ(runPurges(), 1u);
  EXPECT_EQ(s.size(), young.size());
  for (const std::string& id : young) {
    EXPECT_TRUE(live(id));
  }
}

// A store that holds at most three challenges: each creation past that removes the
// oldest, which then answers as a purged one (refused, nothing to draw), whatever
// order verifications and purges left.
TEST(CaptchaStoreBudget, OldestChallengeGoesFirst) {
  boost::asio::io_context io;
  std::atomic<store::clock::rep> now{0};
  store s(io.get_executor(), [&] { return store::clock::time_point(store::clock::duration(now.load())); }, 3);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(s.create(6));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.digitsOf(ids[0]), "");
  std::string png = "untouched";
  EXPECT_FALSE(s.render(ids[0], 240, 80, png));
  EXPECT_EQ(png, "untouched");

  // Verifying the oldest live one leaves the next oldest to go first.
  const std::string digits3 = s.digitsOf(ids[3]);
  EXPECT_TRUE(s.verify(ids[1], s.digitsOf(ids[1])));
  ids.push_back(s.create(6));
  EXPECT_EQ(s.size(), 3u);
  ids.push_back(s.create(6));
  EXPECT_EQ(s.digitsOf(ids[2]), "") << "the oldest live one went";
  EXPECT_EQ(s.size(), 3u);
  EXPECT_TRUE(s.verify(ids[3], digits3));

  // An evicted challenge refuses its right digits, as a purged one does.
  const std::string right = s.digitsOf(ids[4]);
  s.create(6);
  s.create(6);
  EXPECT_FALSE(s.verify(ids[4], right));
  EXPECT_EQ(s.size(), 3u);

  // Purges go on as before alongside.
  now = std::chrono::nanoseconds(11min).count();
  for (int i = 0; i < 100; ++i) s.create(6);
  io.poll();
  EXPECT_EQ(s.size(), 3u);
}

// A store too large for one shard holds exactly its budget once every shard is full,
// each creation past it removing an old challenge: the first ones made are gone, the
// last ones live, and the notice counts every eviction.
TEST(CaptchaStoreBudget, ALargeStoreHoldsItsBudgetAcrossShards) {
  boost::asio::io_context io;
  store s(io.get_executor(), [] { return store::clock::time_point(); }, 70'000);
  std::vector<std::string> ids;
  for (int i = 0; i < 84'000; ++i) ids.push_back(s.create(6));
  EXPECT_EQ(s.size(), 70'000u);
  for (std::size_t i = 0; i < 1'000; ++i) {
    ASSERT_EQ(s.digitsOf(ids[i]), "") << "challenge " << i << " of the first ones is still live";
    ASSERT_NE(s.digitsOf(ids[ids.size() - 1 - i]), "") << "challenge " << i << " of the last ones went";
  }
  EXPECT_EQ(s.takeEvictions(), 14'000u);
}

TEST(CaptchaStoreBudget, EvictionsAreCountedUntilTaken) {
  boost::asio::io_context io;
  store s(io.get_executor(), [] { return store::clock::time_point(); }, 1);
  EXPECT_EQ(s.maxLive(), 1u);
  s.create(6);
  EXPECT_EQ(s.takeEvictions(), 0u);
  s.create(6);
  EXPECT_EQ(s.takeEvictions(), 1u);
  s.create(6);
  s.create(6);
  EXPECT_EQ(s.takeEvictions(), 2u);
  EXPECT_EQ(s.takeEvictions(), 0u);
  const std::string id = s.create(6);
  s.verify(id, "0");
  s.create(6);
  EXPECT_EQ(s.takeEvictions(), 1u) << "a consumed challenge leaves room";
}

// What an observer of removals is told: each removal once, with its cause, on the thread
// that made it, with the store's locks free (the observer reads the store back, which
// would hang under a held lock).
struct removalLog {
  struct entry {
    std::string id;
    captcha::removal why;
    std::thread::id thread;
    std::size_t sizeThen;
  };
  void watch(store& s) {
    s.onRemoval([this, &s](std::string_view id, captcha::removal why) {
      EXPECT_EQ(s.digitsOf(id), "") << "told before it was gone";
      entries.push_back({std::string(id), why, std::this_thread::get_id(), s.size()});
    });
  }
  std::vector<entry> entries;
};

TEST(CaptchaStoreRemovals, VerifyAndEvictionTellWhatWentAndWhy) {
  boost::asio::io_context io;
  store s(io.get_executor(), [] { return store::clock::time_point(); }, 3);
  removalLog told;
  told.watch(s);
  const std::string a = s.create(6);
  const std::string b = s.create(6);
  const std::string c = s.create(6);

  EXPECT_FALSE(s.verify(a, "12345x"));
  EXPECT_FALSE(s.verify("AAAAAAAAAAAAAAAAAAAA", "123456"));
  EXPECT_FALSE(s.verify("short", "123456"));
  EXPECT_TRUE(told.entries.empty()) << "what touches no challenge tells nothing";

  std::string wrong = s.digitsOf(a);
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  EXPECT_FALSE(s.verify(a, wrong));
  EXPECT_TRUE(s.verify(b, s.digitsOf(b)));
  s.create(6);
  s.create(6);
  const std::string f = s.create(6);  // the third past the budget of three evicts c

  ASSERT_EQ(told.entries.size(), 3u);
  const std::pair<std::string, captcha::removal> want[] = {
      {a, captcha::removal::consumed}, {b, captcha::removal::consumed}, {c, captcha::removal::evicted}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(told.entries[i].id, want[i].first) << i;
    EXPECT_EQ(told.entries[i].why, want[i].second) << i;
    EXPECT_EQ(told.entries[i].thread, std::this_thread::get_id()) << i;
  }
  EXPECT_EQ(told.entries[2].sizeThen, 3u) << "the eviction is told once the new one is filed";
  EXPECT_NE(s.digitsOf(f), "");
}

// Purges told on the purge's executor; more than one batch of them, so that what goes
// between two holdings of a shard's lock is seen too.
TEST(CaptchaStoreRemovals, PurgesAreToldOnTheirExecutor) {
  boost::asio::io_context io;
  std::atomic<store::clock::rep> now{0};
  store s(io.get_executor(), [&] { return store::clock::time_point(store::clock::duration(now.load())); }, 10'000);
  removalLog told;
  told.watch(s);
  std::set<std::string> old;
  for (int i = 0; i < 150; ++i) old.insert(s.create(6));
  now = std::chrono::nanoseconds(11min).count();
  const std::string young = s.create(6);

  std::thread::id purger;
  std::thread t([&] {
    purger = std::this_thread::get_id();
    io.run();
  });
  t.join();

  std::set<std::string> purged;
  for (const removalLog::entry& e : told.entries) {
    EXPECT_EQ(e.why, captcha::removal::purged);
    EXPECT_EQ(e.thread, purger);
    EXPECT_TRUE(purged.insert(e.id).second) << "told twice: " << e.id;
  }
  EXPECT_EQ(purged, old);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_NE(s.digitsOf(young), "");
}

// purgeNow() and expire() remove as a purge does, on the caller's thread and at once,
// and leave the count of creations towards the next posted purge as it was.
TEST(CaptchaStoreRemovals, PurgeNowAndExpireEndChallengesAtOnce) {
  boost::asio::io_context io;
  std::atomic<store::clock::rep> now{0};
  store s(io.get_executor(), [&] { return store::clock::time_point(store::clock::duration(now.load())); }, 10'000);
  std::vector<std::string> old;
  for (int i = 0; i < 3; ++i) old.push_back(s.create(6));
  now = std::chrono::nanoseconds(10min).count();
  const std::string tenMinutes = s.create(6);  // stays: the age must be passed, not reached
  now = std::chrono::nanoseconds(20min).count();
  const std::string young = s.create(6);
  now = std::chrono::nanoseconds(20min + 1ns).count();
  removalLog told;
  told.watch(s);

  s.purgeNow();
  ASSERT_EQ(told.entries.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(told.entries[i].id, old[i]);
  EXPECT_EQ(told.entries[3].id, tenMinutes);
  for (const auto& e : told.entries) {
    EXPECT_EQ(e.why, captcha::removal::purged);
    EXPECT_EQ(e.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(io.poll(), 0u) << "nothing was posted";

  // One challenge ended on demand answers as a purged one: nothing to draw, the right
  // digits refused.
  const std::string digits = s.digitsOf(young);
  EXPECT_TRUE(s.expire(young));
  std::string png = "kept";
  EXPECT_FALSE(s.render(young, 240, 80, png));
  EXPECT_EQ(png, "kept");
  EXPECT_FALSE(s.verify(young, digits));
  ASSERT_EQ(told.entries.size(), 5u);
  EXPECT_EQ(told.entries[4].id, young);
  EXPECT_EQ(told.entries[4].why, captcha::removal::purged);
  EXPECT_FALSE(s.expire(young)) << "gone already";
  EXPECT_FALSE(s.expire("short"));
  EXPECT_EQ(told.entries.size(), 5u);

  // Five creations so far: 96 more make 101, which posts the purge.
  for (int i = 0; i < 95; ++i) s.create(6);
  EXPECT_EQ(io.poll(), 0u);
  io.restart();
  s.create(6);
  EXPECT_EQ(io.poll(), 1u);
}

TEST(CaptchaStoreRemovals, ClearRemovesEveryChallenge) {
  for (const std::size_t budget : {std::size_t{10}, std::size_t{100'000}}) {  // one shard, and many
    SCOPED_TRACE(budget);
    boost::asio::io_context io;
    store s(io.get_executor(), [] { return store::clock::time_point(); }, budget);
    std::vector<std::pair<std::string, std::string>> issued;  // id, digits
    for (int i = 0; i < 8; ++i) {
      const std::string id = s.create(6);
      issued.emplace_back(id, s.digitsOf(id));
    }
    removalLog told;
    told.watch(s);
    s.clear();

    std::set<std::string> cleared;
    for (const removalLog::entry& e : told.entries) {
      EXPECT_EQ(e.why, captcha::removal::cleared);
      cleared.insert(e.id);
    }
    EXPECT_EQ(cleared.size(), issued.size());
    EXPECT_EQ(s.size(), 0u);
    for (const auto& [id, digits] : issued) {
      EXPECT_TRUE(cleared.count(id)) << id;
      std::string png = "kept";
      EXPECT_FALSE(s.render(id, 240, 80, png));
      EXPECT_EQ(png, "kept");
      EXPECT_FALSE(s.verify(id, digits)) << "a cleared challenge answers as never issued";
    }
    EXPECT_EQ(told.entries.size(), issued.size()) << "the refused verifies tell nothing";

    const std::string after = s.create(6);
    EXPECT_TRUE(s.verify(after, s.digitsOf(after))) << "the store serves on after a clear";
  }
}

TEST(CaptchaStoreRemovals, AnObserverThatThrowsChangesNoAnswer) {
  boost::asio::io_context io;
  store s(io.get_executor(), [] { return store::clock::time_point(); }, 1);
  int calls = 0;
  s.onRemoval([&](std::string_view, captcha::removal) {
    ++calls;
    throw std::runtime_error("observer failed");
  });
  const std::string a = s.create(6);
  EXPECT_TRUE(s.verify(a, s.digitsOf(a)));
  s.create(6);
  const std::string evicting = s.create(6);
  EXPECT_EQ(evicting.size(), 20u);
  EXPECT_EQ(s.size(), 1u);
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(calls, 3);
}

// A source that hands out bytes of its own; `fail` makes the next fill throw as the
// system's source does when it fails.
class scriptedSource final : public captcha::randomSource {
 public:
  explicit scriptedSource(std::uint64_t seed) : bytes_(seed) {}
  void fill(std::span<unsigned char> out) override {
    if (fail) throw std::system_error(std::make_error_code(std::errc::io_error), "scripted");
    for (unsigned char& b : out) b = static_cast<unsigned char>(bytes_());
    filled += out.size();
  }
  bool fail = false;
  std::size_t filled = 0;

 private:
  std::mt19937 bytes_;
};

// Challenges come from the source alone: stores fed the same bytes file the same ids
// and digits and draw the same pictures, in creation order; other bytes give others.
TEST(CaptchaStore, TheSourceDecidesEveryChallenge) {
  struct drawn {
    std::string id, digits, png;
    bool operator==(const drawn&) const = default;
  };
  const auto run = [](std::uint64_t seed) {
    boost::asio::io_context io;
    scriptedSource source(seed);
    store s(io.get_executor(), [] { return store::clock::now(); }, 100, source);
    std::vector<drawn> out;
    for (int i = 0; i < 50; ++i) {
      drawn d;
      d.id = s.create(6);
      d.digits = s.digitsOf(d.id);
      EXPECT_TRUE(s.render(d.id, 240, 80, d.png));
      out.push_back(std::move(d));
    }
    EXPECT_GE(source.filled, 50u * 26u) << "every byte of a challenge came from the source";
    return out;
  };
  const auto first = run(7);
  EXPECT_EQ(run(7), first);
  const auto other = run(8);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_NE(other[i].id, first[i].id) << i;
    EXPECT_NE(other[i].png, first[i].png) << i;
  }

  // A source that fails: create throws, and nothing is filed.
  boost::asio::io_context io;
  scriptedSource failing(1);
  store s(io.get_executor(), [] { return store::clock::now(); }, 100, failing);
  const std::string id = s.create(6);
  failing.fail = true;
  EXPECT_THROW(s.create(6), std::system_error);
  EXPECT_EQ(s.size(), 1u);
  failing.fail = false;
  EXPECT_TRUE(s.verify(id, s.digitsOf(id)));
}

TEST(CaptchaStore, QueuedPurgeOutlivesTheStore) {
  boost::asio::io_context io;
  {
    store s(io.get_executor());
    for (int i = 0; i < 101; ++i) {
      s.create(6);
    }
  }
  EXPECT_EQ(io.poll(), 1u);  // runs against a store that is gone: must do nothing
}

// Creation, rendering and verification from several threads at once, with purges
// running on an executor thread of their own. Run under TSan.
TEST(CaptchaStore, ConcurrentUse) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread purges([&] { io.run(); });
  store s(io.get_executor());

  constexpr int threads = 6;
  constexpr int rounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const std::string id = s.create(6);
        const std::string digits = s.digitsOf(id);
        std::string png;
        if (i % 10 == t && !s.render(id, 240, 80, png)) {
          ++failures;
        }
        if (i % 3 == 0) {
          continue;  // left live
        }
        if (i % 3 == 1) {
          failures += s.verify(id, digits) ? 0 : 1;
          continue;
        }
        std::string wrong = digits;
        wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
        failures += s.verify(id, "x" + digits) ? 1 : 0;  // refused, left live
        failures += s.verify(id, wrong) ? 1 : 0;         // refused, consumed
        failures += s.digitsOf(id).empty() ? 0 : 1;
      }
    });
  }
  for (std::thread& w : workers) {
    w.join();
  }
  guard.reset();
  purges.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s.size(), static_cast<std::size_t>(threads * rounds / 3));
}

TEST(CaptchaStore, DestroyedWhilePurgesRun) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread purges([&] { io.run(); });
  for (int round = 0; round < 20; ++round) {
    store s(io.get_executor());
    for (int i = 0; i < 150; ++i) {
      s.create(6);
    }
  }
  guard.reset();
  purges.join();
}

}  // namespace
