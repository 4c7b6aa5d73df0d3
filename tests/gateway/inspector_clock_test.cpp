// The inspector's side of the gateway's clock: reading it, moving it through
// POST /api/clock/advance, and every time the inspector shows following the move.
#include "support/inspector_fixture.hpp"
#include "support/wall_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::rawClient;
using testing_support::response;
using namespace testing_support::inspection;
using testing_support::inspection::text;
using testing_support::near;
using testing_support::wallTime;
using testing_support::timeOf;

std::string advanceBody(std::string_view seconds) { return "{\"seconds\":" + std::string(seconds) + "}"; }

class InspectorClockTest : public InspectorTest {
 protected:
  json::value advance(std::string_view seconds) { return apiJSON("POST", "/api/clock/advance", advanceBody(seconds)); }
};

TEST_F(InspectorClockTest, ReadsTheOffsetAndTheInstantDurationsAreMeasuredOn) {
  const json::value before = apiJSON("GET", "/api/clock");
  EXPECT_EQ(number(at(before, "offset_seconds")), 0);
  EXPECT_EQ(text(at(before, "offset")), "0s");
  EXPECT_TRUE(near(timeOf(at(before, "now")), std::chrono::system_clock::now()));

  const json::value moved = advance("90.25");
  EXPECT_EQ(number(at(moved, "offset_seconds")), 90.25);
  EXPECT_EQ(text(at(moved, "offset")), "1m30.25s");
  EXPECT_TRUE(near(timeOf(at(moved, "now")), std::chrono::system_clock::now() + 90250ms));
  EXPECT_EQ(app_->clock().offset(), 90250ms);
  // GET tells the same; a reset leaves the clock where it is.
  apiJSON("POST", "/api/reset");
  EXPECT_EQ(number(at(apiJSON("GET", "/api/clock"), "offset_seconds")), 90.25);
  EXPECT_EQ(text(at(advance("86400"), "offset")), "24h1m30.25s");
}

// Forward only, by at most 30 days a call: anything else is 400 and moves nothing.
TEST_F(InspectorClockTest, RefusesEveryOtherAdvance) {
  const std::string bodies[] = {
      "",
      "[]",
      "null",
      "60",
      "{}",
      R"({"seconds":null})",
      R"({"seconds":"60"})",
      R"({"seconds":true})",
      R"({"seconds":[60]})",
      R"({"seconds":0})",
      R"({"seconds":-0.0})",
      R"({"seconds":-1})",
      R"({"seconds":2592000.001})",
      R"({"seconds":1e999})",
      R"({"seconds":1e-12})",
      R"({"seconds":60,"minutes":1})",
      R"({"seconds":60)",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const response r = api("POST", "/api/clock/advance", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(text(at(parsed(r.body), "error")).empty()) << r.body;
  }
  EXPECT_EQ(api("POST", "/api/clock/advance?seconds=60", advanceBody("60")).status, 400);
  EXPECT_EQ(api("GET", "/api/clock?x=1").status, 400);
  EXPECT_EQ(api("PUT", "/api/clock/advance", advanceBody("60")).status, 405);
  EXPECT_EQ(app_->clock().offset(), 0ns);

  // Thirty days is the most one call takes; the offset in all is bounded too.
  EXPECT_EQ(number(at(advance("2592000"), "offset_seconds")), 2592000);
  while (app_->clock().advance(gateway::maxClockAdvance)) {
  }
  ASSERT_TRUE(app_->clock().advance(gateway::maxClockOffset - app_->clock().offset()));
  const auto full = app_->clock().offset();
  const response refused = api("POST", "/api/clock/advance", advanceBody("1"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(text(at(parsed(refused.body), "error")).find("ahead in all"), std::string::npos) << refused.body;
  EXPECT_EQ(app_->clock().offset(), full);
}

// Each advance is told first, then what follows from it: the challenges it aged purged,
// the registrations past their limit expired.
TEST_F(InspectorClockTest, AnAdvanceIsToldBeforeWhatFollowsFromIt) {
  const std::string id = issueChallenge();
  auto waiting = waitingRegistration();
  eventReader events(inspectorPort(), ownHost());
  ASSERT_TRUE(events.next());  // ready
  advance("600");
  const auto moved = events.until("clock");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->data, R"({"event":"advanced","seconds":600,"offset_seconds":600})");
  for (const std::string& name : events.seen) EXPECT_TRUE(name == "exchange" || name == "clock") << name;
  const auto purged = events.until("captcha");
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->data, R"({"event":"purged","id":")" + id + R"(","cause":"age"})");
  const auto expired = events.until("pairing");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->data, R"({"event":"expired","qr_uuid":"q-1","cause":"timeout"})");
  EXPECT_EQ(waiting->readResponse(false, 5s).value_or(response{}).withoutDate(), timeoutReply);
}

