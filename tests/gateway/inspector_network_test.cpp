// The main port's network condition through the inspector: a preset or figures put in
// force, what a raw client then sees of the latency and the rate, what the journal
// records of it, and what the event stream and the actions tell. Times are held to their
// lower bounds only: a busy machine may always be slower.
#include "support/inspector_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using namespace testing_support::inspection;
using steadyClock = std::chrono::steady_clock;
using testing_support::rawClient;
using testing_support::inspection::text;

// What a client receives of one exchange on a connection the server closes after it.
struct arrival {
  std::string bytes;
  int reads = 0;
  steadyClock::time_point sent, first, last;
  bool reset = false;
};
arrival timedExchange(std::uint16_t port, const std::string& request) {
  rawClient c(port);
  arrival a;
  a.sent = steadyClock::now();
  c.send(request);
  char buffer[65536];
  for (const auto deadline = a.sent + 20s; steadyClock::now() < deadline;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      a.reset = n < 0 && errno == ECONNRESET;
      break;
    }
    a.last = steadyClock::now();
    if (a.reads++ == 0) a.first = a.last;
    a.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return a;
}
std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

const std::string catalogue = "POST /v1/services HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class NetworkTest : public InspectorTest {
 protected:
  // The newest exchange once it has ended.
  json::value newestExchange() {
    json::value newest;
    journalWhen([&](const json::array& xs) {
      if (xs.empty() || text(at(xs.back(), "state")) == "waiting") return false;
      newest = xs.back();
      return true;
    });
    return newest;
  }
};

// The emulator's GSM: 1,800 B/s each way, 350 ms give or take 200.
TEST_F(NetworkTest, APresetSlowsEveryExchangeUntilItIsRemoved) {
  const json::value set = apiJSON("PUT", "/api/network", R"({"preset":"emulator-gsm"})");
  EXPECT_EQ(text(at(set, "preset")), "emulator-gsm");
  EXPECT_EQ(number(at(set, "down")), 1800);
  EXPECT_EQ(text(at(at(apiJSON("GET", "/api/network"), "condition"), "preset")), "emulator-gsm");

  const arrival slow = timedExchange(port_, catalogue);
  ASSERT_NE(slow.bytes.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << slow.bytes;
  // Held 150 ms at least, then pieces of 180 bytes, a tenth of a second apart (the
  // first and the last read each give or take a piece's time).
  EXPECT_GE(slow.first - slow.sent, seconds(0.15 + 0.1));
  EXPECT_GE(slow.last - slow.sent, seconds(0.15 + double(slow.bytes.size()) / 1800));
  EXPECT_GE(slow.reads, 3);
  EXPECT_GE(slow.last - slow.first, seconds(double(slow.bytes.size() - 2 * 180) / 1800));
  const json::value x = newestExchange();
  const json::value& network = at(x, "network");
  EXPECT_EQ(text(at(network, "preset")), "emulator-gsm");
  EXPECT_EQ(number(at(network, "latency_ms")), 350);
  EXPECT_EQ(number(at(network, "jitter_ms")), 200);
  EXPECT_GE(number(at(network, "delay_ms")), 150);
  EXPECT_LE(number(at(network, "delay_ms")), 550);
  EXPECT_EQ(at(network, "reset").asBool() != nullptr && *at(network, "reset").asBool(), false);
  EXPECT_GE(number(at(x, "duration_us")), 1e6 * (0.15 + double(slow.bytes.size()) / 1800));

  EXPECT_EQ(number(at(apiJSON("DELETE", "/api/network"), "removed")), 1);
  EXPECT_EQ(at(apiJSON("GET", "/api/network"), "condition").type(), json::value::kind::null);
  const arrival plain = timedExchange(port_, catalogue);
  EXPECT_EQ(testing_support::maskDates(plain.bytes), testing_support::maskDates(slow.bytes));
  EXPECT_EQ(at(newestExchange(), "network").type(), json::value::kind::null);
  EXPECT_EQ(number(at(apiJSON("DELETE", "/api/network"), "removed")), 0);
}

// The request's body is read at `up`; a rule's delay adds to the latency, and the
// journal shows both.
TEST_F(NetworkTest, ACustomConditionGoesUnderAFaultRule) {
  apiJSON("PUT", "/api/network", R"({"up":4000,"latency_ms":300})");
  apiJSON("POST", "/api/faults", R"({"path":"/v1/config","action":"delay","ms":200})", 201);
  const std::string body = R"({"service_type":"velmora-free","installation_uuid":"inst-up","pad":")" +
                           std::string(4000, 'p') + "\"}";
  const arrival a = timedExchange(port_, requestText("POST", "/v1/config", body, "Connection: close\r\n"));
  ASSERT_NE(a.bytes.find("HTTP/1.1 402 "), std::string::npos) << a.bytes;
  // The head's read takes 512 bytes of the body, the first paced read a tenth of a
  // second's worth; the rest at 4,000 B/s.
  EXPECT_GE(a.first - a.sent, seconds(0.3 + 0.2 + double(body.size() - 512 - 400) / 4000));
  const json::value x = newestExchange();
  EXPECT_EQ(text(at(at(x, "fault"), "action")), "delay");
  const json::value& network = at(x, "network");
  EXPECT_EQ(at(network, "preset").type(), json::value::kind::null);
  EXPECT_EQ(at(network, "down").type(), json::value::kind::null);
  EXPECT_EQ(number(at(network, "up")), 4000);
  EXPECT_EQ(number(at(network, "delay_ms")), 300);
}

