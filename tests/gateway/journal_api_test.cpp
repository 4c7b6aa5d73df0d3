// The journal as a test suite asks it questions through the inspector: filters and a
// count over a fixed journal, waits, listings cut at their bound, the inspector's own
// actions among the exchanges, and the HAR of a run.
#include "support/inspector_fixture.hpp"

#include "http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using testing_support::rawClient;
using testing_support::response;
using namespace testing_support::inspection;
using testing_support::inspection::text;

std::vector<int> seqsOf(const json::value& listing) {
  std::vector<int> out;
  for (const auto& x : items(listing)) out.push_back(static_cast<int>(number(at(x, "seq"))));
  return out;
}

std::string configBody(std::string_view installation) {
  return R"({"service_type":"velmora-free","installation_uuid":")" + std::string(installation) + "\"}";
}

class JournalAPITest : public InspectorTest {
 protected:
  // The inspector's listing read as a raw request, for its head too.
  std::string listRequest(std::string_view target) const {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + ownHost() + "\r\n\r\n";
  }
};

// seq 1: config for dev-a (402); 2: config for dev-b (402); 3: a catalogue request with a
// body; 4: GET of a path nobody serves (404); 5: the fault rule added (an action);
// 6: the catalogue, 503 by the fault; 7: a registration for dev-a that waits.
class FixedJournalTest : public JournalAPITest {
 protected:
  void SetUp() override {
    JournalAPITest::SetUp();
    EXPECT_EQ(call("POST", "/v1/config", configBody("dev-a")).status, 402);
    EXPECT_EQ(call("POST", "/v1/config", configBody("dev-b")).status, 402);
    EXPECT_EQ(call("POST", "/v1/services", "hello, Needle").status, 200);
    EXPECT_EQ(call("GET", "/v1/missing").status, 404);
    apiJSON("POST", "/api/faults", R"({"path":"/v1/services","action":"status","status":503,"times":1})", 201);
    EXPECT_EQ(call("POST", "/v1/services").status, 503);
    waiting_ = waitingRegistration(R"({"qr_uuid":"q-7","installation_uuid":"dev-a","app_version":"1","os_version":"1"})");
    journalWhen([](const json::array& xs) {
      return xs.size() == 6 && text(at(xs[4], "state")) == "answered" && text(at(xs[5], "state")) == "waiting";
    });
  }
  std::unique_ptr<rawClient> waiting_;
};

TEST_F(FixedJournalTest, FiltersAndTheCountAnswerFromTheServer) {
  struct row {
    const char* query;
    std::vector<int> seqs;
  };
  const row rows[] = {
      {"", {1, 2, 3, 4, 6, 7}},
      {"kind=exchange|action", {1, 2, 3, 4, 5, 6, 7}},
      {"kind=action", {5}},
      {"kind=!exchange", {5}},
      {"order=newest&limit=2", {7, 6}},
      {"order=newest&before=6&limit=2", {4, 3}},
      {"order=newest&after=3", {7, 6, 4}},
      {"after=2&limit=2", {3, 4}},
      {"after=2&before=4", {3}},
      {"method=GET", {4}},
      {"method=!POST", {4}},
      {"path=/v1/config", {1, 2}},
      {"path=/v1/*", {1, 2, 3, 4, 6}},
      {"path=/api/**", {7}},
      {"path=/v1/config|/v1/services", {1, 2, 3, 6}},
      {"path=!/v1/*", {7}},
      {"path=/v1/%2A", {1, 2, 3, 4, 6}},  // decoded before it is read
      {"status=402", {1, 2}},
      {"status=4xx", {1, 2, 4}},
      {"status=5xx|2xx", {3, 6}},
      {"status=none", {7}},
      {"status=!4xx", {3, 6, 7}},
      {"state=waiting", {7}},
      {"state=answered", {1, 2, 3, 4, 6}},
      {"installation=dev-a", {1, 7}},
      {"installation=dev-b|dev-a", {1, 2, 7}},
      {"installation=dev-c", {}},
      {"qr=q-7", {7}},
      {"text=needle", {3}},  // ASCII case ignored
      {"text=dev-b", {2}},
      {"text=fault_add&kind=action", {5}},
      {"text=%2Fv1%2Fservices&kind=exchange|action", {3, 5, 6}},  // the rule's path is in the action
      {"path=/v1/services&status=5xx", {6}},
      {"kind=exchange|action&path=/v1/services", {3, 6}},  // an action passes no exchange filter
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    EXPECT_EQ(seqsOf(apiJSON("GET", std::string("/api/exchanges?") + r.query)), r.seqs);
    const std::string q = r.query;
    if (q.find("order") != std::string::npos || q.find("limit") != std::string::npos) continue;
    const json::value count = apiJSON("GET", "/api/exchanges/count?" + q);
    EXPECT_EQ(number(at(count, "count")), static_cast<double>(r.seqs.size()));
  }
}

