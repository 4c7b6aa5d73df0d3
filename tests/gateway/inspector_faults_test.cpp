// Fault rules through the inspector's API, as clients of the main port meet them: rules
// scoped to one installation, QR id or header; a slow status with a reply of the test's
// own; the new actions seen by raw clients; shadowed rules; hits told as events.
#include "services.hpp"
#include "support/inspector_fixture.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using testing_support::rawClient;
using testing_support::response;
using namespace testing_support::inspection;
using testing_support::inspection::text;
using steadyClock = std::chrono::steady_clock;

std::string configFor(std::string_view installation) {
  return R"({"service_type":"velmora-free","installation_uuid":")" + std::string(installation) + "\"}";
}
std::string scanFor(std::string_view qr) {
  return R"({"qr_uuid":")" + std::string(qr) +
         R"(","config":"vpn://x","service_info":{},"supported_protocols":["zrp"],"auth_data":{"api_key":"k"},)"
         R"("installation_uuid":"phone","app_version":"1.0","os_version":"14"})";
}
const std::string catalogueRequest = "POST /v1/services HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";

bool isNull(const json::value& v) { return v.type() == json::value::kind::null; }

// What a client receives until the server closes, and how it ended.
struct arrival {
  std::string bytes;
  bool closed = false;  // FIN
};
arrival untilClosed(rawClient& c) {
  arrival a;
  char buffer[65536];
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return a;
    const ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      a.closed = n == 0;
      return a;
    }
    a.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

class InspectorFaultsTest : public InspectorTest {
 protected:
  std::uint64_t addRule(std::string_view rule) {
    return static_cast<std::uint64_t>(number(at(apiJSON("POST", "/api/faults", rule, 201), "id")));
  }
  json::value rule(std::uint64_t id) {
    const json::value all = apiJSON("GET", "/api/faults");
    for (const json::value& r : items(all)) {
      if (number(at(r, "id")) == static_cast<double>(id)) return r;
    }
    return {};
  }
  // The newest exchange of the path, once it has ended.
  json::value lastExchange(std::string_view path) {
    const json::value all = journalWhen([&](const json::array& xs) {
      return !xs.empty() && text(at(xs.back(), "path")) == path && text(at(xs.back(), "state")) != "waiting";
    });
    return items(all).empty() ? json::value() : items(all).back();
  }
};