// A rule scoped to one installation chooses once the body is read: the condition's draw
// of the head goes under it then. Its own status goes before the condition's reset; the
// other installation, met by no rule, is reset by the condition and the journal says so.
TEST_F(NetworkTest, ARuleThatChoosesOnTheBodyGoesOverTheSameDraw) {
  apiJSON("PUT", "/api/network", R"({"latency_ms":150,"reset_share":1})");
  apiJSON("POST", "/api/faults", R"({"path":"/v1/config","installation":"emu-1","action":"status","status":503})", 201);
  const auto config = [&](const std::string& installation) {
    const std::string body = R"({"service_type":"velmora-free","installation_uuid":")" + installation + "\"}";
    return timedExchange(port_, requestText("POST", "/v1/config", body, "Connection: close\r\n"));
  };

  const arrival own = config("emu-1");
  ASSERT_EQ(own.bytes.rfind("HTTP/1.1 503 ", 0), 0u) << own.bytes;
  EXPECT_GE(own.first - own.sent, seconds(0.15));
  const json::value x = newestExchange();
  EXPECT_EQ(text(at(at(x, "fault"), "action")), "status");
  EXPECT_EQ(number(at(at(x, "network"), "delay_ms")), 150);
  EXPECT_FALSE(*at(at(x, "network"), "reset").asBool());

  const arrival other = config("emu-2");
  EXPECT_TRUE(other.reset);
  EXPECT_EQ(other.bytes, "");
  EXPECT_GE(std::chrono::steady_clock::now() - other.sent, seconds(0.15));
  const json::value y = newestExchange();
  EXPECT_EQ(at(y, "fault").type(), json::value::kind::null);
  EXPECT_TRUE(*at(at(y, "network"), "reset").asBool());
  EXPECT_EQ(number(at(at(y, "network"), "delay_ms")), 150);
}

