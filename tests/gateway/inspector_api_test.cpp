// The inspector's API as a route table: which path goes to which handler, the
// parameters each path takes, and what its controls tell the event stream.
#include "support/inspector_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::rawClient;
using testing_support::response;
using namespace testing_support::inspection;
using testing_support::inspection::text;

TEST_F(InspectorTest, QueriesTakeOnlyTheParametersTheirPathNames) {
  struct row {
    const char* target;
    int status;
    const char* named;  // what the error must name
  };
  const row rows[] = {
      {"/api/exchanges?after=0&limit=5", 200, nullptr},
      {"/api/exchanges?", 200, nullptr},
      {"/api/exchanges?paths=/v1/services", 400, "paths"},
      {"/api/exchanges?limit=1&limit=2", 400, "limit"},
      {"/api/exchanges?li%6Dit=1", 200, nullptr},  // names are percent-decoded too
      {"/api/exchanges?limit=%zz", 400, "encoded"},
      {"/api/exchanges?limit=0", 400, "limit"},
      {"/api/ledger?limit=3", 200, nullptr},
      {"/api/ledger?after=3", 400, "after"},
      {"/api/pairings?x", 400, "x"},
      {"/api/captchas?limit=1", 400, "limit"},
      {"/api/faults?id=1", 400, "id"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    const response got = api("GET", r.target);
    EXPECT_EQ(got.status, r.status) << got.body;
    if (r.named != nullptr) {
      EXPECT_NE(text(at(parsed(got.body), "error")).find(r.named), std::string::npos) << got.body;
    }
  }
}

// A path's parameter is any text, slashes included: QR ids are opaque.
TEST_F(InspectorTest, AnIdWithASlashReachesItsRoute) {
  auto waiting = waitingRegistration(R"({"qr_uuid":"tv/1","installation_uuid":"i","app_version":"a","os_version":"o"})");
  const json::value got = apiJSON("POST", "/api/pairings/tv%2F1/expire");
  EXPECT_EQ(text(at(got, "qr_uuid")), "tv/1");
  const auto reply = waiting->readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  // The longest pattern wins: ".../scan" is the scan route, not an id that ends in it.
  EXPECT_EQ(api("GET", "/api/pairings/tv%2F1/scan").status, 405);
}

TEST_F(InspectorTest, TheControlsTellTheEventStream) {
  eventReader events(inspectorPort(), ownHost());
  ASSERT_EQ(events.status(), 200);
  ASSERT_TRUE(events.next());  // ready

  // A rule's hit changes its count: the page hears of it.
  apiJSON("POST", "/api/faults", R"({"path":"/v1/services","action":"status","status":503,"times":1})", 201);
  ASSERT_TRUE(events.until("faults"));
  EXPECT_EQ(call("POST", "/v1/services").status, 503);
  EXPECT_TRUE(events.until("faults"));

  // A reset ends the waiting registrations, and says so of each.
  auto waiting = waitingRegistration();
  ASSERT_TRUE(events.until("pairing", "registered"));
  apiJSON("POST", "/api/reset");
  const auto expired = events.until("pairing", "\"event\":\"expired\"");
  ASSERT_TRUE(expired);
  EXPECT_EQ(text(at(parsed(expired->data), "qr_uuid")), "q-1");
  EXPECT_EQ(text(at(parsed(expired->data), "cause")), "reset");
}

TEST_F(InspectorTest, TheChallengeListKeepsTheNewestThousand) {
  std::string first;
  std::string last;
  for (int i = 0; i < 1001; ++i) {
    last = issueChallenge();
    if (i == 0) first = last;
  }
  const json::value all = apiJSON("GET", "/api/captchas");
  const json::array& listed = items(all);
  ASSERT_EQ(listed.size(), 1000u);
  EXPECT_EQ(text(at(listed.back(), "id")), last);
  for (const json::value& c : listed) EXPECT_NE(text(at(c, "id")), first);
  // Still live in the store, only no longer listed.
  EXPECT_EQ(apiJSON("GET", "/api/captchas/" + first).asObject() != nullptr, true);
}

}  // namespace

namespace {

// Ids from outside are shown cut: however long a client's ids, the listings and events
// of the inspector stay small, and no reader is disconnected for them.
TEST_F(InspectorTest, LongIdsFromOutsideAreShownCut) {
  eventReader events(inspectorPort(), ownHost());
  ASSERT_EQ(events.status(), 200);
  ASSERT_TRUE(events.next());  // ready
  const std::string huge(1'000'000, '<');
  const std::string config =
      R"({"service_type":"velmora-free","refresh_captcha":true,"installation_uuid":")" + huge + "\"}";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("POST", "/v1/config", config).status, 200);  // a fresh challenge
  const std::string long400k(400'000, '<');  // two of them within the 1 MiB a body may have
  auto waiting = waitingRegistration(R"({"qr_uuid":")" + long400k + R"(","installation_uuid":")" + long400k +
                                     R"(","app_version":"1","os_version":"1"})");

  const std::string cut = std::string(256, '<') + "\u2026";
  const response captchas = api("GET", "/api/captchas");
  EXPECT_LT(captchas.body.size(), 5u * 12'000) << "five challenges with their pictures";
  const json::value listed = parsed(captchas.body);
  ASSERT_EQ(items(listed).size(), 5u);
  EXPECT_EQ(text(at(items(listed)[0], "ledger_key")), cut);
  const response ledger = api("GET", "/api/ledger");
  EXPECT_LT(ledger.body.size(), 3'000u);
  const response pairings = api("GET", "/api/pairings");
  EXPECT_LT(pairings.body.size(), 5'000u);  // each "<" written as six bytes
  const json::value registration = items(parsed(pairings.body)).at(0);
  EXPECT_EQ(text(at(registration, "qr_uuid")), cut);
  EXPECT_EQ(text(at(registration, "installation_uuid")), cut);

  // The reader got every challenge's event, and no overflow.
  for (int i = 0; i < 5; ++i) {
    const auto issued = events.until("captcha", "issued");
    ASSERT_TRUE(issued) << "event " << i;
    EXPECT_EQ(text(at(parsed(issued->data), "ledger_key")), cut);
  }
  EXPECT_TRUE(events.until("pairing", "registered"));
  for (const std::string& name : events.seen) EXPECT_NE(name, "overflow");
}

}  // namespace
