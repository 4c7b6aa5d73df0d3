// The inspector through its own port: the journal of the main port, the live tables,
// the controls, the fault rules seen by a raw client, and its Host and Origin checks.
#include "app.hpp"
#include "page_assets.hpp"
#include "services.hpp"
#include "support/base64.hpp"
#include "support/gateway_fixture.hpp"
#include "support/inspector_fixture.hpp"
#include "support/png_reader.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::tcp;
using testing_support::gatewayFixture;
using testing_support::rawClient;
using testing_support::response;
using namespace testing_support::inspection;
using testing_support::inspection::text;

TEST_F(InspectorTest, TheJournalShowsEachExchangeOfTheMainPort) {
  EXPECT_EQ(call("POST", "/v1/services", "hello").status, 200);
  EXPECT_EQ(call("GET", "/v1/config?x=1").status, 405);
  {
    rawClient c(port_);
    c.send("GET / HTTP/1.1\r\nno colon here\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer());
  }
  // The inspector's own requests are not journaled.
  api("GET", "/api/ledger");
  const json::value all = journalWhen(answeredCount(3));
  const json::array& xs = items(all);
  ASSERT_EQ(xs.size(), 3u);

  const json::value& services = xs[0];
  EXPECT_EQ(number(at(services, "seq")), 1);
  EXPECT_EQ(text(at(services, "method")), "POST");
  EXPECT_EQ(text(at(services, "target")), "/v1/services");
  EXPECT_EQ(text(at(services, "version")), "HTTP/1.1");
  EXPECT_EQ(text(at(services, "state")), "answered");
  EXPECT_EQ(number(at(services, "status")), 200);
  EXPECT_EQ(text(at(at(services, "request_body"), "text")), "hello");
  EXPECT_EQ(number(at(at(services, "reply_body"), "length")), 304);
  EXPECT_EQ(text(at(at(services, "reply_body"), "text")), gateway::serviceCatalogue);
  EXPECT_EQ(text(at(services, "peer")).rfind("127.0.0.1:", 0), 0u);
  EXPECT_GE(number(at(services, "duration_us")), 0);
  const json::array& headers = items(at(services, "request_headers"));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(text(items(headers[0])[0]), "Host");
  EXPECT_EQ(text(items(headers[1])[1]), "5");

  EXPECT_EQ(text(at(xs[1], "target")), "/v1/config?x=1");
  EXPECT_EQ(text(at(xs[1], "path")), "/v1/config");
  EXPECT_EQ(number(at(xs[1], "status")), 405);
  EXPECT_EQ(text(at(xs[2], "state")), "refused");
  EXPECT_FALSE(text(at(xs[2], "reason")).empty());

  // Paging: after a seq, at most `limit`.
  const json::array page = items(apiJSON("GET", "/api/exchanges?after=1&limit=1"));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(number(at(page[0], "seq")), 2);
  for (const char* bad : {"limit=0", "limit=1001", "limit=x", "after=-1", "after=", "after=1e3"}) {
    SCOPED_TRACE(bad);
    const response r = api("GET", std::string("/api/exchanges?") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(text(at(parsed(r.body), "error")).empty());
  }

  EXPECT_EQ(apiJSON("DELETE", "/api/exchanges").asObject()->at("removed").asNumber()[0], 3);
  EXPECT_TRUE(items(apiJSON("GET", "/api/exchanges")).empty());
  call("POST", "/v1/services");
  const json::value after = journalWhen(answeredCount(1));
  EXPECT_EQ(number(at(items(after).at(0), "seq")), 4);  // seqs are never reused
}

TEST_F(InspectorTest, ReadsACaptchaAnswerWithoutUsingItUp) {
  const std::string id = issueChallenge();
  const json::array live = items(apiJSON("GET", "/api/captchas"));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(text(at(live[0], "id")), id);
  EXPECT_EQ(text(at(live[0], "ledger_key")), "inst-1");
  const std::string digits = text(at(live[0], "digits"));
  EXPECT_EQ(digits.size(), 6u);
  const auto png = testing_support::base64Decode(text(at(live[0], "image")));
  ASSERT_TRUE(png);
  const auto picture = testing_support::readPng(*png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 240u);
  EXPECT_EQ(picture->height, 80u);

  for (int i = 0; i < 2; ++i) {
    const response r = api("GET", "/api/captchas/" + id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"id":")" + id + R"(","digits":")" + digits + "\"}\n");
  }
  // The digits read there answer the challenge on the main port.
  const response answer = call("POST", "/v1/config",
                               R"({"service_type":"velmora-free","installation_uuid":"inst-1","captcha_id":")" + id +
                                   R"(","captcha_solution":")" + digits + "\"}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"captcha_verified\":true"), std::string::npos);

  EXPECT_EQ(api("GET", "/api/captchas/" + id).status, 404);
  EXPECT_EQ(api("GET", "/api/captchas/nosuchchallenge").body, "{\"error\":\"no live challenge with this id\"}\n");
  EXPECT_TRUE(items(apiJSON("GET", "/api/captchas")).empty());
}