TEST_F(NetworkTest, ABadConditionIsRefusedAndChangesNothing) {
  apiJSON("PUT", "/api/network", R"({"preset":"lte"})");
  struct row {
    const char* body;
    const char* named;
  };
  const row rows[] = {
      {"", "JSON object"},
      {"{", "JSON object"},
      {R"({"preset":"6g"})", "preset must be one of slow-3g, fast-3g, fast-4g, 3g, edge, lte, very-bad-network"},
      {R"({"preset":"lte","down":5})", "'down'"},
      {R"({"down":0})", "down"},
      {R"({"latency_ms":600000})", "latency_ms"},
      {R"({"reset_share":2})", "reset_share"},
      {R"({"loss":0.1})", "'loss'"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    const json::value got = apiJSON("PUT", "/api/network", r.body, 400);
    EXPECT_NE(text(at(got, "error")).find(r.named), std::string::npos) << text(at(got, "error"));
  }
  EXPECT_EQ(text(at(at(apiJSON("GET", "/api/network"), "condition"), "preset")), "lte");
  EXPECT_EQ(api("GET", "/api/network?preset=lte").status, 400);
  const testing_support::response post = api("POST", "/api/network", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, PUT, DELETE");
  // Only the first PUT was an action.
  EXPECT_EQ(items(apiJSON("GET", "/api/exchanges?kind=action")).size(), 1u);
}

// Every change is a `network` event and an action in the journal; a reset puts back the
// condition the gateway started with, here none.
TEST_F(NetworkTest, EveryChangeIsToldAndRecorded) {
  eventReader events(inspectorPort(), ownHost());
  ASSERT_TRUE(events.next());  // ready
  apiJSON("PUT", "/api/network", R"({"preset":"3g"})");
  const auto set = events.until("network");
  ASSERT_TRUE(set);
  EXPECT_EQ(text(at(at(parsed(set->data), "condition"), "preset")), "3g");
  apiJSON("DELETE", "/api/network");
  const auto cleared = events.until("network");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(at(parsed(cleared->data), "condition").type(), json::value::kind::null);
  apiJSON("PUT", "/api/network", R"({"latency_ms":1})");
  ASSERT_TRUE(events.until("network"));

  const json::array actions = items(apiJSON("GET", "/api/exchanges?kind=action"));
  ASSERT_EQ(actions.size(), 3u);
  const char* names[] = {"network_set", "network_clear", "network_set"};
  for (std::size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(text(at(actions[i], "action")), names[i]);
  EXPECT_EQ(text(at(at(at(actions[0], "detail"), "condition"), "preset")), "3g");
  EXPECT_EQ(text(at(at(at(actions[1], "detail"), "condition"), "preset")), "3g");
  EXPECT_EQ(number(at(at(at(actions[2], "detail"), "condition"), "latency_ms")), 1);

  apiJSON("POST", "/api/reset");
  const auto reset = events.until("network");
  ASSERT_TRUE(reset);
  EXPECT_EQ(at(parsed(reset->data), "condition").type(), json::value::kind::null);
  EXPECT_EQ(at(apiJSON("GET", "/api/network"), "condition").type(), json::value::kind::null);
}

// With a reset share of 1 every exchange is reset; the journal and the HAR say the
// condition did it.
TEST_F(NetworkTest, AResetShareOfOneResetsEveryExchange) {
  apiJSON("PUT", "/api/network", R"({"reset_share":1})");
  const arrival a = timedExchange(port_, catalogue);
  EXPECT_TRUE(a.reset);
  EXPECT_EQ(a.bytes, "");
  const json::value x = newestExchange();
  EXPECT_EQ(text(at(x, "state")), "refused");
  EXPECT_EQ(text(at(x, "reason")), "reset by a fault");
  EXPECT_EQ(at(x, "fault").type(), json::value::kind::null);
  ASSERT_NE(at(at(x, "network"), "reset").asBool(), nullptr);
  EXPECT_TRUE(*at(at(x, "network"), "reset").asBool());

  const testing_support::response har = api("GET", "/api/exchanges.har");
  const json::value entry = items(at(at(parsed(har.body), "log"), "entries")).back();
  EXPECT_EQ(number(at(at(entry, "_network"), "reset_share")), 1);
  EXPECT_TRUE(*at(at(entry, "_network"), "reset").asBool());
}

// Started with a condition (--network), a whole reset puts it back.
class StartedSlowTest : public NetworkTest {
 protected:
  void adjust(gateway::settings& s) const override {
    NetworkTest::adjust(s);
    const gateway::networkPreset* p = gateway::findNetworkPreset("edge");
    s.network = gateway::networkCondition{p->name, p->figures};
  }
};

TEST_F(StartedSlowTest, AResetPutsTheStartingConditionBack) {
  EXPECT_EQ(text(at(at(apiJSON("GET", "/api/network"), "condition"), "preset")), "edge");
  apiJSON("DELETE", "/api/network");
  apiJSON("POST", "/api/reset", R"({"installation":"someone"})");
  EXPECT_EQ(at(apiJSON("GET", "/api/network"), "condition").type(), json::value::kind::null);
  apiJSON("POST", "/api/reset");
  EXPECT_EQ(text(at(at(apiJSON("GET", "/api/network"), "condition"), "preset")), "edge");
  const arrival a = timedExchange(port_, catalogue);
  EXPECT_GE(a.first - a.sent, std::chrono::milliseconds(840));
}

// A condition that jitters and resets draws from a sequence of its own: with a seed, the
// challenges are those of a run without it.
TEST(NetworkSeed, AConditionLeavesTheSeededChallengesAsTheyWere) {
  const auto firstChallenge = [](bool slowed) {
    gateway::settings s;
    s.threads = 1;
    s.seed = 42;
    if (slowed) s.network = gateway::networkCondition{{}, {0, 0, 5ms, 5ms, 0.5}};
    testing_support::logCapture capture;
    const auto app = testing_support::startGateway(s, capture.log());
    std::string id;
    for (int attempt = 0; app && attempt < 20 && id.empty(); ++attempt) {
      rawClient c(app->localEndpoint().port());
      c.send("POST /v1/config HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(freeConfig.size()) +
             "\r\n\r\n" + freeConfig);
      if (const auto reply = c.readResponse()) id = text(at(parsed(reply->body), "captcha_id"));
    }
    if (app) app->stop();
    return id;
  };
  const std::string plain = firstChallenge(false);
  EXPECT_EQ(plain.size(), 20u);
  EXPECT_EQ(firstChallenge(true), plain);
}

}  // namespace
