// QR pairing through the real server: the registration long-poll and the scan that
// completes it, their refusals, their replies to the byte and their log lines.
#include "app.hpp"
#include "support/gateway_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testing_support::gatewayFixture;
using testing_support::jsonReply;
using testing_support::rawClient;
using testing_support::response;
using namespace std::chrono_literals;

// Expected bodies are compared byte for byte, final newline included. The newline sits in an
// ordinary literal beside the raw one, because inside R"(...)" a backslash and an n would stay two
// characters.
const std::string badRequestBody =
    R"({"message":"Bad Request. The payload is missing required fields or contains invalid values."})"
    "\n";
const std::string forbiddenBody = R"({"detail":"Forbidden: Invalid API key or unauthorized request."})"
                                  "\n";
const std::string notFoundBody = R"({"message":"Not Found: QR session not found or expired."})"
                                 "\n";
const std::string conflictBody = R"({"message":"Conflict: Config already submitted for this QR session."})"
                                 "\n";
const std::string okBody = R"({"message":"OK"})"
                           "\n";
const std::string timeoutBody = R"({"message":"Request Timeout: No config received within the allowed time."})"
                                "\n";
const std::string emptyResultBody = R"({"message":"Internal Server Error: Pairing completed without payload."})"
                                    "\n";

// The id is pasted between the quotes without escaping, so callers must pass text that is already
// valid inside a JSON string. The other three fields are fixed and non-empty, which leaves the id
// as the only thing that varies.
std::string registration(std::string_view qr) {
  return R"({"qr_uuid":")" + std::string(qr) + R"(","installation_uuid":"inst-a","app_version":"2.4.1","os_version":"14"})";
}

// A scan body built from its default members, each given as raw JSON text; `changes`
// replace a member's text, or drop the member when the text is absent.
using member = std::pair<std::string, std::optional<std::string>>;
// Values go into the body as they are, so a text value must bring its own quotes: "5" yields the
// number 5, while R"("q")" yields a string. That lets one helper build wrong types and nulls as
// easily as good bodies.
std::string scan(std::vector<member> changes = {}) {
  std::vector<member> members = {
      {"qr_uuid", R"("q")"},
      {"config", R"("cfg")"},
      {"service_info", R"({"a":1})"},
      {"supported_protocols", R"(["zrp"])"},
      {"auth_data", R"({"api_key":"key-1"})"},
      {"installation_uuid", R"("inst-b")"},
      {"app_version", R"("2.4.1")"},
      {"os_version", R"("17")"},
  };
  // Changes are applied in order, so when two name the same member the later one wins.
  for (auto& change : changes) {
    bool found = false;
    for (auto& m : members) {
      if (m.first == change.first) {
        m.second = change.second;
        found = true;
      }
    }
    // Names are compared exactly here, so "CONFIG" is added as a new member next to "config"
    // rather than replacing it. A test that wants only the capital spelling must also drop the
    // lower-case member with an absent text.
    if (!found) members.push_back(change);
  }
  std::string body = "{";
  for (const auto& m : members) {
    if (!m.second) continue;
    // A body longer than its opening brace already holds a member. Testing the length rather than
    // the index keeps the commas right when the first members are dropped.
    if (body.size() > 1) body += ',';
    body += '"' + m.first + "\":" + *m.second;
  }
  return body + "}";
}
// Shorthand for the scans in which only the id and the config matter. Both are wrapped in quotes
// but not escaped.
std::string scanOf(std::string_view qr, std::string_view config) {
  return scan({{"qr_uuid", '"' + std::string(qr) + '"'}, {"config", '"' + std::string(config) + '"'}});
}