TEST_F(InspectorTest, TheLedgerListsKeysMostRecentFirst) {
  for (int i = 0; i < 3; ++i) issueChallenge();
  call("POST", "/v1/config", R"({"service_type":"velmora-free"})");
  const json::array keys = items(apiJSON("GET", "/api/ledger"));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(text(at(keys[0], "key")), "anonymous");
  EXPECT_EQ(number(at(keys[0], "requests")), 1);
  EXPECT_EQ(text(at(keys[1], "key")), "inst-1");
  EXPECT_EQ(number(at(keys[1], "requests")), 3);
  EXPECT_EQ(text(at(keys[1], "last")).size(), 24u);
  EXPECT_EQ(items(apiJSON("GET", "/api/ledger?limit=1")).size(), 1u);

  // A correct answer clears the key.
  const std::string id = issueChallenge();
  const std::string digits = text(at(apiJSON("GET", "/api/captchas/" + id), "digits"));
  call("POST", "/v1/config",
       R"({"service_type":"velmora-free","installation_uuid":"inst-1","captcha_id":")" + id +
           R"(","captcha_solution":")" + digits + "\"}");
  const json::array cleared = items(apiJSON("GET", "/api/ledger"));
  ASSERT_EQ(cleared.size(), 2u);
  EXPECT_EQ(text(at(cleared[0], "key")), "inst-1");
  EXPECT_EQ(number(at(cleared[0], "requests")), 0);
  EXPECT_TRUE(at(cleared[0], "last").type() == json::value::kind::null);
}

