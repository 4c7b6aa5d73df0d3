// Tests on two devices against one mock: a reset scoped to one installation or one QR id
// takes that one's part away and leaves the other's.
#include "support/inspector_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::rawClient;
using testing_support::response;
using namespace testing_support::inspection;
using testing_support::inspection::text;

std::string configFor(std::string_view installation) {
  return R"({"service_type":"velmora-free","installation_uuid":")" + std::string(installation) + "\"}";
}
std::string registrationFor(std::string_view qr) {
  return R"({"qr_uuid":")" + std::string(qr) + R"(","installation_uuid":"tv","app_version":"1","os_version":"1"})";
}

TEST_F(InspectorTest, AResetOfOneInstallationLeavesTheOthers) {
  for (const char* device : {"emu-1", "emu-2"}) {
    EXPECT_EQ(call("POST", "/v1/config", configFor(device)).status, 402);
    EXPECT_EQ(call("POST", "/v1/config", configFor(device)).status, 402);
  }
  journalWhen(answeredCount(4));

  const json::value counts = apiJSON("POST", "/api/reset", R"({"installation":"emu-1"})");
  EXPECT_EQ(text(at(counts, "installation")), "emu-1");
  EXPECT_EQ(number(at(counts, "exchanges")), 2);
  EXPECT_EQ(number(at(counts, "ledger_keys")), 1);
  EXPECT_EQ(number(at(counts, "captchas")), 2);
  EXPECT_EQ(number(at(counts, "pairings")), 0);

  const json::value left = apiJSON("GET", "/api/exchanges");
  ASSERT_EQ(items(left).size(), 2u);
  for (const json::value& x : items(left)) EXPECT_NE(text(at(at(x, "request_body"), "text")).find("emu-2"), std::string::npos);
  const json::value challenges = apiJSON("GET", "/api/captchas");
  ASSERT_EQ(items(challenges).size(), 2u);
  for (const json::value& c : items(challenges)) EXPECT_EQ(text(at(c, "ledger_key")), "emu-2");
  const json::value ledger = apiJSON("GET", "/api/ledger");
  for (const json::value& k : items(ledger)) {
    EXPECT_EQ(number(at(k, "requests")), text(at(k, "key")) == "emu-2" ? 2 : 0) << text(at(k, "key"));
  }
  // The reset itself stays in the record.
  const json::value actions = apiJSON("GET", "/api/exchanges?kind=action");
  ASSERT_EQ(items(actions).size(), 1u);
  EXPECT_EQ(text(at(items(actions)[0], "action")), "reset");
}

TEST_F(InspectorTest, AResetOfOneQRIdEndsOnlyItsRegistration) {
  auto first = waitingRegistration(registrationFor("qr-a"));
  auto second = waitingRegistration(registrationFor("qr-b"));
  for (int attempt = 0; attempt < 200 && items(apiJSON("GET", "/api/pairings")).size() < 2; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  const json::value counts = apiJSON("POST", "/api/reset", R"({"qr":"qr-a"})");
  EXPECT_EQ(number(at(counts, "pairings")), 1);
  EXPECT_EQ(number(at(counts, "exchanges")), 1);
  const auto ended = first->readResponse();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 408);
  const json::value waiting = apiJSON("GET", "/api/pairings");
  ASSERT_EQ(items(waiting).size(), 1u);
  EXPECT_EQ(text(at(items(waiting)[0], "qr_uuid")), "qr-b");
  api("POST", "/api/pairings/qr-b/expire");
}

TEST_F(InspectorTest, AResetTakesOnlyAScope) {
  for (const char* body : {"[]", "{\"installation\":\"\"}", "{\"installation\":1}", "{\"device\":\"x\"}",
                           "{\"installation\":\"a\",\"qr\":\"b\"}", "{"}) {
    SCOPED_TRACE(body);
    const response r = api("POST", "/api/reset", body);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_EQ(api("POST", "/api/reset", "{}").status, 200);
}

// A scoped reset takes the fault rules of its own installation or QR id, and leaves the
// other device's to go on applying.
TEST_F(InspectorTest, AScopedResetTakesOnlyItsOwnFaultRules) {
  apiJSON("POST", "/api/faults", R"({"path":"/v1/config","installation":"emu-1","action":"status","status":503})", 201);
  apiJSON("POST", "/api/faults", R"({"path":"/v1/config","installation":"emu-2","action":"status","status":502})", 201);
  apiJSON("POST", "/api/faults", R"({"path":"/api/v1/scan_qr","qr":"qr-a","action":"status","status":500})", 201);
  apiJSON("POST", "/api/faults", R"({"path":"/api/v1/scan_qr","action":"delay","ms":0})", 201);

  EXPECT_EQ(number(at(apiJSON("POST", "/api/reset", R"({"installation":"emu-1"})"), "faults")), 1);
  EXPECT_EQ(call("POST", "/v1/config", configFor("emu-1")).status, 402);
  EXPECT_EQ(call("POST", "/v1/config", configFor("emu-2")).status, 502);
  EXPECT_EQ(number(at(apiJSON("POST", "/api/reset", R"({"qr":"qr-a"})"), "faults")), 1);
  EXPECT_EQ(number(at(apiJSON("POST", "/api/reset", R"({"qr":"qr-b"})"), "faults")), 0);
  const json::value left = apiJSON("GET", "/api/faults");
  ASSERT_EQ(items(left).size(), 2u);
  EXPECT_EQ(text(at(items(left)[0], "installation")), "emu-2");
  EXPECT_TRUE(at(items(left)[1], "qr").type() == json::value::kind::null);
}

}  // namespace