// Tests talk to the running server over sockets and look into its session table directly, taking
// the app's mutex for each look. The usual course is to start a registration, wait until its
// session is filed, scan, then read the reply on the registration's own connection. The wait for
// filing matters: a scan sent too early would find no session and get 404.
class PairingTest : public gatewayFixture {
 protected:
  // Sends a registration on a connection of its own, which is left waiting.
  std::unique_ptr<rawClient> startRegistration(std::string_view body) {
    // Sending returns before the server has handled the request, so callers follow up with
    // awaitFiled. The returned client must be kept as long as the reply is wanted, since
    // destroying it hangs up.
    auto c = std::make_unique<rawClient>(port_);
    c->send(requestText("POST", "/api/v1/generate_qr", body));
    return c;
  }
  // Gives an empty pointer when nothing is filed under the id. The lock is held only for the
  // lookup, but the shared pointer keeps the session alive for the caller after the table has let
  // go of it.
  std::shared_ptr<gateway::pairingSession> filed(std::string_view qr) {
    const gateway::tableLock hold(app_->mu());
    return app_->sessions().filed(hold, qr);
  }
  std::size_t filedCount() {
    const gateway::tableLock hold(app_->mu());
    return app_->sessions().size(hold);
  }
  // Waits until a session other than `previous` is filed under the id.
  std::shared_ptr<gateway::pairingSession> awaitFiled(std::string_view qr,
                                                      const std::shared_ptr<gateway::pairingSession>& previous = {}) {
    // The lock is taken anew in each round and is free during the sleep, so the polling does not
    // keep the server from filing the session. The ten seconds only bound a failing run; a passing
    // one returns within about a millisecond of the filing.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      // With the default empty `previous`, any session filed under the id will do. Passing the
      // older session makes the call wait for its replacement instead of returning the old one at
      // once.
      if (auto s = filed(qr); s && s != previous) return s;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no session filed under " << qr;
    return nullptr;
  }
  // For cases where no reply can be awaited because the client is gone, so that the table is the
  // only sign that the registration has finished.
  void awaitRemoved(std::string_view qr) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (!filed(qr)) return;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "session still filed under " << qr;
  }
  response scanReply(std::string_view body) { return call("POST", "/api/v1/scan_qr", body); }
  // A missing reply is recorded as a failure and turned into a default response, so callers can go
  // on comparing fields without touching an empty optional.
  static response replyTo(rawClient& c) {
    auto r = c.readResponse(false, 30s);
    EXPECT_TRUE(r) << "no reply";
    return r ? *r : response{};
  }
  // What a completing scan does under `mu`, without its request.
  void completeInPlace(const std::shared_ptr<gateway::pairingSession>& s, std::string config, bool fire) {
    // The result is stored before the signal is fired, all under one lock, so a registration woken
    // by the signal finds its result in place. With `fire` false the session stays completed while
    // its registration still sleeps, and the caller has to fire the signal later.
    const gateway::tableLock hold(app_->mu());
    s->Result = std::make_shared<const gateway::pairingResult>(
        gateway::pairingResult{std::move(config), json::object{{"k", "v"}}, json::textList{"p"}});
    s->Completed = true;
    if (fire) s->Done.fire();
  }
};

TEST_F(PairingTest, RegistrationRefusals) {
  // The rows follow the order of the checks: method, then decoding, then required fields. A wrong
  // type such as qr_uuid 5 fails in decoding and gets "json", while null, an empty string and a
  // missing member all count as an absent field and get the JSON body. A body of plain null
  // behaves like {}. Methods are matched by exact case, so "post" is refused, and a byte order
  // mark is not skipped.
  const struct {
    const char* method;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "", 405, "method\n"},
      {"PUT", registration("q"), 405, "method\n"},
      {"post", registration("q"), 405, "method\n"},
      {"POST", "", 400, "json\n"},
      {"POST", " \t\r\n", 400, "json\n"},
      {"POST", "[]", 400, "json\n"},
      {"POST", R"("q")", 400, "json\n"},
      {"POST", "true", 400, "json\n"},
      {"POST", R"({"qr_uuid":"q")", 400, "json\n"},
      {"POST", R"({"qr_uuid":5,"installation_uuid":"i","app_version":"1","os_version":"1"})", 400, "json\n"},
      {"POST", R"({"qr_uuid":"q","installation_uuid":["i"],"app_version":"1","os_version":"1"})", 400, "json\n"},
      {"POST", R"({"qr_uuid":"q","installation_uuid":"i","app_version":1.0,"os_version":"1"})", 400, "json\n"},
      {"POST", "\xEF\xBB\xBF" + registration("q"), 400, "json\n"},
      {"POST", "{}", 400, badRequestBody},
      {"POST", "null", 400, badRequestBody},
      {"POST", R"({"qr_uuid":"","installation_uuid":"i","app_version":"1","os_version":"1"})", 400, badRequestBody},
      {"POST", R"({"qr_uuid":null,"installation_uuid":"i","app_version":"1","os_version":"1"})", 400, badRequestBody},
      {"POST", R"({"installation_uuid":"i","app_version":"1","os_version":"1"})", 400, badRequestBody},
      {"POST", R"({"qr_uuid":"q","app_version":"1","os_version":"1"})", 400, badRequestBody},
      {"POST", R"({"qr_uuid":"q","installation_uuid":"i","app_version":"","os_version":"1"})", 400, badRequestBody},
      {"POST", R"({"qr_uuid":"q","installation_uuid":"i","app_version":"1","os_version":null})", 400, badRequestBody},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, "/api/v1/generate_qr", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << ' ' << c.body;
    // The two kinds of refusal differ in content type as well. A reply starting with a brace must
    // be labelled JSON, while "method" and "json" go out as plain text.
    EXPECT_EQ(r.header("content-type"), c.reply.front() == '{' ? "application/json" : "text/plain; charset=utf-8")
        << c.body;
  }
  // Checked once after the whole table: a refusal that filed a session or wrote a log line would
  // show up here, whichever row caused it.
  EXPECT_EQ(filedCount(), 0u);
  EXPECT_TRUE(eventLines().empty());
}