// A registration's deadline shows closer after an advance; one across its limit is
// answered 408 at once, long before its two minutes.
TEST_F(InspectorClockTest, AnAdvanceAcrossTheWaitLimitAnswersAtOnce) {
  auto waiting = waitingRegistration();
  const auto registered = items(apiJSON("GET", "/api/pairings"));
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(near(timeOf(at(registered[0], "expires")), std::chrono::system_clock::now() + 120s));

  advance("100");
  const auto later = items(apiJSON("GET", "/api/pairings"));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(near(timeOf(at(later[0], "expires")), std::chrono::system_clock::now() + 20s));
  EXPECT_EQ(text(at(later[0], "registered")), text(at(registered[0], "registered"))) << "a wall-clock time";
  EXPECT_TRUE(waiting->quietFor(200ms));

  const auto start = std::chrono::steady_clock::now();
  advance("20");
  const auto reply = waiting->readResponse(false, 30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->withoutDate(), timeoutReply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(items(apiJSON("GET", "/api/pairings")).empty());
}

// A registration's life of a minute and a wait of an hour.
class InspectorLongWaitTest : public InspectorClockTest {
 protected:
  gateway::pairingDurations durations() const override { return {60s, 1h}; }
};

// Past the pairing's life before the scan: it is listed no more and the scan finds
// nothing, while its client still waits; an advance to its wait limit answers it.
TEST_F(InspectorLongWaitTest, AnAdvancePastThePairingsLifeBeforeTheScan) {
  auto waiting = waitingRegistration();
  advance("61");
  EXPECT_TRUE(items(apiJSON("GET", "/api/pairings")).empty());
  EXPECT_EQ(api("POST", "/api/pairings/q-1/scan", R"({"config":"c","service_info":{},"supported_protocols":[]})").status,
            404);
  EXPECT_EQ(call("POST", "/api/v1/scan_qr",
                 R"({"qr_uuid":"q-1","config":"c","service_info":{},"supported_protocols":[],)"
                 R"("auth_data":{"api_key":"k"},"installation_uuid":"i","app_version":"a","os_version":"o"})")
                .status,
            404);
  EXPECT_TRUE(waiting->quietFor(200ms));
  advance("3600");
  EXPECT_EQ(waiting->readResponse(false, 10s).value_or(response{}).withoutDate(), timeoutReply);
}

// A challenge's age counts on the gateway's clock: its `expires` shows sooner after an
// advance, and ten minutes in all purge it, so that the app's answer meets a challenge
// that is gone.
TEST_F(InspectorClockTest, AChallengeAnsweredAfterTenMinutesIsGone) {
  const std::string id = issueChallenge();
  const std::string other = issueChallenge();
  const std::string digits = text(at(apiJSON("GET", "/api/captchas/" + id), "digits"));
  const auto listed = items(apiJSON("GET", "/api/captchas"));
  ASSERT_EQ(listed.size(), 2u);
  const wallTime issued = timeOf(at(listed[0], "issued"));
  EXPECT_TRUE(near(timeOf(at(listed[0], "expires")), issued + 10min));

  advance("300");
  const auto halfway = items(apiJSON("GET", "/api/captchas"));
  ASSERT_EQ(halfway.size(), 2u);
  EXPECT_EQ(text(at(halfway[0], "issued")), text(at(listed[0], "issued")));
  EXPECT_TRUE(near(timeOf(at(halfway[0], "expires")), issued + 5min));

  advance("300");
  EXPECT_TRUE(items(apiJSON("GET", "/api/captchas")).empty());
  for (const std::string& gone : {id, other}) EXPECT_EQ(api("GET", "/api/captchas/" + gone).status, 404);
  const response answer = call("POST", "/v1/config",
                               R"({"service_type":"velmora-free","installation_uuid":"inst-1","captcha_id":")" + id +
                                   R"(","captcha_solution":")" + digits + "\"}");
  EXPECT_EQ(answer.status, 402);
  EXPECT_EQ(text(at(parsed(answer.body), "error")), "invalid_captcha");
}

// One challenge ended on demand, as the purge would end it; the others stay.
TEST_F(InspectorClockTest, AChallengeExpiredOnDemandIsGone) {
  eventReader events(inspectorPort(), ownHost());
  ASSERT_TRUE(events.next());  // ready
  const std::string id = issueChallenge();
  const std::string kept = issueChallenge();
  const std::string digits = text(at(apiJSON("GET", "/api/captchas/" + id), "digits"));

  const response expired = api("POST", "/api/captchas/" + id + "/expire");
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(expired.body, R"({"id":")" + id + R"(","event":"expired"})" "\n");
  const auto told = events.until("captcha", "purged");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->data, R"({"event":"purged","id":")" + id + R"(","cause":"inspector"})");

  for (const std::string& target : {"/api/captchas/" + id + "/expire", std::string("/api/captchas/nosuchchallenge/expire")}) {
    const response again = api("POST", target);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, "{\"error\":\"no live challenge with this id\"}\n");
  }
  EXPECT_EQ(api("GET", "/api/captchas/" + id + "/expire").status, 405);
  const auto listed = items(apiJSON("GET", "/api/captchas"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(text(at(listed[0], "id")), kept);

  const response answer = call("POST", "/v1/config",
                               R"({"service_type":"velmora-free","installation_uuid":"inst-1","captcha_id":")" + id +
                                   R"(","captcha_solution":")" + digits + "\"}");
  EXPECT_EQ(answer.status, 402);
  EXPECT_EQ(text(at(parsed(answer.body), "error")), "invalid_captcha");
}

}  // namespace