// Two emulators against one mock: each one's rule is met by its own requests alone,
// whether scoped by the body's installation or QR id or by a header.
TEST_F(InspectorFaultsTest, TwoInstallationsNeverMeetEachOthersFaults) {
  const std::uint64_t broken = addRule(R"({"path":"/v1/config","installation":"emu-1","action":"status","status":503})");
  const std::uint64_t slow = addRule(R"({"path":"/v1/**","installation":"emu-2","action":"delay","ms":300})");
  const std::uint64_t byQR = addRule(R"({"path":"/api/v1/scan_qr","qr":"qr-1","action":"status","status":500})");
  const std::uint64_t byHeader =
      addRule(R"({"path":"/v1/services","header":{"name":"X-Device","value":"emu-1"},"action":"status","status":502})");

  EXPECT_EQ(call("POST", "/v1/config", configFor("emu-1")).status, 503);
  EXPECT_EQ(text(at(at(lastExchange("/v1/config"), "fault"), "action")), "status");
  const auto start = steadyClock::now();
  EXPECT_EQ(call("POST", "/v1/config", configFor("emu-2")).status, 402);
  EXPECT_GE(steadyClock::now() - start, 300ms);
  EXPECT_EQ(number(at(at(lastExchange("/v1/config"), "fault"), "id")), static_cast<double>(slow));
  EXPECT_EQ(call("POST", "/v1/config", configFor("emu-3")).status, 402);
  EXPECT_TRUE(isNull(at(lastExchange("/v1/config"), "fault")));

  EXPECT_EQ(call("POST", "/api/v1/scan_qr", scanFor("qr-1")).status, 500);
  EXPECT_EQ(call("POST", "/api/v1/scan_qr", scanFor("qr-2")).status, 404);
  EXPECT_EQ(call("POST", "/v1/services", "", "x-device: emu-1\r\n").status, 502);
  EXPECT_EQ(call("POST", "/v1/services", "", "X-Device: emu-2\r\n").status, 200);
  EXPECT_EQ(call("POST", "/v1/services").status, 200);

  for (const std::uint64_t id : {broken, slow, byQR, byHeader}) EXPECT_EQ(number(at(rule(id), "hits")), 1) << id;
}

// A slow 503 with a JSON body and a Retry-After, as a raw client gets it; then a text
// body, and headers alone with the server's own error.
TEST_F(InspectorFaultsTest, ASlowStatusWithAReplyOfItsOwn) {
  const struct {
    std::string rule;
    std::string reply;
  } cases[] = {
      {R"({"path":"/v1/services","action":"status","status":503,"ms":300,"body":{"error":"maintenance","retry":true},)"
       R"("headers":[["Retry-After","30"]],"times":1})",
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 30\r\nContent-Type: application/json\r\nDate: *\r\n"
       "Content-Length: 36\r\n\r\n{\"error\":\"maintenance\",\"retry\":true}"},
      {R"({"path":"/v1/services","action":"status","status":429,"body":"slow down","times":1})",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\n"
       "Content-Length: 9\r\n\r\nslow down"},
      {R"({"path":"/v1/services","action":"status","status":503,"headers":[["Retry-After","5"]],"times":1})",
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nDate: *\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    addRule(c.rule);
    rawClient client(port_);
    const auto start = steadyClock::now();
    // The connection carries the next request, served as usual.
    client.send(catalogueRequest + catalogueRequest);
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->withoutDate(), c.reply);
    if (c.rule.find("\"ms\"") != std::string::npos) {
      EXPECT_GE(steadyClock::now() - start, 300ms);
    }
    const auto next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, gateway::serviceCatalogue);
  }
  const json::value first = items(journalWhen(answeredCount(6)))[0];
  EXPECT_EQ(text(at(at(first, "fault"), "action")), "status");
  EXPECT_EQ(number(at(at(first, "fault"), "ms")), 300);
  EXPECT_EQ(number(at(at(first, "fault"), "status")), 503);
}

// The actions that break a reply, each through a rule, as a raw client meets them, and
// as the journal tells what the exchange went through.
TEST_F(InspectorFaultsTest, ActionsThatBreakTheReply) {
  std::string whole;
  {
    rawClient plain(port_);
    plain.send("POST /v1/services HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    whole = testing_support::maskDates(untilClosed(plain).bytes);
  }
  const std::string closing = "POST /v1/services HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const struct {
    std::string rule;
    std::string reason;   // the journal's, for the exchange
    std::string fault;    // the journal's fault, its id aside
  } cases[] = {
      {R"({"path":"/v1/services","action":"cut","after":20,"times":1})", "reply cut by a fault",
       R"("action":"cut","after":20,"cut_at":20})"},
      {R"({"path":"/v1/services","action":"garbage","times":1})", "garbage by a fault", R"("action":"garbage"})"},
      {R"({"path":"/v1/services","action":"empty","times":1})", "closed by a fault", R"("action":"empty"})"},
      {R"({"path":"/v1/services","action":"throttle","rate":1000,"times":1})", "",
       R"("action":"throttle","rate":1000,"request":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::uint64_t id = addRule(c.rule);
    rawClient client(port_);
    const auto start = steadyClock::now();
    client.send(closing);
    const arrival a = untilClosed(client);
    EXPECT_TRUE(a.closed);
    if (c.reason == "reply cut by a fault") {
      EXPECT_EQ(a.bytes, whole.substr(0, 20));
    } else if (c.reason == "garbage by a fault") {
      EXPECT_FALSE(a.bytes.empty());
      EXPECT_FALSE(a.bytes.starts_with("HTTP/"));
    } else if (c.reason == "closed by a fault") {
      EXPECT_EQ(a.bytes, "");
    } else {
      // The same bytes, over time: a tenth of a second's worth goes at once.
      EXPECT_EQ(testing_support::maskDates(a.bytes), whole);
      EXPECT_GE(steadyClock::now() - start, std::chrono::duration<double>((static_cast<double>(whole.size()) - 100) / 1000));
    }
    const json::value x = lastExchange("/v1/services");
    EXPECT_EQ(text(at(x, "state")), c.reason.empty() ? "answered" : "refused");
    if (!c.reason.empty()) {
      EXPECT_EQ(text(at(x, "reason")), c.reason);
    }
    json::value fault = parsed("{\"id\":" + std::to_string(id) + "," + c.fault);
    EXPECT_EQ(json::toText(at(x, "fault")), json::toText(fault));
  }
}

// A rule that a newer one always goes before says so, and applies again once that one
// is removed; a pattern's rule is met by the paths it names.
TEST_F(InspectorFaultsTest, AShadowedRuleIsReportedAndComesBack) {
  const std::uint64_t slow = addRule(R"({"path":"/v1/services","action":"delay","ms":1})");
  const json::value added = apiJSON("POST", "/api/faults", R"({"path":"/v1/*","action":"status","status":500})", 201);
  const auto wide = static_cast<std::uint64_t>(number(at(added, "id")));
  EXPECT_TRUE(isNull(at(added, "shadowed_by")));
  EXPECT_EQ(number(at(rule(slow), "shadowed_by")), static_cast<double>(wide));
  EXPECT_EQ(call("POST", "/v1/services").status, 500);
  EXPECT_EQ(call("POST", "/v1/config", configFor("emu-1")).status, 500);
  EXPECT_EQ(call("POST", "/api/v1/scan_qr", scanFor("q")).status, 404);

  EXPECT_EQ(api("DELETE", "/api/faults/" + std::to_string(wide)).status, 200);
  EXPECT_TRUE(isNull(at(rule(slow), "shadowed_by")));
  EXPECT_EQ(call("POST", "/v1/services").status, 200);
  EXPECT_EQ(number(at(rule(slow), "hits")), 1);

  // A path that is neither a canonical path nor a pattern.
  for (const char* path : {"/api/v1//x", "/api/v1/a**", "api/v1/*"}) {
    const response r = api("POST", "/api/faults", R"({"path":")" + std::string(path) + R"(","action":"reset"})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_NE(text(at(parsed(r.body), "error")).find("path"), std::string::npos);
  }
}

// Each hit is told with the rule's count, so that the page needs no listing for it: a
// rule that a run of requests meets, a few times a second with its latest count; a rule
// used up, at once. The rules' own changes are told as before.
TEST_F(InspectorFaultsTest, HitsAreToldWithTheirCounts) {
  eventReader events(inspectorPort(), ownHost());
  ASSERT_EQ(events.status(), 200);
  const std::uint64_t standing = addRule(R"({"path":"/v1/services","action":"delay","ms":0})");
  ASSERT_TRUE(events.until("faults", R"({"event":"changed"})"));
  constexpr int requests = 30;
  for (int i = 0; i < requests; ++i) call("POST", "/v1/services");
  const std::string last = R"({"event":"hit","id":)" + std::to_string(standing) + R"(,"hits":30,"times":null})";
  int told = 0;
  bool whole = false;
  while (const auto e = events.next(2s)) {
    if (e->name != "faults") continue;
    ++told;
    if ((whole = e->data == last)) break;
  }
  EXPECT_TRUE(whole);
  EXPECT_LT(told, requests);

  const std::uint64_t once = addRule(R"({"path":"/v1/config","action":"status","status":503,"times":1})");
  EXPECT_EQ(call("POST", "/v1/config", configFor("emu-1")).status, 503);
  const auto gone = events.until("faults", "\"id\":" + std::to_string(once) + ",");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->data, R"({"event":"hit","id":)" + std::to_string(once) + R"(,"hits":1,"times":0})");
  EXPECT_EQ(items(apiJSON("GET", "/api/faults")).size(), 1u);
}

// A jittered delay is drawn for each exchange, within its bounds, and the journal shows
// what was drawn.
TEST_F(InspectorFaultsTest, TheJournalShowsTheDelayDrawn) {
  addRule(R"({"path":"/v1/services","action":"delay","ms":40,"jitter_ms":30})");
  for (int i = 0; i < 5; ++i) call("POST", "/v1/services");
  const json::value all = journalWhen(answeredCount(5));
  for (const json::value& x : items(all)) {
    const json::value& f = at(x, "fault");
    EXPECT_EQ(number(at(f, "ms")), 40);
    EXPECT_EQ(number(at(f, "jitter_ms")), 30);
    EXPECT_GE(number(at(f, "delay_ms")), 10);
    EXPECT_LE(number(at(f, "delay_ms")), 70);
    EXPECT_GE(number(at(x, "duration_us")), number(at(f, "delay_ms")) * 1000);
  }
}

}  // namespace