TEST_F(FixedJournalTest, AnUnknownParameterOrABadValueIsRefusedByName) {
  struct row {
    const char* target;
    const char* named;
  };
  const row rows[] = {
      {"/api/exchanges?paths=/v1", "paths"},
      {"/api/exchanges?status=600", "status"},
      {"/api/exchanges?status=6xx", "status"},
      {"/api/exchanges?status=", "status"},
      {"/api/exchanges?status=402|", "status"},
      {"/api/exchanges?state=done", "state"},
      {"/api/exchanges?kind=page", "kind"},
      {"/api/exchanges?method=|GET", "method"},
      {"/api/exchanges?order=up", "order"},
      {"/api/exchanges?path=v1", "path"},
      {"/api/exchanges?path=/a/**x", "path"},
      {"/api/exchanges?text=", "text"},
      {"/api/exchanges?before=0", "before"},
      {"/api/exchanges?after=x", "after"},
      {"/api/exchanges?limit=1001", "limit"},
      {"/api/exchanges?wait=60001", "wait"},
      {"/api/exchanges?min=2", "min"},
      {"/api/exchanges?wait=10&min=11&limit=10", "min"},
      {"/api/exchanges/count?limit=5", "limit"},
      {"/api/exchanges/count?wait=5", "wait"},
      {"/api/exchanges/count?installation=", "installation"},
      {"/api/exchanges.har?order=newest", "order"},
      {"/api/exchanges.har?qr=", "qr"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    const response got = api("GET", r.target);
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_NE(text(at(parsed(got.body), "error")).find(r.named), std::string::npos) << got.body;
  }
}

// A wait counts settled exchanges unless it names a state: the registration that waits
// answers a wait for state=waiting at once, and one for its path once it ends.
TEST_F(FixedJournalTest, AWaitCountsSettledExchangesUnlessItNamesAState) {
  const response now = api("GET", "/api/exchanges?path=/api/v1/generate_qr&state=waiting&wait=5000");
  EXPECT_EQ(now.header("Inspector-Wait"), "matched");
  EXPECT_EQ(seqsOf(parsed(now.body)), (std::vector<int>{7}));

  rawClient c(inspectorPort());
  c.send(listRequest("/api/exchanges?path=/api/v1/generate_qr&wait=10000"));
  EXPECT_TRUE(c.quietFor(200ms)) << "answered while the registration still waits";
  apiJSON("POST", "/api/pairings/q-7/expire");
  const auto ended = c.readResponse(false, 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->header("Inspector-Wait"), "matched");
  const json::array xs = items(parsed(ended->body));
  ASSERT_EQ(xs.size(), 1u);
  EXPECT_EQ(number(at(xs[0], "status")), 408);
  EXPECT_NE(text(at(xs[0], "state")), "waiting");
}

TEST_F(JournalAPITest, AWaitIsAnsweredByTheRequestThatComesOrRunsOut) {
  EXPECT_EQ(call("POST", "/v1/services").status, 200);
  journalWhen(answeredCount(1));

  // Nothing comes: 200 with what there is, told apart by its header.
  const auto start = std::chrono::steady_clock::now();
  const response none = api("GET", "/api/exchanges?after=1&wait=300");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.header("Inspector-Wait"), "timed-out");
  EXPECT_EQ(none.body, "[]\n");

  // The config request the app sends, with its answer, in one call.
  rawClient c(inspectorPort());
  c.send(listRequest("/api/exchanges?after=1&path=/v1/config&installation=dev-w&wait=20000"));
  EXPECT_TRUE(c.quietFor(100ms));
  EXPECT_EQ(call("POST", "/v1/services").status, 200);       // not what it waits for
  EXPECT_EQ(call("POST", "/v1/config", configBody("dev-x")).status, 402);  // nor this
  EXPECT_TRUE(c.quietFor(100ms));
  EXPECT_EQ(call("POST", "/v1/config", configBody("dev-w")).status, 402);
  const auto got = c.readResponse(false, 5s);
  ASSERT_TRUE(got) << "the wait was not answered";
  EXPECT_EQ(got->header("Inspector-Wait"), "matched");
  const json::array xs = items(parsed(got->body));
  ASSERT_EQ(xs.size(), 1u);
  EXPECT_EQ(number(at(xs[0], "seq")), 4);
  EXPECT_EQ(number(at(xs[0], "status")), 402);
  EXPECT_EQ(text(at(xs[0], "state")), "answered");

  // min: the first of two is not enough.
  rawClient two(inspectorPort());
  two.send(listRequest("/api/exchanges?after=4&path=/v1/services&wait=20000&min=2"));
  EXPECT_EQ(call("POST", "/v1/services").status, 200);
  EXPECT_TRUE(two.quietFor(200ms));
  EXPECT_EQ(call("POST", "/v1/services").status, 200);
  const auto both = two.readResponse(false, 5s);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->header("Inspector-Wait"), "matched");
  EXPECT_EQ(seqsOf(parsed(both->body)), (std::vector<int>{5, 6}));
}