// Every refusal leaves the waiting session as it was: the good scan after them still
// completes it.
TEST_F(PairingTest, ScanRefusalsLeaveTheSessionWaiting) {
  auto waiting = startRegistration(registration("q"));
  const auto session = awaitFiled("q");
  // Wrong in two ways at once, with no config and with the refused key. The 400 expected for it
  // below shows that the fields are checked before the key.
  const std::string noConfig = scan({{"config", std::nullopt}, {"auth_data", R"({"api_key":"invalid"})"}});
  // The waiting session is filed under "q", so most rows name a live id and would complete it if
  // their check were lost. The number 1e400 is valid JSON but too large for a double, and is
  // refused in decoding. Rows for "nobody" tell 403 from 404: the refused key is noticed before
  // the id is looked up. The last row shows that ids are case-sensitive, as "Q" does not find "q".
  const struct {
    const char* method;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "", 405, "method\n"},
      {"post", scan(), 405, "method\n"},
      {"POST", "", 400, "json\n"},
      {"POST", "  \n", 400, "json\n"},
      {"POST", "[]", 400, "json\n"},
      {"POST", R"({"qr_uuid":"q",)", 400, "json\n"},
      {"POST", scan({{"qr_uuid", "5"}}), 400, "json\n"},
      {"POST", scan({{"config", R"({"c":1})"}}), 400, "json\n"},
      {"POST", scan({{"service_info", "[]"}}), 400, "json\n"},
      {"POST", scan({{"service_info", R"("x")"}}), 400, "json\n"},
      {"POST", scan({{"service_info", R"({"n":1e400})"}}), 400, "json\n"},
      {"POST", scan({{"supported_protocols", R"("zrp")"}}), 400, "json\n"},
      {"POST", scan({{"supported_protocols", "[1]"}}), 400, "json\n"},
      {"POST", scan({{"supported_protocols", R"([["zrp"]])"}}), 400, "json\n"},
      {"POST", scan({{"auth_data", R"("key-1")"}}), 400, "json\n"},
      {"POST", scan({{"auth_data", R"({"api_key":7})"}}), 400, "json\n"},
      {"POST", "{}", 400, badRequestBody},
      {"POST", "null", 400, badRequestBody},
      {"POST", scan({{"qr_uuid", R"("")"}}), 400, badRequestBody},
      {"POST", scan({{"config", std::nullopt}}), 400, badRequestBody},
      {"POST", scan({{"config", "null"}}), 400, badRequestBody},
      {"POST", scan({{"service_info", "null"}}), 400, badRequestBody},
      {"POST", scan({{"service_info", std::nullopt}}), 400, badRequestBody},
      {"POST", scan({{"supported_protocols", "null"}}), 400, badRequestBody},
      {"POST", scan({{"supported_protocols", std::nullopt}}), 400, badRequestBody},
      {"POST", scan({{"auth_data", std::nullopt}}), 400, badRequestBody},
      {"POST", scan({{"auth_data", "null"}}), 400, badRequestBody},
      {"POST", scan({{"auth_data", "{}"}}), 400, badRequestBody},
      {"POST", scan({{"auth_data", R"({"api_key":""})"}}), 400, badRequestBody},
      {"POST", scan({{"installation_uuid", R"("")"}}), 400, badRequestBody},
      {"POST", scan({{"app_version", std::nullopt}}), 400, badRequestBody},
      {"POST", scan({{"os_version", "null"}}), 400, badRequestBody},
      // The key "invalid" is tested only after the fields.
      {"POST", noConfig, 400, badRequestBody},
      {"POST", scan({{"auth_data", R"({"api_key":"invalid"})"}}), 403, forbiddenBody},
      {"POST", scan({{"qr_uuid", R"("nobody")"}, {"auth_data", R"({"api_key":"invalid"})"}}), 403, forbiddenBody},
      // Only those seven bytes are refused.
      {"POST", scan({{"qr_uuid", R"("nobody")"}, {"auth_data", R"({"api_key":"Invalid"})"}}), 404, notFoundBody},
      {"POST", scan({{"qr_uuid", R"("nobody")"}, {"auth_data", R"({"api_key":"invalid "})"}}), 404, notFoundBody},
      {"POST", scan({{"qr_uuid", R"("nobody")"}}), 404, notFoundBody},
      {"POST", scan({{"qr_uuid", R"("Q")"}}), 404, notFoundBody},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, "/api/v1/scan_qr", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << ' ' << c.body;
  }
  // Compares the pointer and not just the presence of an entry, so a session that had been
  // replaced under the same id would fail too.
  EXPECT_EQ(filed("q"), session);
  EXPECT_FALSE(session->Done.fired());
  EXPECT_EQ(eventLines().size(), 1u);  // the registration's; no refusal is logged

  // The unchanged default scan now succeeds, which proves that the refusals above came from their
  // alterations and not from the session.
  const auto done = scanReply(scan());
  EXPECT_EQ(done.status, 200);
  const auto r = replyTo(*waiting);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"config":"cfg","service_info":{"a":1},"supported_protocols":["zrp"]})"
                    "\n");
}

