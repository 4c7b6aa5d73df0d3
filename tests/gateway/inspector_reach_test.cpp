// What the inspector reaches beyond the clock: one installation's count in the ledger,
// and every waiting registration, replaced ones included.
#include "support/inspector_fixture.hpp"
#include "support/wall_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::rawClient;
using testing_support::response;
using namespace testing_support::inspection;
using testing_support::inspection::text;
using testing_support::near;
using testing_support::timeOf;

std::string configFor(std::string_view installation) {
  return R"({"service_type":"velmora-free","installation_uuid":")" + std::string(installation) + "\"}";
}

bool isNull(const json::value& v) { return v.type() == json::value::kind::null; }

// Two plain requests an installation may make in the window before it is challenged.
class InspectorLedgerTest : public InspectorTest {
 protected:
  void adjust(gateway::settings& s) const override {
    InspectorTest::adjust(s);
    s.freeRequests = 2;
  }
  int config(std::string_view installation) { return call("POST", "/v1/config", configFor(installation)).status; }
  json::value entryOf(std::string_view key) {
    const json::value all = apiJSON("GET", "/api/ledger");
    for (const json::value& e : items(all)) {
      if (text(at(e, "key")) == key) return e;
    }
    return {};
  }
};

// The window as the ledger holds it, one installation cleared as a correct answer clears
// it, and its next request under the limit again; the others keep their counts.
TEST_F(InspectorLedgerTest, OneInstallationsCountIsShownAndCleared) {
  for (const int expected : {200, 200, 402}) EXPECT_EQ(config("inst-1"), expected);
  EXPECT_EQ(config("inst-2"), 200);
  const json::value held = entryOf("inst-1");
  EXPECT_EQ(number(at(held, "requests")), 3);
  EXPECT_EQ(number(at(held, "in_window")), 3);
  // The oldest leaves the window a day after it came.
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(near(timeOf(at(held, "last")), now));
  EXPECT_TRUE(near(timeOf(at(held, "leaves")), now + 24h));
  EXPECT_LE(timeOf(at(held, "leaves")) - timeOf(at(held, "last")), 24h);

  const response cleared = api("DELETE", "/api/ledger/inst-1");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.header("Content-Type"), "application/json");
  std::string heldText = R"({"key":"inst-1","requests":3,"last":")" + text(at(held, "last")) +
                         R"(","in_window":3,"leaves":")" + text(at(held, "leaves")) + "\"}\n";
  EXPECT_EQ(cleared.body, heldText);
  const json::value after = entryOf("inst-1");
  EXPECT_EQ(number(at(after, "in_window")), 0);
  EXPECT_TRUE(isNull(at(after, "leaves")));
  EXPECT_TRUE(isNull(at(after, "last")));
  EXPECT_EQ(number(at(entryOf("inst-2"), "in_window")), 1);

  EXPECT_EQ(config("inst-1"), 200) << "under the limit again";
  EXPECT_EQ(number(at(entryOf("inst-1"), "in_window")), 1);
  for (const char* missing : {"/api/ledger/nobody", "/api/ledger/inst-1%2Fx", "/api/ledger/INST-1"}) {
    SCOPED_TRACE(missing);
    const response r = api("DELETE", missing);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"the ledger holds no such key\"}\n");
  }
  EXPECT_EQ(api("DELETE", "/api/ledger/inst-1?x=1").status, 400);
  EXPECT_EQ(api("DELETE", "/api/ledger").status, 405);
  // A request without an installation id is counted under "anonymous", which clears too.
  call("POST", "/v1/config", R"({"service_type":"velmora-free"})");
  EXPECT_EQ(api("DELETE", "/api/ledger/anonymous").status, 200);
}

// The free tier comes back as the window moves on: 24 hours of the gateway's clock after
// the oldest request, which `leaves` names; `last` shows the day the advance put behind.
TEST_F(InspectorLedgerTest, TheFreeTierIsBackAfterTwentyFourHours) {
  for (const int expected : {200, 200, 402}) EXPECT_EQ(config("inst-1"), expected);
  ASSERT_TRUE(app_->clock().advance(24h - 1min));
  const json::value almost = entryOf("inst-1");
  EXPECT_EQ(number(at(almost, "in_window")), 3);
  EXPECT_EQ(config("inst-1"), 402) << "its requests are still in the window";

  apiJSON("POST", "/api/clock/advance", R"({"seconds":60})");
  const json::value back = entryOf("inst-1");
  // The challenged request of a minute ago, as the gateway counts, is the one left; it
  // leaves the window a minute short of a day from now.
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(number(at(back, "in_window")), 1);
  EXPECT_TRUE(near(timeOf(at(back, "last")), now - 1min));
  EXPECT_TRUE(near(timeOf(at(back, "leaves")), now + 24h - 1min));
  EXPECT_EQ(config("inst-1"), 200);
}