TEST_F(InspectorTest, AScanCompletesAWaitingRegistration) {
  auto waiting = waitingRegistration();
  const json::array listed = items(apiJSON("GET", "/api/pairings"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(text(at(listed[0], "qr_uuid")), "q-1");
  EXPECT_EQ(text(at(listed[0], "installation_uuid")), "inst-a");
  EXPECT_EQ(text(at(listed[0], "app_version")), "2.4.1");
  EXPECT_EQ(text(at(listed[0], "os_version")), "14");
  EXPECT_TRUE(at(listed[0], "client_connected").asBool() && *at(listed[0], "client_connected").asBool());
  EXPECT_LT(text(at(listed[0], "registered")), text(at(listed[0], "expires")));

  const char* badBodies[] = {
      "",
      "[]",
      R"({"service_info":{},"supported_protocols":[]})",
      R"({"config":"","service_info":{},"supported_protocols":[]})",
      R"({"config":"c","service_info":[],"supported_protocols":[]})",
      R"({"config":"c","supported_protocols":[]})",
      R"({"config":"c","service_info":{}})",
  };
  for (const char* body : badBodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(api("POST", "/api/pairings/q-1/scan", body).status, 400);
  }

  const response scanned =
      api("POST", "/api/pairings/q-1/scan", R"({"config":"vpn://x","service_info":{"b":1.0,"a":"x"},"supported_protocols":["zrp"]})");
  EXPECT_EQ(scanned.status, 200);
  EXPECT_EQ(scanned.body, "{\"qr_uuid\":\"q-1\",\"event\":\"completed\"}\n");
  const auto reply = waiting->readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->withoutDate(),
            testing_support::jsonReply(200, R"({"config":"vpn://x","service_info":{"a":"x","b":1},"supported_protocols":["zrp"]})"
                                            "\n"));
  EXPECT_EQ(eventLines(), (std::vector<std::string>{"pairing REGISTERED uuid=q-1 ttl=2m0s",
                                                    "pairing COMPLETED uuid=q-1 config_len=7"}));
  EXPECT_EQ(api("POST", "/api/pairings/q-1/scan", R"({"config":"c","service_info":{},"supported_protocols":[]})").body,
            "{\"error\":\"no registration waits under this id\"}\n");
  EXPECT_TRUE(items(apiJSON("GET", "/api/pairings")).empty());
}

// A client that hangs up during its long-poll: the registration still waits, and both
// the journal and the pairing list show the client gone.
TEST_F(InspectorTest, AWaitingClientThatLeavesIsShownGone) {
  auto waiting = waitingRegistration();
  const json::value during = journalWhen([](const json::array& xs) {
    return xs.size() == 1 && at(xs[0], "wait_until").asString() != nullptr;
  });
  ASSERT_EQ(items(during).size(), 1u);
  EXPECT_EQ(text(at(items(during)[0], "state")), "waiting");
  EXPECT_TRUE(at(items(during)[0], "status").type() == json::value::kind::null);
  EXPECT_TRUE(at(items(during)[0], "duration_us").type() == json::value::kind::null);
  EXPECT_EQ(text(at(items(during)[0], "wait_until")).size(), 24u);

  waiting.reset();
  json::array listed;
  for (int attempt = 0; attempt < 200; ++attempt) {
    listed = items(apiJSON("GET", "/api/pairings"));
    if (listed.size() == 1 && at(listed[0], "client_connected").asBool() && !*at(listed[0], "client_connected").asBool())
      break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(*at(listed[0], "client_connected").asBool());
  const json::value after = journalWhen([](const json::array& xs) {
    return xs.size() == 1 && at(xs[0], "client_connected").asBool() && !*at(xs[0], "client_connected").asBool();
  });
  EXPECT_EQ(text(at(items(after).at(0), "state")), "waiting");
}

// The registration waits the full two minutes by default: its 408 well before that shows
// that expiring it ends the wait.
TEST_F(InspectorTest, ExpiringARegistrationAnswersIt408AtOnce) {
  auto waiting = waitingRegistration();
  const auto start = std::chrono::steady_clock::now();
  const response expired = api("POST", "/api/pairings/q-1/expire");
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(expired.body, "{\"qr_uuid\":\"q-1\",\"event\":\"expired\"}\n");
  const auto reply = waiting->readResponse(false, 30s);
  ASSERT_TRUE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(reply->withoutDate(), timeoutReply);
  EXPECT_TRUE(items(apiJSON("GET", "/api/pairings")).empty());
  EXPECT_EQ(api("POST", "/api/pairings/q-1/expire").status, 404);
  // Gone from the table: a scan on the main port finds nothing.
  EXPECT_EQ(call("POST", "/api/v1/scan_qr",
                 R"({"qr_uuid":"q-1","config":"c","service_info":{},"supported_protocols":[],)"
                 R"("auth_data":{"api_key":"k"},"installation_uuid":"i","app_version":"a","os_version":"o"})")
                .status,
            404);
}

TEST_F(InspectorTest, ResetEmptiesEverythingAndAnswersWaitingRegistrations) {
  const std::string id = issueChallenge();
  apiJSON("POST", "/api/faults", R"({"path":"/nothing","action":"hang"})", 201);
  auto waiting = waitingRegistration();
  journalWhen([](const json::array& xs) { return xs.size() >= 2; });

  const json::value counts = apiJSON("POST", "/api/reset");
  EXPECT_EQ(number(at(counts, "exchanges")), 2);  // the config request and the waiting registration
  EXPECT_EQ(number(at(counts, "ledger_keys")), 1);
  EXPECT_EQ(number(at(counts, "captchas")), 1);
  EXPECT_EQ(number(at(counts, "faults")), 1);
  EXPECT_EQ(number(at(counts, "pairings")), 1);
  const auto reply = waiting->readResponse(false, 30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->withoutDate(), timeoutReply);

  for (const char* list : {"/api/ledger", "/api/captchas", "/api/faults", "/api/pairings"}) {
    SCOPED_TRACE(list);
    EXPECT_TRUE(items(apiJSON("GET", list)).empty());
  }
  EXPECT_EQ(api("GET", "/api/captchas/" + id).status, 404);
  // The challenge is gone from the store itself: its answer is refused.
  const response late = call("POST", "/v1/config",
                             R"({"service_type":"velmora-free","captcha_id":")" + id + R"(","captcha_solution":"123456"})");
  EXPECT_NE(late.body.find("invalid_captcha"), std::string::npos);
}

// Each action as a client on the main port meets it, once (times 1), and the request
// after it served as usual.
TEST_F(InspectorTest, FaultActionsSeenByARawClient) {
  const std::string plain = "POST /v1/services HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
  struct row {
    const char* rule;
    std::function<void(rawClient&)> check;
  };
  const row rows[] = {
      {R"({"method":"POST","path":"/v1/services","action":"delay","ms":300,"times":1})",
       [&](rawClient& c) {
         const auto start = std::chrono::steady_clock::now();
         c.send(plain);
         const auto r = c.readResponse();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200);
         EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
       }},
      {R"({"path":"/v1/services","action":"status","status":503,"times":1})",
       [&](rawClient& c) {
         c.send(plain);
         const auto r = c.readResponse();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->withoutDate(),
                   "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 24\r\n\r\n"
                   "503 Service Unavailable\n");
       }},
      {R"({"path":"/v1/services","action":"reset","times":1})",
       [&](rawClient& c) {
         c.send(plain);
         char b = 0;
         pollfd p{c.fd(), POLLIN, 0};
         ASSERT_EQ(::poll(&p, 1, 5000), 1);
         EXPECT_EQ(::recv(c.fd(), &b, 1, 0), -1);
         EXPECT_EQ(errno, ECONNRESET);
       }},
      {R"({"path":"/v1/services","action":"hang","times":1})",
       [&](rawClient& c) {
         c.send(plain);
         EXPECT_TRUE(c.quietFor(400ms));
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    const json::value rule = apiJSON("POST", "/api/faults", r.rule, 201);
    {
      rawClient c(port_);
      r.check(c);
    }
    // Used up: gone from the rules, and the next request is served as usual.
    EXPECT_TRUE(items(apiJSON("GET", "/api/faults")).empty());
    EXPECT_EQ(call("POST", "/v1/services").status, 200);
    // The journal names the rule applied.
    const json::value all = journalWhen([&](const json::array& xs) {
      for (const auto& x : xs) {
        if (number(at(at(x, "fault"), "id")) == number(at(rule, "id"))) return true;
      }
      return false;
    });
    bool named = false;
    for (const auto& x : items(all)) named = named || number(at(at(x, "fault"), "id")) == number(at(rule, "id"));
    EXPECT_TRUE(named);
  }
  // A rule for one method leaves the others alone.
  apiJSON("POST", "/api/faults", R"({"method":"GET","path":"/v1/services","action":"status","status":500})", 201);
  EXPECT_EQ(call("POST", "/v1/services").status, 200);
  EXPECT_EQ(call("GET", "/v1/services").status, 500);
  EXPECT_EQ(call("GET", "/v1/services").status, 500);
}

TEST_F(InspectorTest, FaultRulesAreListedAndRemoved) {
  const json::value first = apiJSON("POST", "/api/faults", R"({"path":"/v1/config","action":"delay","ms":5,"times":2})", 201);
  EXPECT_EQ(api("GET", "/api/faults").body,
            R"([{"id":1,"method":null,"path":"/v1/config","installation":null,"qr":null,"header":null,"action":"delay",)"
            R"("ms":5,"jitter_ms":null,"status":null,"body":null,"headers":null,"rate":null,"request":null,"after":null,)"
            R"("times":2,"hits":0,"shadowed_by":null}])"
            "\n");
  call("POST", "/v1/config", "{}");
  EXPECT_EQ(api("GET", "/api/faults").body,
            R"([{"id":1,"method":null,"path":"/v1/config","installation":null,"qr":null,"header":null,"action":"delay",)"
            R"("ms":5,"jitter_ms":null,"status":null,"body":null,"headers":null,"rate":null,"request":null,"after":null,)"
            R"("times":1,"hits":1,"shadowed_by":null}])"
            "\n");
  apiJSON("POST", "/api/faults", R"({"path":"/a","action":"reset"})", 201);
  apiJSON("POST", "/api/faults", R"({"path":"/b","action":"hang"})", 201);
  EXPECT_EQ(api("DELETE", "/api/faults/1").body, "{\"removed\":1}\n");
  EXPECT_EQ(api("DELETE", "/api/faults/1").status, 404);
  EXPECT_EQ(api("DELETE", "/api/faults/x").status, 404);
  EXPECT_EQ(api("DELETE", "/api/faults").body, "{\"removed\":2}\n");
  EXPECT_TRUE(items(apiJSON("GET", "/api/faults")).empty());

  const char* refused[] = {
      "", "[]", "not json",
      R"({"path":"/v1/config"})",
      R"({"path":"/v1/config","action":"explode"})",
      R"({"path":"/v1/config","action":"delay"})",
      R"({"path":"/v1/config","action":"delay","ms":-1})",
      R"({"path":"/v1/config","action":"delay","ms":1.5})",
      R"({"path":"/v1/config","action":"delay","ms":600001})",
      R"({"path":"/v1/config","action":"status","status":399})",
      R"({"path":"/v1/config","action":"status","status":600})",
      R"({"path":"/v1/config","action":"status","status":"503"})",
      R"({"path":"/v1/config","action":"reset","status":503})",
      R"({"path":"v1/config","action":"reset"})",
      R"({"path":"/v1//config","action":"reset"})",
      R"({"action":"reset"})",
      R"({"path":"/v1/config","action":"reset","times":0})",
      R"({"path":"/v1/config","action":"reset","method":""})",
      R"({"path":"/v1/config","action":"reset","colour":"red"})",
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    const response r = api("POST", "/api/faults", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(text(at(parsed(r.body), "error")).empty());
  }
  EXPECT_TRUE(items(apiJSON("GET", "/api/faults")).empty());
  (void)first;
}

TEST_F(InspectorTest, RefusesForeignHostsAndOrigins) {
  const std::string port = std::to_string(inspectorPort());
  struct row {
    std::string method;
    std::string path;
    std::string headers;
    int status;
  };
  const row rows[] = {
      {"GET", "/api/faults", "Host: localhost:" + port + "\r\n", 200},
      {"GET", "/api/faults", "Host: LocalHost:" + port + "\r\n", 200},
      {"GET", "/api/faults", "Host: 127.0.0.1:" + port + "\r\n", 200},
      // DNS rebinding: a page's own name resolving to this address.
      {"GET", "/api/faults", "Host: attacker.example:" + port + "\r\n", 403},
      {"GET", "/api/faults", "Host: 127.0.0.1.attacker.example:" + port + "\r\n", 403},
      {"GET", "/api/faults", "Host: 127.0.0.1\r\n", 403},
      {"GET", "/api/faults", "Host: 127.0.0.1:1" + port + "\r\n", 403},
      {"GET", "/api/faults", "Host: 10.0.0.1:" + port + "\r\n", 403},
      {"GET", "/api/faults", "Host:\r\n", 403},
      // A page elsewhere posting to the inspector.
      {"POST", "/api/reset", "Origin: http://attacker.example\r\n", 403},
      {"POST", "/api/reset", "Origin: http://127.0.0.1:3000\r\n", 403},
      {"POST", "/api/reset", "Origin: null\r\n", 403},
      {"POST", "/api/reset", "Origin: https://127.0.0.1:" + port + "\r\n", 403},
      // Its own origin as a prefix of another site's.
      {"POST", "/api/reset", "Origin: http://127.0.0.1:" + port + ".evil.example\r\n", 403},
      {"POST", "/api/reset", "Origin: http://127.0.0.1:" + port + "0\r\n", 403},
      {"DELETE", "/api/faults", "Origin: http://attacker.example\r\n", 403},
      {"POST", "/api/reset", "Origin: http://127.0.0.1:" + port + "\r\n", 200},
      {"POST", "/api/reset", "", 200},
      // Reads too: a page elsewhere cannot see the reply, but it could hold the
      // inspector's places (event readers) and time.
      {"GET", "/api/faults", "Origin: http://attacker.example\r\n", 403},
      {"GET", "/api/events", "Origin: http://attacker.example\r\n", 403},
      {"GET", "/api/events", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "/api/events", "Sec-Fetch-Site: same-site\r\n", 403},
      {"GET", "/api/faults", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"GET", "/", "Sec-Fetch-Site: none\r\n", 200},
      {"GET", "/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 200},
      {"GET", "/page.js", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", 403},
      {"GET", "/api/faults", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 403},
      {"GET", "/api/faults", "Origin: http://127.0.0.1:" + port + "\r\n", 200},
      // A target in absolute form names its host too.
      {"GET", "http://attacker.example/api/faults", "", 403},
      {"GET", "http://127.0.0.1:" + port + "/api/faults", "", 200},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.headers);
    const response got = api(r.method, r.path, {}, r.headers);
    EXPECT_EQ(got.status, r.status) << got.body;
    if (r.status == 403) {
      EXPECT_FALSE(text(at(parsed(got.body), "error")).empty());
    }
  }
  // No request was let through: the reset rows that passed found nothing to do.
  EXPECT_TRUE(items(apiJSON("GET", "/api/exchanges")).empty());
}

TEST_F(InspectorTest, ErrorsAreJSON) {
  struct row {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  };
  const row rows[] = {
      {"GET", "/api/nothing", 404, nullptr},
      {"GET", "/api", 404, nullptr},
      {"GET", "/api/pairings/q-1", 404, nullptr},
      {"GET", "/index.htm", 404, nullptr},
      {"POST", "/", 405, "GET, HEAD"},
      {"DELETE", "/page.js", 405, "GET, HEAD"},
      {"PUT", "/api/faults", 405, "GET, POST, DELETE"},
      {"POST", "/api/exchanges", 405, "GET, DELETE"},
      {"DELETE", "/api/captchas", 405, "GET"},
      {"GET", "/api/reset", 405, "POST"},
      {"GET", "/api/pairings/q-1/scan", 405, "POST"},
      {"GET", "/api/faults/1", 405, "DELETE"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    const response got = api(r.method, r.target);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Allow"), r.allow ? r.allow : "");
    EXPECT_FALSE(text(at(parsed(got.body), "error")).empty()) << got.body;
  }
}

// Outside /api/ the inspector serves its web page, behind the same Host check.
TEST_F(InspectorTest, ServesItsPage) {
  const response page = api("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy"), gateway::pageSecurityPolicy);
  EXPECT_NE(page.body.find("<script type=\"module\" src=\"/page.js\">"), std::string::npos);

  rawClient c(inspectorPort());
  c.send("HEAD /page.js HTTP/1.1\r\nHost: " + ownHost() + "\r\n\r\n");
  const response head = c.readResponse(true).value_or(response{});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(api("GET", "/page.js").body.size()));
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(api("GET", "/", {}, "Host: attacker.example:80\r\n").status, 403);
  // The page is never served on the main port.
  EXPECT_EQ(call("GET", "/page.js").status, 404);
}

// Many clients at once on keep-alive connections: every exchange journaled once, in its
// connection's order, none lost.
TEST_F(InspectorTest, TheJournalUnderConcurrentClients) {
  constexpr int clients = 8;
  constexpr int each = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      rawClient c(port_);
      for (int i = 0; i < each; ++i) {
        c.send(requestText("POST", "/v1/services", "c" + std::to_string(t) + "-" + std::to_string(i)));
        const auto r = c.readResponse();
        EXPECT_TRUE(r && r->status == 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  const json::array xs = items(journalWhen(answeredCount(clients * each)));
  ASSERT_EQ(xs.size(), static_cast<std::size_t>(clients * each));
  std::map<double, std::vector<std::string>> byConnection;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    EXPECT_EQ(number(at(xs[i], "seq")), static_cast<double>(i + 1));
    byConnection[number(at(xs[i], "connection"))].push_back(text(at(at(xs[i], "request_body"), "text")));
  }
  ASSERT_EQ(byConnection.size(), static_cast<std::size_t>(clients));
  for (const auto& [connection, bodies] : byConnection) {
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(each));
    const std::string prefix = bodies[0].substr(0, bodies[0].find('-') + 1);
    for (int i = 0; i < each; ++i) EXPECT_EQ(bodies[i], prefix + std::to_string(i));
  }
}

// --- the event stream ----------------------------------------------------------------

TEST_F(InspectorTest, TheEventStreamTellsWhatHappens) {
  eventReader events(inspectorPort(), ownHost());
  ASSERT_EQ(events.status(), 200);
  EXPECT_NE(events.head().find("Content-Type: text/event-stream\r\n"), std::string::npos) << events.head();
  auto ready = events.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->name, "ready");
  EXPECT_EQ(ready->data, "{\"seq\":0}");

  const std::string id = issueChallenge();
  const auto issued = events.until("captcha", id);
  ASSERT_TRUE(issued);
  const std::string digits = text(at(apiJSON("GET", "/api/captchas/" + id), "digits"));
  EXPECT_EQ(text(at(parsed(issued->data), "event")), "issued");
  EXPECT_EQ(text(at(parsed(issued->data), "digits")), digits);
  EXPECT_EQ(text(at(parsed(issued->data), "ledger_key")), "inst-1");
  const auto answered = events.until("exchange", "\"status\":402");
  ASSERT_TRUE(answered);
  EXPECT_EQ(number(at(parsed(answered->data), "seq")), 1);
  EXPECT_EQ(text(at(parsed(answered->data), "state")), "answered");

  call("POST", "/v1/config",
       R"({"service_type":"velmora-free","captcha_id":")" + id + R"(","captcha_solution":")" + digits + "\"}");
  const auto used = events.until("captcha", "\"event\":\"used\"");
  ASSERT_TRUE(used);
  EXPECT_EQ(text(at(parsed(used->data), "id")), id);

  auto first = waitingRegistration();
  const auto registered = events.until("pairing", "registered");
  ASSERT_TRUE(registered);
  EXPECT_EQ(text(at(parsed(registered->data), "installation_uuid")), "inst-a");
  auto second = waitingRegistration();  // the same QR id: it replaces the first
  EXPECT_EQ(text(at(parsed(events.until("pairing", "replaced")->data), "qr_uuid")), "q-1");
  api("POST", "/api/pairings/q-1/scan", R"({"config":"c","service_info":{},"supported_protocols":[]})");
  EXPECT_TRUE(events.until("pairing", R"("event":"completed","qr_uuid":"q-1")"));
  auto third = waitingRegistration(R"({"qr_uuid":"q-2","installation_uuid":"i","app_version":"a","os_version":"o"})");
  api("POST", "/api/pairings/q-2/expire");
  EXPECT_TRUE(events.until("pairing", R"("event":"expired","qr_uuid":"q-2","cause":"inspector")"));

  api("POST", "/api/faults", R"({"path":"/x","action":"hang"})");
  EXPECT_TRUE(events.until("faults", "changed"));
  api("DELETE", "/api/exchanges");
  EXPECT_TRUE(events.until("journal", "cleared"));
}

// Readers that do not keep up. Whether the main port waits on them shows without a
// clock: the flood below is far more than a reader's socket and queue hold, so a main
// port that waited on a reader would never get through it.
class InspectorSlowReaderTest : public InspectorTest {
 protected:
  virtual std::chrono::milliseconds stall() const = 0;
  void adjust(gateway::settings& s) const override {
    InspectorTest::adjust(s);
    s.eventStallLimit = stall();
  }

  // Large requests on the main port, each of which the stream tells of three times with
  // its body; all of them answered.
  void flood(int count) {
    const std::string big(64 << 10, 'x');
    rawClient c(port_);
    for (int i = 0; i < count; ++i) {
      c.send(requestText("POST", "/v1/services", big));
      const auto r = c.readResponse();
      ASSERT_TRUE(r && r->status == 200) << "request " << i;
    }
  }
};

// Long enough a stall limit for the reader below to come back in time.
class InspectorLaggingReaderTest : public InspectorSlowReaderTest {
  std::chrono::milliseconds stall() const override { return 20s; }
};

// A reader that stops reading for a while: the main port goes on, the reader's queue
// fills and drops the rest, and once it reads again it gets what was on its way, one
// overflow event, and the end of the stream.
TEST_F(InspectorLaggingReaderTest, AReaderThatFallsBehindGetsOneOverflowAndIsClosed) {
  eventReader events(inspectorPort(), ownHost(), 4096);
  ASSERT_EQ(events.status(), 200);
  ASSERT_TRUE(events.next());  // ready
  flood(120);
  std::vector<std::string> names;
  std::string last;
  while (auto e = events.next(3s)) {
    names.push_back(e->name);
    last = e->data;
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "overflow");
  EXPECT_EQ(std::count(names.begin(), names.end(), "overflow"), 1);
  EXPECT_GT(number(at(parsed(last), "dropped")), 0);
  EXPECT_TRUE(events.closedWithin(1s));
}

class InspectorStalledReaderTest : public InspectorSlowReaderTest {
  std::chrono::milliseconds stall() const override { return 300ms; }
};

// Readers that never read again are closed once a piece has waited the stall limit, and
// their places are free for others.
TEST_F(InspectorStalledReaderTest, ReadersThatStopReadingAreClosedAndTheirPlacesFreed) {
  std::vector<std::unique_ptr<eventReader>> readers;
  for (std::size_t i = 0; i < gateway::eventHub::maxSubscribers; ++i) {
    readers.push_back(std::make_unique<eventReader>(inspectorPort(), ownHost(), 4096));
    ASSERT_EQ(readers.back()->status(), 200);
  }
  {
    eventReader refused(inspectorPort(), ownHost());
    EXPECT_EQ(refused.status(), 503);
    EXPECT_FALSE(text(at(parsed(refused.rest()), "error")).empty()) << refused.rest();
  }
  flood(120);
  // Every place comes free while none of the stalled readers reads: reading them to see
  // them closed, before that, would set a stalled one going again.
  bool admitted = false;
  for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
    std::vector<std::unique_ptr<eventReader>> others;
    admitted = true;
    for (std::size_t i = 0; i < gateway::eventHub::maxSubscribers && admitted; ++i) {
      others.push_back(std::make_unique<eventReader>(inspectorPort(), ownHost()));
      admitted = others.back()->status() == 200;
    }
    if (!admitted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(admitted);
  for (auto& r : readers) EXPECT_TRUE(r->closedWithin(5s));
}

// --- start-up -----------------------------------------------------------------------

std::unique_ptr<gateway::app> started(gateway::settings s, logging::logger& log, std::string& failure) {
  s.threads = 1;
  auto app = std::make_unique<gateway::app>(s, log);
  if (!app->listen(failure)) app->start();
  return app;
}

TEST(InspectorStartup, OneLineAfterTheStartupLineAndAWarningOffLoopback) {
  struct row {
    address_v4 address;
    bool warned;
  };
  for (const row& r : {row{address_v4::loopback(), false}, row{address_v4::any(), true}}) {
    SCOPED_TRACE(r.address.to_string());
    testing_support::logCapture capture;
    gateway::settings s;
    s.address = {address_v4::loopback(), 0};
    s.inspect = tcp::endpoint(r.address, 0);
    std::string failure;
    auto app = started(s, capture.log(), failure);
    ASSERT_EQ(failure, "");
    const std::string inspectorAddress =
        r.address.to_string() + ":" + std::to_string(app->inspector()->localEndpoint().port());
    std::vector<std::string> expected = {
        "plaintext mock listening on tcp4 127.0.0.1:" + std::to_string(app->localEndpoint().port()) +
            "  GET /  POST /v1/services  POST /v1/config  POST /api/v1/generate_qr  POST /api/v1/scan_qr",
        "inspector listening on http://" + inspectorAddress + "/"};
    if (r.warned) {
      expected.push_back("inspector WARNING address=" + inspectorAddress +
                         " is not loopback: anyone who can reach it can read CAPTCHA answers and complete pairings");
    }
    EXPECT_EQ(capture.messages(), expected);
    app->stop();
  }
}

TEST(InspectorStartup, ItsPortTakenIsAFailure) {
  testing_support::logCapture first;
  gateway::settings s;
  s.address = {address_v4::loopback(), 0};
  s.inspect = tcp::endpoint(address_v4::loopback(), 0);
  std::string failure;
  auto holder = started(s, first.log(), failure);
  ASSERT_EQ(failure, "");
  const std::uint16_t taken = holder->inspector()->localEndpoint().port();

  testing_support::logCapture second;
  s.inspect = tcp::endpoint(address_v4::loopback(), taken);
  gateway::app app(s, second.log());
  EXPECT_TRUE(app.listen(failure));
  const std::string address = "127.0.0.1:" + std::to_string(taken);
  EXPECT_EQ(failure, "inspector: listen tcp4 " + address + ": Address already in use");
  const auto lines = second.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "inspector listening on http://" + address + "/");
  holder->stop();
}

// Bound to every interface (a container's published port), any IP literal or localhost
// with any port is its own; a host name never is.
TEST(InspectorHosts, OnEveryInterfaceOnlyNamesThatRebindingCannotUse) {
  testing_support::logCapture capture;
  gateway::settings s;
  s.address = {address_v4::loopback(), 0};
  s.inspect = tcp::endpoint(address_v4::any(), 0);
  std::string failure;
  auto app = started(s, capture.log(), failure);
  ASSERT_EQ(failure, "");
  const gateway::inspector& i = *app->inspector();
  for (const char* ok : {"127.0.0.1:8081", "127.0.0.1:9999", "localhost:8081", "10.1.2.3", "[::1]:8081"}) {
    EXPECT_TRUE(i.hostAllowed(ok)) << ok;
  }
  for (const char* refused : {"attacker.example:8081", "localhost.attacker.example:8081", "", "0x7f.1:8081"}) {
    EXPECT_FALSE(i.hostAllowed(refused)) << refused;
  }
  app->stop();
}

}  // namespace