TEST_F(PairingTest, EndToEndReplyBytesAndLogLines) {
  auto waiting = startRegistration(registration("c0ffee00-1234-4abc-8def-0123456789ab"));
  const auto session = awaitFiled("c0ffee00-1234-4abc-8def-0123456789ab");
  EXPECT_FALSE(session->Completed);

  // The input is deliberately not in the form the server writes: padded with spaces, members out
  // of order, 1.0 for 1 and an escaped é.
  const auto done = scanReply(scan({{"qr_uuid", R"("c0ffee00-1234-4abc-8def-0123456789ab")"},
                                    {"config", R"("[Interface]\nKey = <k&v>\u00e9")"},
                                    {"service_info", R"( { "b" : 1.0 , "a" : "x" } )"},
                                    {"supported_protocols", R"([ "zrp", "wg" ])"}}));
  EXPECT_EQ(done.withoutDate(), jsonReply(200, okBody));

  const auto r = replyTo(*waiting);
  EXPECT_EQ(r.withoutDate(),
            jsonReply(200,
                      R"({"config":"[Interface]\nKey = \u003ck\u0026v\u003eé","service_info":{"a":"x","b":1},)"
                      R"("supported_protocols":["zrp","wg"]})"
                      "\n"));
  // Checked straight after the reply without polling, so the registration has to take its session
  // out before it answers.
  EXPECT_EQ(filedCount(), 0u);

  // Once the registration has taken its session out, the id is unknown again.
  const auto after = scanReply(scan({{"qr_uuid", R"("c0ffee00-1234-4abc-8def-0123456789ab")"}}));
  EXPECT_EQ(after.withoutDate(), jsonReply(404, notFoundBody));

  // The id is cut to its first ten bytes, "c0ffee00-1", and the three escaped bytes are a UTF-8
  // ellipsis. The length counts the decoded config in bytes: 11 for "[Interface]", 1 for the
  // newline, 6 for "Key = ", 5 for "<k&v>" and 2 for é make 25.
  const std::vector<std::string> lines = {
      "pairing REGISTERED uuid=c0ffee00-1\xE2\x80\xA6 ttl=2m0s",
      "pairing COMPLETED uuid=c0ffee00-1\xE2\x80\xA6 config_len=25",
  };
  EXPECT_EQ(eventLines(), lines);
}

// What the scanner sends reaches the waiting installation as the reader makes it and
// the writer writes it.
TEST_F(PairingTest, HandedOverValues) {
  const struct {
    const char* what;
    std::vector<member> scan;
    std::string received;
  } cases[] = {
      {"empty object and list", {{"service_info", "{}"}, {"supported_protocols", "[]"}},
       R"({"config":"cfg","service_info":{},"supported_protocols":[]})"},
      {"null protocol element", {{"supported_protocols", R"(["a",null,"b"])"}},
       R"({"config":"cfg","service_info":{"a":1},"supported_protocols":["a","","b"]})"},
      {"members sorted at every depth, numbers shortest",
       {{"service_info",
         R"({"z":{"y":2.50,"x":[1e2,{"d":-0.0,"c":1e21,"b":1.5e-7,"a":9007199254740993}]},"m":true,"k":null,"K":"upper"})"}},
       R"({"config":"cfg","service_info":{"K":"upper","k":null,"m":true,"z":{"x":[100,{"a":9007199254740992,"b":1.5e-7,"c":1e+21,"d":-0}],"y":2.5}},"supported_protocols":["zrp"]})"},
      {"repeated member keeps the last value", {{"service_info", R"({"a":1,"a":2})"}},
       R"({"config":"cfg","service_info":{"a":2},"supported_protocols":["zrp"]})"},
      {"texts re-escaped",
       {{"config", R"("\u2028\u0001—…")"}, {"service_info", R"({"<":"&>"})"}, {"supported_protocols", R"(["\ud800"])"}},
       R"({"config":"\u2028\u0001—…","service_info":{"\u003c":"\u0026\u003e"},"supported_protocols":["�"]})"},
      {"keys in capitals fill the record",
       {{"config", std::nullopt},
        {"auth_data", std::nullopt},
        {"supported_protocols", std::nullopt},
        {"CONFIG", R"("upper")"},
        {"Supported_Protocols", R"(["x"])"},
        {"AUTH_DATA", R"({"API_KEY":"k"})"}},
       R"({"config":"upper","service_info":{"a":1},"supported_protocols":["x"]})"},
      {"unknown members skipped", {{"extra", R"([1,{"config":"no"}])"}, {"supported_protocols", R"(["a"])"}},
       R"({"config":"cfg","service_info":{"a":1},"supported_protocols":["a"]})"},
      {"single spaces pass", {{"config", R"(" ")"}, {"auth_data", R"({"api_key":" "})"}, {"os_version", R"(" ")"}},
       R"({"config":" ","service_info":{"a":1},"supported_protocols":["zrp"]})"},
  };
  // Each case gets an id of its own, so no case can meet a session left by an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    const std::string qr = "hand-over-" + std::to_string(n++);
    auto waiting = startRegistration(registration(qr));
    awaitFiled(qr);
    std::vector<member> changes = c.scan;
    // Placed first so that the scan names this round's id; the case's own changes are applied
    // after it.
    changes.insert(changes.begin(), {"qr_uuid", '"' + qr + '"'});
    const auto done = scanReply(scan(changes));
    EXPECT_EQ(done.status, 200) << c.what << ": " << done.body;
    const auto r = replyTo(*waiting);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, c.received + "\n") << c.what;
  }
}