class InspectorReplacedTest : public InspectorTest {
 protected:
  json::array pairings() {
    const json::value all = apiJSON("GET", "/api/pairings");
    return items(all);
  }
  // Two registrations under "q-1", the first replaced by the second; both wait.
  std::vector<std::unique_ptr<rawClient>> twoUnderOneID() {
    std::vector<std::unique_ptr<rawClient>> clients;
    for (const char* installation : {"first", "second"}) {
      clients.push_back(std::make_unique<rawClient>(port_));
      const std::size_t before = pairings().size();
      clients.back()->send(requestText("POST", "/api/v1/generate_qr",
                                       R"({"qr_uuid":"q-1","installation_uuid":")" + std::string(installation) +
                                           R"(","app_version":"1","os_version":"1"})"));
      for (int attempt = 0; attempt < 200 && pairings().size() <= before; ++attempt) std::this_thread::sleep_for(10ms);
    }
    return clients;
  }
  static void expectAnsweredSoon(std::vector<std::unique_ptr<rawClient>>& clients) {
    const auto start = std::chrono::steady_clock::now();
    for (auto& c : clients) {
      const auto reply = c->readResponse(false, 30s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->withoutDate(), timeoutReply);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "well before their two minutes";
  }
};

// A replaced registration waits on, unreachable by a scan: it is listed as such, and a
// reset answers it as it answers the one that replaced it.
TEST_F(InspectorReplacedTest, ResetAnswersReplacedRegistrationsToo) {
  auto clients = twoUnderOneID();
  const json::array listed = pairings();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(text(at(listed[0], "installation_uuid")), "first");
  EXPECT_TRUE(*at(listed[0], "replaced").asBool());
  EXPECT_EQ(text(at(listed[1], "installation_uuid")), "second");
  EXPECT_FALSE(*at(listed[1], "replaced").asBool());

  eventReader events(inspectorPort(), ownHost());
  ASSERT_TRUE(events.next());  // ready
  EXPECT_EQ(number(at(apiJSON("POST", "/api/reset"), "pairings")), 2);
  expectAnsweredSoon(clients);
  std::vector<std::string> told;
  for (int i = 0; i < 2; ++i) {
    const auto e = events.until("pairing", "expired");
    ASSERT_TRUE(e);
    told.push_back(e->data);
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{R"({"event":"expired","qr_uuid":"q-1","cause":"reset","replaced":true})",
                                            R"({"event":"expired","qr_uuid":"q-1","cause":"reset"})"}));
  EXPECT_TRUE(pairings().empty());
  EXPECT_EQ(api("POST", "/api/pairings/q-1/expire").status, 404);
}

// Expiring a QR id ends every registration waiting under it; a scan completes only the
// newest, and the replaced one's wait still ends when its own limit passes.
TEST_F(InspectorReplacedTest, ExpireAndTheClockReachReplacedRegistrations) {
  {
    auto clients = twoUnderOneID();
    EXPECT_EQ(api("POST", "/api/pairings/q-1/expire").body, "{\"qr_uuid\":\"q-1\",\"event\":\"expired\"}\n");
    expectAnsweredSoon(clients);
    EXPECT_TRUE(pairings().empty());
  }
  auto clients = twoUnderOneID();
  EXPECT_EQ(api("POST", "/api/pairings/q-1/scan", R"({"config":"c","service_info":{},"supported_protocols":[]})").status,
            200);
  EXPECT_EQ(clients[1]->readResponse(false, 10s).value_or(response{}).status, 200);
  const json::array left = pairings();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(*at(left[0], "replaced").asBool());

  eventReader events(inspectorPort(), ownHost());
  ASSERT_TRUE(events.next());  // ready
  apiJSON("POST", "/api/clock/advance", R"({"seconds":120})");
  EXPECT_EQ(clients[0]->readResponse(false, 10s).value_or(response{}).withoutDate(), timeoutReply);
  const auto expired = events.until("pairing", "expired");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->data, R"({"event":"expired","qr_uuid":"q-1","cause":"timeout","replaced":true})");
  EXPECT_TRUE(pairings().empty());
}

}  // namespace
