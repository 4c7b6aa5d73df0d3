// The request journal on its own: its bounds, its order for readers, and the JSON of an
// exchange.
#include "inspector_json.hpp"
#include "journal.hpp"
#include "journal_views.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using gateway::journalEntry;
using gateway::keptBytes;
using gateway::wallClock;
using httpserver::exchangeState;
using httpserver::exchangeView;
using httpserver::headerField;
using journal_views::answered;
using journal_views::bytesOf;
using journal_views::seqs;
using journal_views::someTime;
using journal_views::withBody;

// What one exchange costs a journal's bound.
std::size_t costOf(const exchangeView& x) {
  gateway::journal j;
  journalEntry filed;
  j.open(x, {}, &filed);
  return keptBytes(filed);
}

TEST(Journal, KeepsTheNewestWithinItsCount) {
  gateway::journal j(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(j.open(withBody("x"), {}), static_cast<std::uint64_t>(i + 1));
  EXPECT_EQ(seqs(j.list(0, 100)), (std::vector<std::uint64_t>{3, 4, 5}));
  // An exchange that left the journal is not brought back by its later changes.
  EXPECT_FALSE(j.update(1, withBody("y")));
  EXPECT_TRUE(j.update(4, withBody("y")));
}

TEST(Journal, KeepsTheNewestWithinItsBytes) {
  const std::string body(400, 'b');
  const std::size_t one = costOf(withBody(body));
  gateway::journal j(100, one * 5 / 2);
  for (int i = 0; i < 4; ++i) j.open(withBody(body), {});
  EXPECT_EQ(seqs(j.list(0, 100)), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(j.keptBytes(), 2 * one);

  // A reply that grows an exchange past the bound pushes the oldest out.
  ASSERT_TRUE(j.update(4, answered(withBody(body), body)));
  const auto kept = j.list(0, 100);
  EXPECT_EQ(seqs(kept), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(j.keptBytes(), bytesOf(kept));

  // The newest goes too once it alone is over the bound, and one filed over it is not
  // kept either.
  const std::string large(3 * one, 'r');
  ASSERT_TRUE(j.update(4, answered(withBody(body), large)));
  EXPECT_TRUE(j.list(0, 100).empty());
  EXPECT_EQ(j.keptBytes(), 0u);
  EXPECT_FALSE(j.update(4, withBody(body)));
  EXPECT_EQ(j.open(withBody(large), {}), 5u);
  EXPECT_TRUE(j.list(0, 100).empty());
  EXPECT_EQ(j.keptBytes(), 0u);
}

// Every byte an entry keeps counts, whichever part holds it.
TEST(Journal, EveryPartOfAnExchangeCountsAgainstTheBound) {
  const std::string big(10'000, '<');
  const std::string bigPath = "/" + big;
  const headerField bigHeaders[] = {{"X-Big", big}};
  struct row {
    const char* name;
    std::function<void(exchangeView&)> grow;
  };
  const row rows[] = {
      {"target", [&](exchangeView& x) { x.target = bigPath; }},
      {"path", [&](exchangeView& x) { x.path = bigPath; }},
      {"peer", [&](exchangeView& x) { x.peer = big; }},
      {"method", [&](exchangeView& x) { x.method = big; }},
      {"request headers", [&](exchangeView& x) { x.requestHeaders = bigHeaders; }},
      {"request body", [&](exchangeView& x) { x = withBody(big); }},
      {"reason",
       [&](exchangeView& x) {
         x.state = exchangeState::refused;
         x.reason = big;
       }},
      {"reply headers",
       [&](exchangeView& x) {
         x.status = 301;
         x.replyHeaders = bigHeaders;
       }},
      {"reply body", [&](exchangeView& x) { x = answered(x, big); }},
  };
  const std::size_t base = costOf(withBody(""));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    exchangeView x = withBody("");
    r.grow(x);
    EXPECT_GE(costOf(x), base + big.size() - 16);  // less what the part held before
  }

  // A path that is its target's beginning is kept, and counted, once.
  exchangeView x = withBody("");
  const std::string target = bigPath + "?a=1";
  x.target = target;
  x.path = bigPath;
  EXPECT_LT(costOf(x), base + 2 * big.size());

  // Heads alone are kept within the bound.
  gateway::journal j(100, 5 * big.size());
  exchangeView head = withBody("");
  head.target = bigPath;
  for (int i = 0; i < 10; ++i) j.open(head, {});
  EXPECT_EQ(seqs(j.list(0, 100)), (std::vector<std::uint64_t>{7, 8, 9, 10}));
  EXPECT_LE(j.keptBytes(), 5 * big.size());
}

TEST(Journal, PagesBySeqAndClearsWithoutReusingThem) {
  gateway::journal j(10);
  for (int i = 0; i < 6; ++i) j.open(withBody(""), {});
  EXPECT_EQ(seqs(j.list(2, 3)), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(seqs(j.list(5, 3)), (std::vector<std::uint64_t>{6}));
  EXPECT_TRUE(j.list(6, 3).empty());
  EXPECT_TRUE(j.list(1000, 3).empty());
  EXPECT_EQ(j.clear(), 6u);
  EXPECT_TRUE(j.list(0, 100).empty());
  EXPECT_EQ(j.keptBytes(), 0u);
  EXPECT_EQ(j.open(withBody(""), {}), 7u);
  EXPECT_EQ(seqs(j.list(0, 100)), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(j.latest(), 7u);
}

// An exchange numbered first but filed last, by a thread that was slower: readers
// wait for it, and it never takes the place of a newer one.
TEST(Journal, ReadersSeeNoFurtherThanAnExchangeStillBeingFiled) {
  gateway::journal j(10);
  gateway::journal::ticket first = j.number();
  gateway::journal::ticket second = j.number();
  EXPECT_EQ(j.open(withBody("third"), {}), 3u);
  EXPECT_EQ(j.latest(), 0u);
  EXPECT_TRUE(j.list(0, 100).empty());
  EXPECT_EQ(j.count({}), 0u);
  EXPECT_EQ(j.file(std::move(second), withBody("second"), {}), 2u);
  EXPECT_EQ(j.latest(), 0u);
  EXPECT_EQ(j.file(std::move(first), withBody("first"), {}), 1u);
  EXPECT_EQ(j.latest(), 3u);
  EXPECT_EQ(seqs(j.list(0, 100)), (std::vector<std::uint64_t>{1, 2, 3}));

  // A place given up unfiled holds nobody back.
  {
    const gateway::journal::ticket dropped = j.number();
    EXPECT_EQ(j.open(withBody(""), {}), 5u);
    EXPECT_EQ(j.latest(), 3u);
  }
  EXPECT_EQ(j.latest(), 5u);
  EXPECT_EQ(seqs(j.list(3, 100)), (std::vector<std::uint64_t>{5}));
}

TEST(Journal, ALateExchangeNeverTakesTheSlotOfANewerOne) {
  gateway::journal j(1);
  gateway::journal::ticket first = j.number();
  EXPECT_EQ(j.open(withBody("second"), {}), 2u);
  // Out of the window already, the first holds readers back no longer.
  EXPECT_EQ(j.latest(), 2u);
  journalEntry copy;
  EXPECT_EQ(j.file(std::move(first), withBody("first"), {}, &copy), 0u);
  EXPECT_EQ(copy.seq, 0u);
  EXPECT_EQ(copy.request, nullptr);
  const auto kept = j.list(0, 100);
  ASSERT_EQ(seqs(kept), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(kept[0].requestBody->body.bytes, "second");
  EXPECT_EQ(j.keptBytes(), bytesOf(kept));
  EXPECT_EQ(j.size(), 1u);
}

// The byte bound drops entries oldest first, and never passes over one numbered but not
// filed yet: it would stay, counted, for good.
TEST(Journal, TheByteBoundPassesOverNothingStillBeingFiled) {
  const std::string body(400, 'b');
  const std::size_t one = costOf(withBody(body));
  gateway::journal j(100, one * 5 / 2);
  gateway::journal::ticket first = j.number();
  for (int i = 0; i < 3; ++i) j.open(withBody(body), {});
  EXPECT_EQ(j.size(), 3u);  // nothing up to the watermark to drop yet
  EXPECT_EQ(j.file(std::move(first), withBody(body), {}), 1u);
  const auto kept = j.list(0, 100);
  EXPECT_EQ(seqs(kept), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j.keptBytes(), bytesOf(kept));
}

std::string bodyJSON(std::string_view kept, std::uint64_t length) {
  std::string text;
  json::writer out(text);
  gateway::writeBody(out, kept, length);
  return text;
}

TEST(Journal, BodiesAsTextOrBase64) {
  struct row {
    const char* name;
    std::string kept;
    std::uint64_t length;
    const char* json;
  };
  const row rows[] = {
      {"empty", "", 0, R"({"text":"","length":0,"truncated":false})"},
      {"UTF-8", "caf\xC3\xA9 <b>", 9, R"({"text":"café \u003cb\u003e","length":9,"truncated":false})"},
      {"not UTF-8", "\x89PNG", 4, R"({"base64":"iVBORw==","length":4,"truncated":false})"},
      // The keeping limit cut a character: the part before it is text.
      {"cut character", "ab\xE2\x80", 70000, R"({"text":"ab","length":70000,"truncated":true})"},
      // An invalid byte is not a cut character, truncated or not.
      {"invalid at the end", "ab\xFF", 70000, R"({"base64":"YWL/","length":70000,"truncated":true})"},
      {"lead byte at the end, whole body", "ab\xE2", 3, R"({"base64":"YWLi","length":3,"truncated":false})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(bodyJSON(r.kept, r.length), r.json);
  }
}

// One exchange's JSON whole: every key, in its order, with its form.
TEST(Journal, AnExchangeAsJSON) {
  const headerField requestHeaders[] = {{"Host", "127.0.0.1:8080"}, {"Content-Length", "2"}};
  const headerField replyHeaders[] = {{"Content-Type", "text/plain; charset=utf-8"}};
  exchangeView x = withBody("{}");
  x.requestHeaders = requestHeaders;
  x.target = "/v1/config?a=1";
  x.version = 10;
  gateway::journal j;
  const std::optional<gateway::appliedFault> fault =
      gateway::appliedFault{3, {httpserver::intervention::action::status, 0ms, 503}};
  journalEntry waiting;
  j.open(x, fault, &waiting);
  EXPECT_EQ(gateway::exchangeJSON(waiting),
            R"({"seq":1,"connection":7,"peer":"127.0.0.1:5000","received":"2026-12-21T23:40:01.123Z",)"
            R"("method":"POST","target":"/v1/config?a=1","path":"/v1/config","version":"HTTP/1.0",)"
            R"("request_headers":[["Host","127.0.0.1:8080"],["Content-Length","2"]],)"
            R"("request_body":{"text":"{}","length":2,"truncated":false},"state":"waiting","reason":null,)"
            R"("status":null,"reply_headers":[],"reply_body":{"text":"","length":0,"truncated":false},)"
            R"("duration_us":null,"wait_until":null,"client_connected":true,)"
            R"("fault":{"id":3,"action":"status","status":503},"network":null})");

  x.state = exchangeState::refused;
  x.reason = "fault";
  x.status = 503;
  x.replyHeaders = replyHeaders;
  x.replyBody = "503 Service Unavailable\n";
  x.replyBodyLength = x.replyBody.size();
  x.duration = 1500us;
  journalEntry refused;
  ASSERT_TRUE(j.update(1, x, &refused));
  const std::string text = gateway::exchangeJSON(refused);
  EXPECT_NE(text.find(R"("state":"refused","reason":"fault","status":503,)"
                      R"("reply_headers":[["Content-Type","text/plain; charset=utf-8"]],)"
                      R"("reply_body":{"text":"503 Service Unavailable\n","length":24,"truncated":false},)"
                      R"("duration_us":1500,)"),
            std::string::npos)
      << text;
}

// A long wait's end is shown while the exchange waits, and no longer once it ended,
// though the listener's view still carries it.
TEST(Journal, AWaitsEndOnlyWhileItWaits) {
  struct row {
    const char* name;
    exchangeState state;
    std::optional<wallClock::time_point> until;
    const char* json;
  };
  const row rows[] = {
      {"waiting", exchangeState::waiting, someTime + 60s, R"("wait_until":"2026-12-21T23:41:01.123Z")"},
      {"answered", exchangeState::answered, someTime + 60s, R"("wait_until":null)"},
      {"gone", exchangeState::gone, someTime + 60s, R"("wait_until":null)"},
      {"not waiting long", exchangeState::waiting, std::nullopt, R"("wait_until":null)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    exchangeView x = withBody("");
    x.state = r.state;
    x.waitingUntil = r.until;
    gateway::journal j;
    journalEntry filed;
    j.open(x, {}, &filed);
    const std::string text = gateway::exchangeJSON(filed);
    EXPECT_NE(text.find(r.json), std::string::npos) << text;
  }
}

TEST(Journal, TimesInRFC3339) {
  EXPECT_EQ(gateway::rfc3339(someTime), "2026-12-21T23:40:01.123Z");
  EXPECT_EQ(gateway::rfc3339(wallClock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(gateway::rfc3339(wallClock::time_point{} - 1ms), "1969-12-31T23:59:59.999Z");
}

}  // namespace