// Accepted registration bodies: each is filed under the id it names and paired.
TEST_F(PairingTest, RegistrationFormsThatAreFiled) {
  // A single space is enough to fill a field, member names match in any case, unknown members are
  // skipped, and whatever follows the first complete JSON value is ignored.
  const struct {
    std::string body;
    std::string qr;
  } cases[] = {
      {R"({"qr_uuid":" ","installation_uuid":" ","app_version":" ","os_version":" "})", " "},
      {R"({"QR_UUID":"caps","Installation_UUID":"i","APP_VERSION":"1","OS_Version":"1"})", "caps"},
      {registration("trailing") + " and then anything at all [", "trailing"},
      {R"({"qr_uuid":"extra","installation_uuid":"i","app_version":"1","os_version":"1","more":{"x":[1,2]}})",
       "extra"},
  };
  for (const auto& c : cases) {
    auto waiting = startRegistration(c.body);
    awaitFiled(c.qr);
    // The id is part of the config, so the reply below shows that this registration got the scan
    // meant for it.
    EXPECT_EQ(scanReply(scanOf(c.qr, "cfg-" + c.qr)).status, 200) << c.body;
    const auto r = replyTo(*waiting);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, R"({"config":"cfg-)" + c.qr + R"(","service_info":{"a":1},"supported_protocols":["zrp"]})" "\n");
  }
}

TEST_F(PairingTest, LogLinesCutLongIdsAndCountConfigBytes) {
  const struct {
    std::string qr;
    std::string config;  // as JSON text
    std::string shown;
    int configLength;
  } cases[] = {
      {"0123456789", R"("é")", "0123456789", 2},
      {"0123456789a", R"("x")", "0123456789\xE2\x80\xA6", 1},
      // Cut by bytes: the fifth "é" loses its second byte.
      {"a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", R"("\u20ac")", "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xE2\x80\xA6", 3},
      {"q", '"' + std::string(1000, 'c') + '"', "q", 1000},
  };
  // Each pairing is finished before the next begins, which fixes the order of the lines and lets
  // the whole log be compared at once.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto waiting = startRegistration(registration(c.qr));
    awaitFiled(c.qr);
    EXPECT_EQ(scanReply(scan({{"qr_uuid", '"' + c.qr + '"'}, {"config", c.config}})).status, 200);
    EXPECT_EQ(replyTo(*waiting).status, 200);
    expected.push_back("pairing REGISTERED uuid=" + c.shown + " ttl=2m0s");
    expected.push_back("pairing COMPLETED uuid=" + c.shown + " config_len=" + std::to_string(c.configLength));
  }
  EXPECT_EQ(eventLines(), expected);
}

// A completed session is answered 409 for as long as it stays filed; once its
// registration has woken and removed it, 404.
TEST_F(PairingTest, CompletedSessionStillFiledIsAConflict) {
  auto waiting = startRegistration(registration("q"));
  const auto session = awaitFiled("q");
  completeInPlace(session, "first", /*fire=*/false);  // the completing scan, its signal not yet seen

  EXPECT_EQ(scanReply(scan()).withoutDate(), jsonReply(409, conflictBody));
  EXPECT_EQ(filed("q"), session);

  {
    const gateway::tableLock hold(app_->mu());
    // Fired only after the 409 has been seen. Until then the registration sleeps and the completed
    // session stays in the table, a state that a real scan leaves too quickly to be tested
    // reliably.
    session->Done.fire();
  }
  const auto r = replyTo(*waiting);
  // The config is still "first" and not the "cfg" of the refused scan, so the 409 did not
  // overwrite the stored result.
  EXPECT_EQ(r.body, R"({"config":"first","service_info":{"k":"v"},"supported_protocols":["p"]})"
                    "\n");
  EXPECT_EQ(filedCount(), 0u);
  EXPECT_EQ(scanReply(scan()).body, notFoundBody);
}