// Past journalWaits::maxWaits waits at once, another is refused; the others go on.
TEST_F(JournalAPITest, WaitsAreBoundedInNumber) {
  if (httpserver::raiseOpenFileLimit() < 2 * gateway::journalWaits::maxWaits + 100) {
    GTEST_SKIP() << "too few open files allowed for the waits and their connections";
  }
  std::vector<std::unique_ptr<rawClient>> waits;
  for (std::size_t i = 0; i < gateway::journalWaits::maxWaits; ++i) {
    waits.push_back(std::make_unique<rawClient>(inspectorPort()));
    waits.back()->send(listRequest("/api/exchanges?path=/v1/services&wait=30000"));
  }
  // Each is in place once the one after it was answered: the thread serves them in turn.
  for (int attempt = 0; attempt < 500 && app_->inspector()->waiting() < gateway::journalWaits::maxWaits; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(app_->inspector()->waiting(), gateway::journalWaits::maxWaits);
  const response refused = api("GET", "/api/exchanges?wait=100");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("1024"), std::string::npos);
  EXPECT_EQ(call("POST", "/v1/services").status, 200);
  for (auto& w : waits) {
    const auto r = w->readResponse(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Inspector-Wait"), "matched");
  }
}

// A listing ends before the entry that would take it past its bound; paging on with
// after (or before, newest first) the last seq brings the rest, each once.
TEST_F(JournalAPITest, AListingIsCutAtItsBoundAndContinued) {
  // Each body's '<' is six bytes in JSON: about 370 KB an exchange.
  const std::string body(60'000, '<');
  constexpr int sent = 24;
  for (int i = 0; i < sent; ++i) ASSERT_EQ(call("POST", "/v1/services", body).status, 200);
  journalWhen([](const json::array& xs) { return !xs.empty(); });

  for (const bool newest : {false, true}) {
    SCOPED_TRACE(newest ? "newest first" : "oldest first");
    std::vector<int> all;
    std::uint64_t cursor = 0;
    for (int page = 0; page < sent; ++page) {
      std::string target = std::string("/api/exchanges?limit=1000") + (newest ? "&order=newest" : "");
      if (cursor != 0) target += (newest ? "&before=" : "&after=") + std::to_string(cursor);
      rawClient c(inspectorPort());
      c.send(listRequest(target));
      const auto r = c.readResponse(false, 10s);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
      EXPECT_LE(r->body.size(), 4u << 20);
      const std::vector<int> seqs = seqsOf(parsed(r->body));
      if (seqs.empty()) break;
      if (page == 0) {
        EXPECT_LT(seqs.size(), static_cast<std::size_t>(sent)) << "not cut";
        EXPECT_GT(r->body.size(), 3u << 20) << "cut well before its bound";
        EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
      }
      all.insert(all.end(), seqs.begin(), seqs.end());
      cursor = static_cast<std::uint64_t>(seqs.back());
    }
    std::vector<int> expected;
    for (int i = 1; i <= sent; ++i) expected.push_back(newest ? sent + 1 - i : i);
    EXPECT_EQ(all, expected);
  }
  // A short listing comes whole, with its length.
  const response small = api("GET", "/api/exchanges?path=/v1/config");
  EXPECT_FALSE(small.header("Content-Length").empty());
}

TEST_F(JournalAPITest, TheInspectorsActionsAreInTheTimelineAndTheStream) {
  eventReader events(inspectorPort(), ownHost());
  ASSERT_TRUE(events.next());  // ready
  EXPECT_EQ(call("POST", "/v1/services").status, 200);                                         // 1
  const json::value rule =
      apiJSON("POST", "/api/faults", R"({"path":"/v1/config","action":"delay","ms":1})", 201);  // 2
  apiJSON("DELETE", "/api/faults/" + std::to_string(static_cast<int>(number(at(rule, "id")))));  // 3
  apiJSON("DELETE", "/api/faults");                                                               // 4
  auto first = waitingRegistration(R"({"qr_uuid":"q-a","installation_uuid":"i","app_version":"a","os_version":"o"})");  // 5
  apiJSON("POST", "/api/pairings/q-a/scan",
          R"({"config":"c","service_info":{},"supported_protocols":["p"]})");                   // 6
  auto second = waitingRegistration(R"({"qr_uuid":"q-b","installation_uuid":"i","app_version":"a","os_version":"o"})");  // 7
  apiJSON("POST", "/api/pairings/q-b/expire");                                                    // 8

  journalWhen(answeredCount(3));
  const json::array all = items(apiJSON("GET", "/api/exchanges?kind=exchange|action"));
  std::vector<std::string> kinds;
  for (const auto& x : all) {
    kinds.push_back(at(x, "kind").asString() ? text(at(x, "action")) : text(at(x, "path")));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"/v1/services", "fault_add", "fault_remove", "fault_clear",
                                             "/api/v1/generate_qr", "scan", "/api/v1/generate_qr", "expire"}));
  EXPECT_EQ(seqsOf(apiJSON("GET", "/api/exchanges?kind=exchange|action")),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  const json::value& added = at(all[1], "detail");
  EXPECT_EQ(text(at(added, "path")), "/v1/config");
  EXPECT_EQ(text(at(added, "action")), "delay");
  EXPECT_EQ(number(at(at(all[2], "detail"), "id")), number(at(rule, "id")));
  EXPECT_EQ(number(at(at(all[3], "detail"), "removed")), 0);
  EXPECT_EQ(text(at(at(all[5], "detail"), "qr_uuid")), "q-a");
  EXPECT_EQ(text(at(at(all[7], "detail"), "qr_uuid")), "q-b");
  EXPECT_FALSE(text(at(all[5], "at")).empty());

  // A reset empties the journal and is then its first entry.
  const json::value counts = apiJSON("POST", "/api/reset");
  const json::array after = items(apiJSON("GET", "/api/exchanges?kind=exchange|action"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(text(at(after[0], "action")), "reset");
  EXPECT_EQ(number(at(at(after[0], "detail"), "exchanges")), number(at(counts, "exchanges")));
  EXPECT_EQ(number(at(after[0], "seq")), 9);
  EXPECT_TRUE(items(apiJSON("GET", "/api/exchanges")).empty());  // exchanges only, as before

  std::vector<std::string> told;
  while (auto e = events.next(2s)) {
    if (e->name == "action") told.push_back(text(at(parsed(e->data), "action")));
    if (told.size() == 6) break;
  }
  EXPECT_EQ(told, (std::vector<std::string>{"fault_add", "fault_remove", "fault_clear", "scan", "expire", "reset"}));
}

}  // namespace
