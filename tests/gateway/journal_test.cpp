// The request journal on its own: its bounds, its paging, and the JSON of an exchange.
#include "inspector_json.hpp"
#include "journal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using httpserver::exchangeState;
using httpserver::exchangeView;
using httpserver::headerField;
using gateway::wallClock;

const wallClock::time_point someTime{std::chrono::milliseconds(1797896401123)};  // 2026-12-21T23:40:01.123Z

exchangeView viewWithBody(std::string_view body) {
  exchangeView x;
  x.connection = 7;
  x.peer = "127.0.0.1:5000";
  x.received = someTime;
  x.method = "POST";
  x.target = "/v1/config";
  x.path = "/v1/config";
  x.requestBody = body;
  x.requestBodyLength = body.size();
  return x;
}

std::vector<std::uint64_t> seqs(const std::vector<gateway::journalEntry>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.seq);
  return out;
}

TEST(Journal, KeepsTheNewestWithinItsCount) {
  gateway::journal j(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(j.open(viewWithBody("x"), {}), static_cast<std::uint64_t>(i + 1));
  EXPECT_EQ(seqs(j.list(0, 100)), (std::vector<std::uint64_t>{3, 4, 5}));
  // An exchange that left the journal is not brought back by its later changes.
  EXPECT_FALSE(j.update(1, viewWithBody("y")));
  EXPECT_TRUE(j.update(4, viewWithBody("y")));
}

TEST(Journal, KeepsTheNewestWithinItsBodyBytes) {
  gateway::journal j(100, 1000);
  const std::string body(400, 'b');
  for (int i = 0; i < 4; ++i) j.open(viewWithBody(body), {});
  EXPECT_EQ(seqs(j.list(0, 100)), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(j.bodyBytes(), 800u);
  // A reply that grows an exchange past the budget pushes the oldest out.
  exchangeView answered = viewWithBody(body);
  answered.state = exchangeState::answered;
  answered.status = 200;
  answered.replyBody = body;
  answered.replyBodyLength = body.size();
  ASSERT_TRUE(j.update(4, answered));
  EXPECT_EQ(seqs(j.list(0, 100)), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(j.bodyBytes(), 800u);
}

TEST(Journal, PagesBySeqAndClearsWithoutReusingThem) {
  gateway::journal j(10);
  for (int i = 0; i < 6; ++i) j.open(viewWithBody(""), {});
  EXPECT_EQ(seqs(j.list(2, 3)), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(seqs(j.list(5, 3)), (std::vector<std::uint64_t>{6}));
  EXPECT_TRUE(j.list(6, 3).empty());
  EXPECT_TRUE(j.list(1000, 3).empty());
  EXPECT_EQ(j.clear(), 6u);
  EXPECT_TRUE(j.list(0, 100).empty());
  EXPECT_EQ(j.open(viewWithBody(""), {}), 7u);
  EXPECT_EQ(seqs(j.list(0, 100)), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(j.latest(), 7u);
}

// Many threads filing and updating at once, a reader listing meanwhile: the count and the
// body bytes stay within their bounds, and the bytes counted are those of the bodies kept.
TEST(Journal, ManyWritersAndAReader) {
  gateway::journal j(8, 4000);
  const std::string body(300, 'b');
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const auto listed = j.list(0, 100);
      EXPECT_LE(listed.size(), 8u);
      for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LT(listed[i - 1].seq, listed[i].seq);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        exchangeView x = viewWithBody(i % 3 == 0 ? std::string_view() : std::string_view(body));
        const std::uint64_t seq = j.open(x, {});
        x.state = exchangeState::answered;
        x.status = 200;
        x.replyBody = body;
        x.replyBodyLength = body.size();
        j.update(seq, x);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  const auto kept = j.list(0, 100);
  EXPECT_LE(kept.size(), 8u);
  std::size_t bytes = 0;
  for (const auto& r : kept) bytes += (r.requestBody ? r.requestBody->bytes.size() : 0) + (r.answer ? r.answer->body.bytes.size() : 0);
  EXPECT_EQ(j.bodyBytes(), bytes);
  EXPECT_LE(bytes, 4000u);
  EXPECT_EQ(j.latest(), 6u * 2000u);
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
  exchangeView x = viewWithBody("{}");
  x.requestHeaders = requestHeaders;
  x.target = "/v1/config?a=1";
  x.version = 10;
  gateway::journal j;
  const std::optional<gateway::appliedFault> fault =
      gateway::appliedFault{3, {httpserver::intervention::action::status, 0ms, 503}};
  gateway::journalEntry waiting;
  j.open(x, fault, &waiting);
  EXPECT_EQ(gateway::exchangeJSON(waiting),
            R"({"seq":1,"connection":7,"peer":"127.0.0.1:5000","received":"2026-12-21T23:40:01.123Z",)"
            R"("method":"POST","target":"/v1/config?a=1","path":"/v1/config","version":"HTTP/1.0",)"
            R"("request_headers":[["Host","127.0.0.1:8080"],["Content-Length","2"]],)"
            R"("request_body":{"text":"{}","length":2,"truncated":false},"state":"waiting","reason":null,)"
            R"("status":null,"reply_headers":[],"reply_body":{"text":"","length":0,"truncated":false},)"
            R"("duration_us":null,"wait_until":null,"client_connected":true,)"
            R"("fault":{"id":3,"action":"status","status":503}})");

  x.state = exchangeState::refused;
  x.reason = "fault";
  x.status = 503;
  x.replyHeaders = replyHeaders;
  x.replyBody = "503 Service Unavailable\n";
  x.replyBodyLength = x.replyBody.size();
  x.duration = 1500us;
  gateway::journalEntry refused;
  ASSERT_TRUE(j.update(1, x, &refused));
  const std::string text = gateway::exchangeJSON(refused);
  EXPECT_NE(text.find(R"("state":"refused","reason":"fault","status":503,)"
                      R"("reply_headers":[["Content-Type","text/plain; charset=utf-8"]],)"
                      R"("reply_body":{"text":"503 Service Unavailable\n","length":24,"truncated":false},)"
                      R"("duration_us":1500,)"),
            std::string::npos)
      << text;
}

TEST(Journal, TimesInRFC3339) {
  EXPECT_EQ(gateway::rfc3339(someTime), "2026-12-21T23:40:01.123Z");
  EXPECT_EQ(gateway::rfc3339(wallClock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(gateway::rfc3339(wallClock::time_point{} - 1ms), "1969-12-31T23:59:59.999Z");
}

}  // namespace