// Only the signal is given, with no result stored. The registration must notice the empty result
// on waking, answer 500 and still take its session out.
TEST_F(PairingTest, SignalWithoutAResultIsAnswered500) {
  auto waiting = startRegistration(registration("q"));
  const auto session = awaitFiled("q");
  {
    const gateway::tableLock hold(app_->mu());
    session->Done.fire();
  }
  EXPECT_EQ(replyTo(*waiting).withoutDate(), jsonReply(500, emptyResultBody));
  EXPECT_EQ(filedCount(), 0u);
}

// Repeated for forty rounds because the outcome depends on timing. The loser gets 409 if it
// arrives while the completed session is still filed, and 404 if the registration has already
// removed it.
TEST_F(PairingTest, RacingScansCompleteOnce) {
  for (int round = 0; round < 40; ++round) {
    const std::string qr = "race-" + std::to_string(round);
    auto waiting = startRegistration(registration(qr));
    awaitFiled(qr);
    // Two connections, both written to before either is read, so that the scans can be in the
    // server at the same time.
    rawClient a(port_);
    rawClient b(port_);
    a.send(requestText("POST", "/api/v1/scan_qr", scanOf(qr, "from-a")));
    b.send(requestText("POST", "/api/v1/scan_qr", scanOf(qr, "from-b")));
    const auto ra = replyTo(a);
    const auto rb = replyTo(b);
    // Each comparison counts as 0 or 1, so the sum is 1 only when exactly one scan won. The test
    // stops otherwise, because the winner picked below would mean nothing.
    ASSERT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.status << ' ' << rb.status;
    const auto& loser = ra.status == 200 ? rb : ra;
    EXPECT_TRUE(loser.body == conflictBody || loser.body == notFoundBody) << loser.body;
    // The registration carries the winner's config.
    const auto r = replyTo(*waiting);
    const std::string winner = ra.status == 200 ? "from-a" : "from-b";
    EXPECT_EQ(r.body, R"({"config":")" + winner + R"(","service_info":{"a":1},"supported_protocols":["zrp"]})" "\n");
  }
}

TEST_F(PairingTest, PipelinedRequestIsAnsweredAfterTheLongPoll) {
  rawClient c(port_);
  // Both requests go out in one write on one connection. HTTP/1.1 replies must keep the order of
  // their requests, so the quick root page may not overtake the long-poll.
  c.send(requestText("POST", "/api/v1/generate_qr", registration("q")) + requestText("GET", "/"));
  awaitFiled("q");
  EXPECT_TRUE(c.quietFor(200ms));  // the root page waits behind the long-poll
  EXPECT_EQ(scanReply(scan()).status, 200);
  const auto first = replyTo(c);
  EXPECT_EQ(first.body, R"({"config":"cfg","service_info":{"a":1},"supported_protocols":["zrp"]})"
                        "\n");
  const auto second = replyTo(c);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, gateway::rootBanner);
}

TEST_F(PairingTest, HalfClosedClientGetsItsReply) {
  rawClient c(port_);
  c.send(requestText("POST", "/api/v1/generate_qr", registration("q")));
  // Closes only the sending side while the registration is pending. The server sees the end of
  // input but must still deliver the reply, and only then close.
  c.shutdownWrite();
  awaitFiled("q");
  EXPECT_EQ(scanReply(scan()).status, 200);
  EXPECT_EQ(replyTo(c).status, 200);
  EXPECT_TRUE(c.closedByPeer());
}

// A client that hangs up does not end the wait: the session can still be completed,
// and its registration still takes it out of the table.
TEST_F(PairingTest, HungUpRegistrationStillPairs) {
  // The client is destroyed right after sending, which closes the connection. The request is
  // already on its way, so the session is still expected to be filed.
  startRegistration(registration("q")).reset();
  const auto session = awaitFiled("q");
  // The scanner is told OK although nobody is left to read the config.
  EXPECT_EQ(scanReply(scan()).body, okBody);
  awaitRemoved("q");
  // The pointer taken earlier keeps the session readable after it has left the table.
  EXPECT_TRUE(session->Completed);
}

TEST_F(PairingTest, HundredsOfConcurrentPairingsEachGetTheirOwnConfig) {
  constexpr int count = 300;
  constexpr int scanners = 6;
  std::vector<std::unique_ptr<rawClient>> waiting;
  auto qr = [](int i) { return "many-" + std::to_string(i); };
  // Both the number and the padding vary, so a reply that was swapped or cut would not match. For
  // i = 40 the config is "config-for-40-" followed by three x, as 40 % 37 is 3.
  auto config = [](int i) { return "config-for-" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i % 37), 'x'); };
  for (int i = 0; i < count; ++i) waiting.push_back(startRegistration(registration(qr(i))));
  // All registrations have to be filed before the scanning starts, or an early scan would get 404
  // and its registration would be left waiting.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       filedCount() < count && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(filedCount(), static_cast<std::size_t>(count));

  // A few keep-alive connections scan from several threads at once, interleaved.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < scanners; ++t) {
    threads.emplace_back([&, t] {
      rawClient c(port_);
      // Each thread steps by the number of scanners from its own start, so thread 2 takes 2, 8, 14
      // and so on up to 296. The six threads cover all 300 ids, 50 each, without overlap.
      for (int i = t; i < count; i += scanners) {
        c.send(requestText("POST", "/api/v1/scan_qr", scanOf(qr(i), config(i))));
        const auto r = c.readResponse(false, 30s);
        // Successes are only counted in the threads and are checked after the join, by which time
        // the total is final.
        if (r && r->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), count);
  for (int i = 0; i < count; ++i) {
    const auto r = replyTo(*waiting[static_cast<std::size_t>(i)]);
    ASSERT_EQ(r.body, R"({"config":")" + config(i) + R"(","service_info":{"a":1},"supported_protocols":["zrp"]})" "\n")
        << "registration " << i;
  }
  EXPECT_EQ(filedCount(), 0u);
  // One REGISTERED and one COMPLETED line for each pairing, 600 in all. Their order depends on the
  // threads, so only the number is checked.
  EXPECT_EQ(eventLines().size(), 2u * count);
}

// --- short durations -------------------------------------------------------------

class PairingShortWaitTest : public PairingTest {
 protected:
  static constexpr auto wait = 400ms;
  // The first value is how long a session lives in the table, the second how long its registration
  // waits. Setting both to 400 ms lets a timeout run its full course in a test.
  gateway::pairingDurations durations() const override { return {wait, wait}; }
};

TEST_F(PairingShortWaitTest, NoScanWithinTheWaitIs408ThenTheIdIsUnknown) {
  auto waiting = startRegistration(registration("q"));
  awaitFiled("q");
  // Unlike the other replies here, the 408 is expected to announce that the connection closes, and
  // the next check sees it closed.
  EXPECT_EQ(replyTo(*waiting).withoutDate(), jsonReply(408, timeoutBody, /*close=*/true));
  EXPECT_TRUE(waiting->closedByPeer()) << "a 408 ends its connection";
  EXPECT_EQ(filedCount(), 0u);
  EXPECT_EQ(scanReply(scan()).body, notFoundBody);
  // Neither the outcome of the wait nor the refusal is logged.
  EXPECT_EQ(eventLines(), std::vector<std::string>{"pairing REGISTERED uuid=q ttl=400ms"});
}

// A second registration under the same id replaces the first, whose signal then never
// fires: it ends with 408 and leaves the second filed for the scan.
TEST_F(PairingShortWaitTest, ReplacedRegistrationTimesOutAndTheNewerOneIsCompleted) {
  auto first = startRegistration(registration("q"));
  const auto firstSession = awaitFiled("q");
  // Staggers the two waits. The first runs from about 0 to 400 ms and the second from about 200 to
  // 600 ms, so once the first has timed out there are some 200 ms left in which to scan the
  // second.
  std::this_thread::sleep_for(wait / 2);
  auto second = startRegistration(registration("q"));
  const auto secondSession = awaitFiled("q", firstSession);

  EXPECT_EQ(replyTo(*first).body, timeoutBody);
  // The first registration's clean-up must remove only its own session. Removing whatever is filed
  // under the id would take the newer one out and turn the scan below into a 404.
  EXPECT_EQ(filed("q"), secondSession);
  EXPECT_FALSE(firstSession->Done.fired());

  EXPECT_EQ(scanReply(scan()).body, okBody);
  EXPECT_EQ(replyTo(*second).status, 200);
  EXPECT_EQ(filedCount(), 0u);
}

TEST_F(PairingShortWaitTest, CompletedThenReplacedStillGetsItsResult) {
  auto first = startRegistration(registration("q"));
  const auto firstSession = awaitFiled("q");
  // Completed without the signal, so the first registration is still asleep when the second takes
  // over its id. The signal has to follow within the 400 ms wait.
  completeInPlace(firstSession, "for-first", /*fire=*/false);
  auto second = startRegistration(registration("q"));
  const auto secondSession = awaitFiled("q", firstSession);
  {
    const gateway::tableLock hold(app_->mu());
    firstSession->Done.fire();
  }
  // The first registration reads the result from the session it holds and not through the table,
  // where its id now leads to the newer session.
  EXPECT_EQ(replyTo(*first).body, R"({"config":"for-first","service_info":{"k":"v"},"supported_protocols":["p"]})"
                                  "\n");
  // The first one's removal left the newer session filed, and a scan completes it.
  EXPECT_EQ(filed("q"), secondSession);
  EXPECT_EQ(scanReply(scan()).body, okBody);
  EXPECT_EQ(replyTo(*second).status, 200);
}

// The session's life is counted from before its filing, the wait from after: a scan in
// between finds it expired. The sweep that takes it out wakes nobody.
class PairingExpiryGapTest : public PairingTest {
 protected:
  gateway::pairingDurations durations() const override { return {100ms, 500ms}; }
};

TEST_F(PairingExpiryGapTest, ScanAfterExpiryIs404AndTheWaitStillEndsBy408) {
  auto waiting = startRegistration(registration("q"));
  const auto session = awaitFiled("q");
  // At 150 ms the session's 100 ms life is over while the registration's 500 ms wait still runs,
  // and the scan falls between the two.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(scanReply(scan()).body, notFoundBody);
  EXPECT_EQ(filedCount(), 0u);  // swept by the scan
  EXPECT_FALSE(session->Done.fired());
  // The registration goes on waiting for a session that has already left the table, and answers
  // 408 only when its own 500 ms are up.
  EXPECT_EQ(replyTo(*waiting).body, timeoutBody);
}

// --- the clock moved ahead ---------------------------------------------------------

// An advance to the wait limit answers every registration waiting 408 at once, as its
// timer would: replaced ones too, which no table holds. Short of the limit it answers
// none; a registration filed after it waits its whole limit from then on.
TEST_F(PairingTest, AnAdvanceToTheWaitLimitAnswers408AtOnce) {
  auto one = startRegistration(registration("q1"));
  awaitFiled("q1");
  auto replaced = startRegistration(registration("q2"));
  const auto replacedSession = awaitFiled("q2");
  auto replacing = startRegistration(registration("q2"));
  awaitFiled("q2", replacedSession);

  ASSERT_TRUE(app_->advanceClock(gateway::longPollWaitLimit - 1s));
  for (rawClient* c : {one.get(), replaced.get(), replacing.get()}) EXPECT_TRUE(c->quietFor(200ms));
  ASSERT_TRUE(app_->advanceClock(1s));
  // Far sooner than the real two minutes of their timers.
  for (rawClient* c : {one.get(), replaced.get(), replacing.get()}) {
    EXPECT_EQ(replyTo(*c).withoutDate(), jsonReply(408, timeoutBody, /*close=*/true));
  }
  EXPECT_EQ(filedCount(), 0u);
  EXPECT_EQ(scanReply(scanOf("q1", "late")).body, notFoundBody);

  auto after = startRegistration(registration("q3"));
  awaitFiled("q3");
  EXPECT_TRUE(after->quietFor(200ms));
  EXPECT_EQ(scanReply(scanOf("q3", "cfg-3")).body, okBody);
  EXPECT_EQ(replyTo(*after).status, 200);
  EXPECT_EQ(eventLines().size(), 5u) << "four registrations and one completion, no more";
}

// Durations a test can outwait: a registration's life of a minute and a wait of an
// hour.
class PairingLongWaitTest : public PairingTest {
 protected:
  gateway::pairingDurations durations() const override { return {60s, 1h}; }
};

// An advance short of the limit leaves the registration waiting only what is left.
TEST_F(PairingLongWaitTest, AnAdvanceShortensTheWaitLeft) {
  auto waiting = startRegistration(registration("q"));
  awaitFiled("q");
  ASSERT_TRUE(app_->advanceClock(1h - 3s));
  EXPECT_TRUE(waiting->quietFor(500ms));
  EXPECT_EQ(replyTo(*waiting).body, timeoutBody) << "within seconds, not an hour";
}

// An advance past the session's life but not the wait's: a scan finds it expired (404),
// and the registration waits on until an advance reaches its limit.
TEST_F(PairingLongWaitTest, AnAdvancePastTheLifeBeforeTheScan) {
  auto waiting = startRegistration(registration("q"));
  awaitFiled("q");
  ASSERT_TRUE(app_->advanceClock(61s));
  EXPECT_EQ(scanReply(scanOf("q", "too-late")).body, notFoundBody);
  EXPECT_EQ(filedCount(), 0u) << "swept by the scan";
  EXPECT_TRUE(waiting->quietFor(200ms));
  ASSERT_TRUE(app_->advanceClock(1h));
  EXPECT_EQ(replyTo(*waiting).body, timeoutBody);
}

// Registrations filed while the clock is being moved, from other threads: none is
// missed by the advance that passes their limit, however the two fall. Run under TSan.
TEST_F(PairingLongWaitTest, RegistrationsFiledWhileTheClockMovesAllEnd) {
  constexpr int count = 60;
  std::atomic<bool> registering{true};
  std::thread mover([&] {
    while (registering.load()) {
      app_->advanceClock(1s);
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::unique_ptr<rawClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(startRegistration(registration("q" + std::to_string(i))));
    awaitFiled("q" + std::to_string(i));
  }
  registering = false;
  mover.join();
  ASSERT_TRUE(app_->advanceClock(1h));
  for (auto& c : clients) EXPECT_EQ(replyTo(*c).status, 408);
}

}  // namespace
