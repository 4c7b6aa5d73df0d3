// POST /v1/config through the real server: the free tier's rate limit and CAPTCHA
// challenge, checked to the byte in the replies and in the log.
#include "app.hpp"
#include "support/base64.hpp"
#include "support/gateway_fixture.hpp"
#include "support/memory_client.hpp"
#include "support/png_reader.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::base64Decode;
using testing_support::gatewayFixture;
using testing_support::jsonReply;
using testing_support::plainReply;
using testing_support::rawClient;
using testing_support::readPng;
using testing_support::response;
using namespace std::chrono_literals;

const std::string verifiedMessage =
    "mock gateway: captcha ok \xE2\x80\x94 no vpn:// config in this mock (expect empty-config error in client)";
const std::string ellipsis = "\xE2\x80\xA6";

std::string jsonText(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

// A request body for the free service with further members (JSON text, may be empty).
std::string freeRequest(std::string_view members = {}) {
  std::string body = R"({"service_type":"velmora-free")";
  if (!members.empty()) body.append(",").append(members);
  return body + "}";
}
std::string withUUID(std::string_view uuid, std::string_view members = {}) {
  std::string m = "\"installation_uuid\":" + jsonText(uuid);
  if (!members.empty()) m.append(",").append(members);
  return freeRequest(m);
}
std::string answer(std::string_view uuid, std::string_view id, std::string_view solution) {
  return withUUID(uuid, "\"captcha_id\":" + jsonText(id) + ",\"captcha_solution\":" + jsonText(solution));
}

const std::string otherServiceReply = jsonReply(200, "{\"message\":\"mock: only velmora-free\"}\n");
const std::string verifiedReply = jsonReply(200, "{\"captcha_verified\":true,\"message\":" + jsonText(verifiedMessage) + "}\n");

struct challenge {
  std::string id;
  std::string image;
};

class ConfigTest : public gatewayFixture {
 protected:
  response post(std::string_view body) { return call("POST", "/v1/config", body); }

  std::string digitsOf(const std::string& id) { return app_->captchas().digitsOf(id); }
  bool live(const std::string& id) { return !digitsOf(id).empty(); }
  std::size_t count(const std::string& key) {
    const gateway::tableLock hold(app_->mu());
    return app_->requests().count(hold, key);
  }
  void clearKey(const std::string& key) {
    const gateway::tableLock hold(app_->mu());
    app_->requests().clear(hold, key);
  }
  bool recorded(const std::string& key) {
    const gateway::tableLock hold(app_->mu());
    return app_->requests().has(hold, key);
  }

  // Log lines written since the last call.
  std::vector<std::string> newLines() {
    auto all = eventLines();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }

  // Checks, to the byte, a reply that carries a fresh challenge, and gives that
  // challenge; an empty `error` for the refresh reply, which has none.
  challenge expectChallenge(const response& r, int status, const std::string& error, const std::string& hint) {
    challenge c;
    std::optional<json::object> o;
    EXPECT_TRUE(json::readObject(r.body, o)) << r.body;
    if (o) {
      if (auto it = o->find("captcha_id"); it != o->end() && it->second.asString()) c.id = *it->second.asString();
      if (auto it = o->find("captcha_image"); it != o->end() && it->second.asString())
        c.image = *it->second.asString();
    }
    EXPECT_EQ(c.id.size(), 20u) << c.id;
    EXPECT_TRUE(std::all_of(c.id.begin(), c.id.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }))
        << c.id;
    const auto png = base64Decode(c.image);
    EXPECT_TRUE(png) << "not base64: " << c.image.substr(0, 40);
    if (png) {
      const auto picture = readPng(*png);
      EXPECT_TRUE(picture) << "libpng cannot read the picture";
      if (picture) {
        EXPECT_EQ(std::make_pair(picture->width, picture->height), std::make_pair(240u, 80u));
      }
    }
    std::string body = "{\"captcha_id\":\"" + c.id + "\",\"captcha_image\":\"" + c.image + "\"";
    if (!error.empty()) body += ",\"error\":\"" + error + "\"";
    body += ",\"hint\":\"" + hint + "\"}\n";
    EXPECT_EQ(r.withoutDate(), jsonReply(status, body));
    EXPECT_EQ(digitsOf(c.id).size(), 6u) << "the new challenge is live";
    return c;
  }
  challenge expectIssued(const response& r) {
    return expectChallenge(r, 402, "rate_limit_exceeded", "Enter the digits from the image to continue");
  }
  challenge expectRejected(const response& r) { return expectChallenge(r, 402, "invalid_captcha", "Try again"); }
  challenge expectRefreshed(const response& r) { return expectChallenge(r, 200, "", "Refreshed CAPTCHA"); }

  // A plain request for `uuid`, which is challenged; its log line is taken.
  challenge issue(const std::string& uuid) {
    const challenge c = expectIssued(post(withUUID(uuid)));
    newLines();
    return c;
  }

  // A live challenge made through the store whose digits satisfy `want`.
  std::string challengeWhere(const std::function<bool(const std::string&)>& want) {
    for (int i = 0; i < 1000; ++i) {
      const std::string id = app_->captchas().create(6);
      if (want(digitsOf(id))) return id;
      app_->captchas().verify(id, "0");
    }
    ADD_FAILURE() << "no challenge with the wanted digits";
    return {};
  }

  static std::string shortForm(const std::string& id) { return id.size() > 10 ? id.substr(0, 10) + ellipsis : id; }
  static std::string issuedLine(const std::string& id, const std::string& key) {
    return "captcha ISSUED id=" + shortForm(id) + " uuid=" + key + " (402 rate_limit_exceeded)";
  }
  static std::string refreshLine(const std::string& id, const std::string& key) {
    return "captcha REFRESH id=" + shortForm(id) + " uuid=" + key;
  }
  static std::string verifiedLine(const std::string& id, const std::string& key) {
    return "captcha VERIFIED id=" + shortForm(id) + " uuid=" + key + " (glyphcheck ok) -> HTTP 200";
  }
  static std::string rejectedLine(const std::string& id, const std::string& key, std::size_t len) {
    return "captcha REJECTED id=" + shortForm(id) + " uuid=" + key + " solution_len=" + std::to_string(len) +
           " (glyphcheck failed) -> HTTP 402 invalid_captcha";
  }

  using lines = std::vector<std::string>;

 private:
  std::size_t seen_ = 0;
};

// The correct answer's message as it comes off the wire: 96 bytes, its dash the three
// bytes of U+2014. (The other tests compare replies with the text above.)
TEST_F(ConfigTest, TheCorrectAnswerCarriesThe96ByteMessage) {
  const challenge c = issue("u");
  const response r = post(answer("u", c.id, digitsOf(c.id)));
  ASSERT_EQ(r.status, 200);
  std::optional<json::object> body;
  ASSERT_TRUE(json::readObject(r.body, body)) << r.body;
  const auto message = body->find("message");
  ASSERT_NE(message, body->end());
  ASSERT_TRUE(message->second.asString());
  const std::string& text = *message->second.asString();
  EXPECT_EQ(text.size(), 96u);
  EXPECT_EQ(text.substr(22, 7), "ok \xE2\x80\x94 ") << text;
  EXPECT_EQ(r.header("content-length"), "135") << "{\"captcha_verified\":true,\"message\":\"…\"} and a line feed";
}

// Requests that never reach the gate: no log line and no ledger entry.
TEST_F(ConfigTest, OtherServiceTypesAndUndecodableBodies) {
  const struct {
    const char* body;
    bool decodes;
  } cases[] = {
      {R"({})", true},
      {R"({"installation_uuid":"u1"})", true},
      {R"({"service_type":5,"installation_uuid":"u1"})", true},
      {R"({"service_type":null,"installation_uuid":"u1"})", true},
      {R"({"service_type":["velmora-free"],"installation_uuid":"u1"})", true},
      {R"({"service_type":"Velmora-free","installation_uuid":"u1"})", true},
      {R"({"service_type":"velmora-free ","installation_uuid":"u1"})", true},
      {R"({"service_type":" velmora-free","installation_uuid":"u1"})", true},
      {R"({"service_type":"velmora-fre","installation_uuid":"u1"})", true},
      {R"({"service_type":"velmora-free\u0000","installation_uuid":"u1"})", true},
      {R"({"Service_type":"velmora-free","installation_uuid":"u1"})", true},
      {R"({"service_type":"other","refresh_captcha":true,"installation_uuid":"u1"})", true},
      {R"({"service_type":"velmora-free","service_type":"x","installation_uuid":"u1"})", true},
      {"null", true},
      {" null {\"service_type\":\"velmora-free\"}", true},
      {"", false},
      {" \r\n\t", false},
      {"[]", false},
      {R"(["velmora-free"])", false},
      {R"("velmora-free")", false},
      {"1", false},
      {"true", false},
      {R"({"service_type":"velmora-free")", false},
      {R"({"service_type":'velmora-free'})", false},
  };
  for (const auto& c : cases) {
    const auto r = post(c.body);
    EXPECT_EQ(r.withoutDate(), c.decodes ? otherServiceReply : plainReply(400, "json")) << c.body;
  }
  EXPECT_EQ(newLines(), lines{});
  EXPECT_FALSE(recorded("u1"));
  EXPECT_FALSE(recorded("anonymous"));
  EXPECT_EQ(app_->captchas().size(), 0u);
}

TEST_F(ConfigTest, OnlyUpperCasePostIsServed) {
  for (const char* method : {"GET", "post", "Post", "PUT", "PATCH"}) {
    const auto r = call(method, "/v1/config", withUUID("m1"));
    EXPECT_EQ(r.withoutDate(), plainReply(405, "method")) << method;
    EXPECT_FALSE(r.has("allow")) << method;
  }
  EXPECT_EQ(newLines(), lines{});
  EXPECT_FALSE(recorded("m1"));
  EXPECT_EQ(app_->captchas().size(), 0u);
}

// A plain request is recorded and, the threshold being 0, challenged at once; so is
// every later one, each with a challenge of its own.
TEST_F(ConfigTest, PlainRequestIsChallenged) {
  const challenge a = expectIssued(post(withUUID("inst-1")));
  EXPECT_EQ(newLines(), lines{issuedLine(a.id, "inst-1")});
  EXPECT_EQ(count("inst-1"), 1u);
  const challenge b = expectIssued(post(withUUID("inst-1")));
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(live(a.id));
  EXPECT_EQ(newLines(), lines{issuedLine(b.id, "inst-1")});
}

// However the request's bytes arrive, it is read whole: each delivery, under a key of
// its own, is recorded and challenged.
TEST_F(ConfigTest, PlainRequestSplitAnywhere) {
  auto requestFor = [](const std::string& key) { return requestText("POST", "/v1/config", withUUID(key)); };
  const std::size_t ways = testing_support::deliveries(requestFor("split-000")).size();
  for (std::size_t way = 0; way < ways; ++way) {
    char key[32];
    std::snprintf(key, sizeof key, "split-%03zu", way);
    const auto pieces = testing_support::deliveries(requestFor(key))[way];
    testing_support::memoryClient c(app_->routes(), capture_.log());
    c.sendPieces(pieces);
    const auto replies = testing_support::parseReplies(c.written());
    ASSERT_TRUE(replies && replies->size() == 1) << testing_support::describe(pieces) << ": " << c.written();
    const challenge issued = expectIssued(replies->front());
    EXPECT_EQ(newLines(), lines{issuedLine(issued.id, key)}) << testing_support::describe(pieces);
    EXPECT_TRUE(recorded(key)) << testing_support::describe(pieces);
    EXPECT_FALSE(c.closedByServer()) << testing_support::describe(pieces);
  }
}

// The ledger key, as the log shows it and as the ledger files it.
TEST_F(ConfigTest, LedgerKeyOfEachRequest) {
  const std::string longUUID(64, 'u');
  const struct {
    std::string members;
    std::string key;      // as filed in the ledger
    std::string logged;   // as it stands in the log line
  } cases[] = {
      {"", "anonymous", "anonymous"},
      {R"("installation_uuid":"")", "anonymous", "anonymous"},
      {R"("installation_uuid":7)", "anonymous", "anonymous"},
      {R"("installation_uuid":null)", "anonymous", "anonymous"},
      {R"("installation_uuid":true)", "anonymous", "anonymous"},
      {R"("installation_uuid":["k"])", "anonymous", "anonymous"},
      {R"("installation_uuid":{"k":"v"})", "anonymous", "anonymous"},
      {R"("Installation_uuid":"k")", "anonymous", "anonymous"},
      {R"("installation_uuid":"anonymous")", "anonymous", "anonymous"},
      {R"("installation_uuid":" k ")", " k ", " k "},
      {"\"installation_uuid\":\"" + longUUID + "\"", longUUID, longUUID},
      {R"("installation_uuid":"caf\u00e9 <&>")", "caf\xC3\xA9 <&>", "caf\xC3\xA9 <&>"},
      // The logger escapes control bytes, so that no key can break a line or forge one.
      {R"("installation_uuid":"a\nb")", "a\nb", "a\\nb"},
      {R"("installation_uuid":"a\r\tb\u0001")", "a\r\tb\x01", "a\\r\\tb\\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    clearKey(c.key);
    const challenge ch = expectIssued(post(freeRequest(c.members)));
    EXPECT_EQ(newLines(), lines{issuedLine(ch.id, c.logged)});
    EXPECT_EQ(count(c.key), 1u);
  }
  EXPECT_FALSE(recorded("k"));
  EXPECT_FALSE(recorded(""));
}

// Requests without an installation id share one list with the installation that
// calls itself "anonymous": an answer sent without an id clears it.
TEST_F(ConfigTest, AnonymousIsOneList) {
  const challenge a = issue("anonymous");
  EXPECT_EQ(count("anonymous"), 1u);
  EXPECT_EQ(post(freeRequest(R"("captcha_id":")" + a.id + R"(","captcha_solution":")" + digitsOf(a.id) + "\""))
                .withoutDate(),
            verifiedReply);
  EXPECT_EQ(newLines(), lines{verifiedLine(a.id, "anonymous")});
  EXPECT_EQ(count("anonymous"), 0u);
  issue("");
  EXPECT_EQ(count("anonymous"), 1u);
}

// refresh_captcha true makes a fresh challenge and nothing else: the ledger is not
// touched and a challenge named beside it is neither verified nor consumed.
TEST_F(ConfigTest, RefreshGivesAFreshChallengeOnly) {
  const challenge r = expectRefreshed(post(withUUID("r1", R"("refresh_captcha":true)")));
  EXPECT_EQ(newLines(), lines{refreshLine(r.id, "r1")});
  EXPECT_FALSE(recorded("r1"));

  const challenge a = issue("r2");
  const std::string digits = digitsOf(a.id);
  const challenge r2 = expectRefreshed(post(answer("r3", a.id, digits).insert(1, R"("refresh_captcha":true,)")));
  EXPECT_EQ(newLines(), lines{refreshLine(r2.id, "r3")});
  EXPECT_EQ(digitsOf(a.id), digits);
  EXPECT_FALSE(recorded("r3"));
  EXPECT_EQ(count("r2"), 1u);
  // The named challenge is still answerable, and so is the new one.
  EXPECT_EQ(post(answer("r2", a.id, digits)).withoutDate(), verifiedReply);
  EXPECT_EQ(post(answer("r2", r2.id, digitsOf(r2.id))).withoutDate(), verifiedReply);
  EXPECT_EQ(newLines(), (lines{verifiedLine(a.id, "r2"), verifiedLine(r2.id, "r2")}));
  // Refresh also comes first when the named challenge's answer is wrong or malformed.
  const challenge b = issue("r2");
  expectRefreshed(post(answer("r2", b.id, "000000x").insert(1, R"("refresh_captcha":true,)")));
  expectRefreshed(post(answer("r2", b.id, "1").insert(1, R"("refresh_captcha":true,)")));
  EXPECT_TRUE(live(b.id));
}

// Only the JSON value true asks for a refresh; anything else leaves the request to
// the branches that follow.
TEST_F(ConfigTest, OnlyTrueAsksForRefresh) {
  for (const char* member :
       {R"("refresh_captcha":"true")", R"("refresh_captcha":1)", R"("refresh_captcha":false)",
        R"("refresh_captcha":null)", R"("refresh_captcha":[true])", R"("Refresh_captcha":true)"}) {
    SCOPED_TRACE(member);
    // Alone: a plain request, recorded and challenged.
    const challenge plain = expectIssued(post(withUUID("t1", member)));
    EXPECT_EQ(newLines(), lines{issuedLine(plain.id, "t1")});
    // Beside an answer: the answer is verified.
    EXPECT_EQ(post(answer("t2", plain.id, digitsOf(plain.id)).insert(1, std::string(member) + ",")).withoutDate(),
              verifiedReply);
    EXPECT_EQ(newLines(), lines{verifiedLine(plain.id, "t2")});
  }
}

// An answer needs both a captcha_id and a captcha_solution that are non-empty texts;
// with either missing the request is a plain one, and the named challenge stays live.
TEST_F(ConfigTest, IncompleteAnswerIsAPlainRequest) {
  const challenge a = issue("issuer");
  const std::string digits = digitsOf(a.id);
  const std::string members[] = {
      "\"captcha_id\":\"" + a.id + "\"",
      "\"captcha_id\":\"" + a.id + "\",\"captcha_solution\":\"\"",
      "\"captcha_id\":\"" + a.id + "\",\"captcha_solution\":123456",  // a number
      "\"captcha_id\":\"" + a.id + "\",\"captcha_solution\":[\"" + digits + "\"]",
      "\"captcha_id\":\"" + a.id + "\",\"Captcha_solution\":\"" + digits + "\"",
      "\"captcha_solution\":\"" + digits + "\"",
      "\"captcha_id\":\"\",\"captcha_solution\":\"" + digits + "\"",
      "\"captcha_id\":null,\"captcha_solution\":\"" + digits + "\"",
      "\"CAPTCHA_ID\":\"" + a.id + "\",\"captcha_solution\":\"" + digits + "\"",
  };
  int i = 0;
  for (const std::string& m : members) {
    SCOPED_TRACE(m);
    const std::string key = "plain-" + std::to_string(i++);
    const challenge c = expectIssued(post(withUUID(key, m)));
    EXPECT_EQ(newLines(), lines{issuedLine(c.id, key)});
    EXPECT_EQ(count(key), 1u);
    EXPECT_EQ(digitsOf(a.id), digits);
  }
}

// Refused answers: each gets a fresh challenge and leaves the ledger as it was; a
// digit string of the allowed bytes consumes the challenge it names, an answer with
// another byte does not.
TEST_F(ConfigTest, RefusedAnswers) {
  const auto swapCase = [](std::string id) {
    for (char& ch : id) ch = std::isupper(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch))
                                                                            : static_cast<char>(std::toupper(ch));
    return id;
  };
  const struct {
    const char* name;
    std::function<std::pair<std::string, std::string>(const std::string& id, const std::string& digits)> make;
    bool consumes;
  } cases[] = {
      {"six wrong digits",
       [](const std::string& id, std::string d) {
         for (char& ch : d) ch = static_cast<char>('0' + (ch - '0' + 1) % 10);
         return std::pair(id, d);
       },
       true},
      {"one wrong digit",
       [](const std::string& id, std::string d) {
         d[5] = static_cast<char>('0' + (d[5] - '0' + 5) % 10);
         return std::pair(id, d);
       },
       true},
      {"five digits", [](const std::string& id, const std::string& d) { return std::pair(id, d.substr(0, 5)); }, true},
      {"seven positions: a space inside",
       [](const std::string& id, const std::string& d) { return std::pair(id, d.substr(0, 3) + " " + d.substr(3)); },
       true},
      {"the digits and a trailing comma", [](const std::string& id, const std::string& d) { return std::pair(id, d + ","); },
       true},
      {"a space for a digit that is not 0",
       [](const std::string& id, std::string d) {
         const auto at = d.find_first_not_of('0');
         if (at == std::string::npos) d[0] = '1';  // all zeros: any other digit is as wrong
         else d[at] = ' ';
         return std::pair(id, d);
       },
       true},
      {"a letter",
       [](const std::string& id, std::string d) {
         d[2] = 'a';
         return std::pair(id, d);
       },
       false},
      {"a dash", [](const std::string& id, const std::string& d) { return std::pair(id, d.substr(0, 3) + "-" + d.substr(3)); },
       false},
      {"the digits and a tab", [](const std::string& id, const std::string& d) { return std::pair(id, d + "\t"); }, false},
      {"a full-width digit", [](const std::string& id, const std::string& d) { return std::pair(id, d.substr(0, 5) + "\xEF\xBC\x91"); },
       false},
      {"the id in the other case", [&](const std::string& id, const std::string& d) { return std::pair(swapCase(id), d); },
       false},
      {"the id and one byte more", [](const std::string& id, const std::string& d) { return std::pair(id + "A", d); }, false},
      {"the id less its last byte",
       [](const std::string& id, const std::string& d) { return std::pair(id.substr(0, 19), d); }, false},
      {"an id never issued", [](const std::string&, const std::string& d) { return std::pair(std::string(20, 'Z'), d); },
       false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const challenge a = issue("issuer");
    const std::string digits = digitsOf(a.id);
    const auto [id, solution] = c.make(a.id, digits);
    const std::string key = "answerer-" + std::to_string(i++);

    const challenge fresh = expectRejected(post(answer(key, id, solution)));
    EXPECT_NE(fresh.id, a.id);
    EXPECT_EQ(newLines(), lines{rejectedLine(id, key, solution.size())});
    EXPECT_FALSE(recorded(key));
    EXPECT_EQ(count("issuer"), 1u);

    // The right digits afterwards: refused when the wrong answer consumed the challenge.
    const auto again = post(answer(key, a.id, digits));
    if (c.consumes) {
      expectRejected(again);
      EXPECT_EQ(newLines(), lines{rejectedLine(a.id, key, 6)});
      EXPECT_FALSE(recorded(key));
    } else {
      EXPECT_EQ(again.withoutDate(), verifiedReply);
      EXPECT_EQ(newLines(), lines{verifiedLine(a.id, key)});
      EXPECT_EQ(count(key), 0u);
    }
  }
}

// A space or a comma takes a position and counts there as the digit 0.
TEST_F(ConfigTest, SpaceAndCommaStandForZero) {
  for (const char filler : {' ', ','}) {
    SCOPED_TRACE(std::string("filler '") + filler + "'");
    const std::string id = challengeWhere([](const std::string& d) { return d.find('0') != std::string::npos; });
    std::string typed = digitsOf(id);
    std::replace(typed.begin(), typed.end(), '0', filler);
    EXPECT_EQ(post(answer("zero", id, typed)).withoutDate(), verifiedReply);
    EXPECT_EQ(newLines(), lines{verifiedLine(id, "zero")});
    EXPECT_FALSE(live(id));
  }
  // Seven positions are refused even when six of them are the right digits in order,
  // and the refusal consumes the challenge.
  const std::string id = app_->captchas().create(6);
  const std::string digits = digitsOf(id);
  const std::string typed = digits.substr(0, 3) + " " + digits.substr(3);
  expectRejected(post(answer("zero", id, typed)));
  EXPECT_EQ(newLines(), lines{rejectedLine(id, "zero", 7)});
  EXPECT_FALSE(live(id));
}

// A challenge is not tied to the installation it was issued to: a correct answer
// clears the key of the request that carries it, and no other.
TEST_F(ConfigTest, CorrectAnswerClearsTheKeyItIsSentWith) {
  const challenge forX = issue("X");
  issue("Y");
  EXPECT_EQ(count("X"), 1u);
  EXPECT_EQ(count("Y"), 1u);
  const std::string digits = digitsOf(forX.id);

  EXPECT_EQ(post(answer("Y", forX.id, digits)).withoutDate(), verifiedReply);
  EXPECT_EQ(newLines(), lines{verifiedLine(forX.id, "Y")});
  EXPECT_EQ(count("Y"), 0u);
  EXPECT_TRUE(recorded("Y"));
  EXPECT_EQ(count("X"), 1u);
  EXPECT_FALSE(live(forX.id));

  // The same answer again: the challenge was consumed.
  const challenge fresh = expectRejected(post(answer("Y", forX.id, digits)));
  EXPECT_EQ(newLines(), lines{rejectedLine(forX.id, "Y", 6)});
  EXPECT_EQ(count("Y"), 0u);

  // The next plain request is challenged again, and a correct answer to the challenge
  // of a wrong answer is accepted like any other.
  const challenge next = expectIssued(post(withUUID("Y")));
  EXPECT_EQ(newLines(), lines{issuedLine(next.id, "Y")});
  EXPECT_EQ(count("Y"), 1u);
  EXPECT_EQ(post(answer("Y", fresh.id, digitsOf(fresh.id))).withoutDate(), verifiedReply);
  EXPECT_EQ(newLines(), lines{verifiedLine(fresh.id, "Y")});
  EXPECT_EQ(count("Y"), 0u);
  EXPECT_TRUE(live(next.id));
}

// The gateway with a ledger of two keys and a store of two live challenges.
// --- the clock moved ahead ---------------------------------------------------------

// An advance of ten minutes ends the challenges issued before it, as the purge ends
// those that old: the right digits are refused with a fresh challenge. Short of that
// the challenge stands; one issued after the advance is answered as any other.
TEST_F(ConfigTest, AChallengeAnsweredAfterTenMinutesIsGone) {
  const challenge early = issue("u");
  const challenge late = issue("u");
  const std::string earlyDigits = digitsOf(early.id);
  ASSERT_TRUE(app_->advanceClock(9min));
  EXPECT_TRUE(live(early.id));
  EXPECT_EQ(post(answer("u", late.id, digitsOf(late.id))).withoutDate(), verifiedReply);
  EXPECT_EQ(newLines(), lines{verifiedLine(late.id, "u")});

  ASSERT_TRUE(app_->advanceClock(1min));
  EXPECT_FALSE(live(early.id)) << "gone at once, with no creation to start a purge";
  expectRejected(post(answer("u", early.id, earlyDigits)));
  EXPECT_EQ(newLines().front(), rejectedLine(early.id, "u", 6));

  const challenge after = issue("u");
  EXPECT_EQ(post(answer("u", after.id, digitsOf(after.id))).withoutDate(), verifiedReply);
}

// One challenge ended on demand answers as a purged one; the others stand.
TEST_F(ConfigTest, AChallengeExpiredOnDemandIsGone) {
  const challenge ended = issue("u");
  const challenge kept = issue("u");
  const std::string digits = digitsOf(ended.id);
  EXPECT_TRUE(app_->captchas().expire(ended.id));
  expectRejected(post(answer("u", ended.id, digits)));
  EXPECT_EQ(newLines().front(), rejectedLine(ended.id, "u", 6));
  EXPECT_EQ(post(answer("u", kept.id, digitsOf(kept.id))).withoutDate(), verifiedReply);
}

// --- free requests -----------------------------------------------------------------

class ConfigFreeRequestsTest : public ConfigTest {
 protected:
  static constexpr std::uint32_t free = 3;
  void adjust(gateway::settings& s) const override { s.freeRequests = free; }
};

const std::string underLimitReply = jsonReply(200, "{\"message\":\"mock: under rate limit, no config payload\"}\n");

// The first N requests of an installation in 24 hours are under the limit, answered
// without a log line; the N+1-th is challenged. Once the clock has moved the window
// past them, the installation is under the limit again, and so it is after a correct
// answer. Other installations count their own.
TEST_F(ConfigFreeRequestsTest, TheNthIsFreeTheNextIsChallenged) {
  for (std::uint32_t i = 1; i <= free; ++i) {
    EXPECT_EQ(post(withUUID("inst")).withoutDate(), underLimitReply) << "request " << i;
    ASSERT_TRUE(app_->advanceClock(1h));
  }
  EXPECT_TRUE(newLines().empty());
  const challenge c = expectIssued(post(withUUID("inst")));
  EXPECT_EQ(newLines(), lines{issuedLine(c.id, "inst")});
  EXPECT_EQ(post(withUUID("other")).withoutDate(), underLimitReply);
  {
    const gateway::tableLock hold(app_->mu());
    const auto counted = app_->requests().find(hold, "inst");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->inWindow, free + 1);
    // The first request, three hours ago, leaves the window 21 hours from now.
    const auto leaves = *counted->leaves - app_->clock().now();
    EXPECT_GT(leaves, 21h - 1min);
    EXPECT_LE(leaves, 21h);
  }

  // 21 hours on, the first request has left the window; the challenged one counts
  // as any other, so the next is over the limit still.
  ASSERT_TRUE(app_->advanceClock(21h));
  {
    const gateway::tableLock hold(app_->mu());
    EXPECT_EQ(app_->requests().find(hold, "inst")->inWindow, free);
  }
  expectIssued(post(withUUID("inst")));
  // A day on, the window has moved past them all.
  ASSERT_TRUE(app_->advanceClock(24h));
  EXPECT_EQ(post(withUUID("inst")).withoutDate(), underLimitReply);
  newLines();

  // A correct answer (to a challenge asked for) clears the count: N free again.
  const challenge d = expectRefreshed(post(withUUID("inst", R"("refresh_captcha":true)")));
  EXPECT_EQ(post(answer("inst", d.id, digitsOf(d.id))).withoutDate(), verifiedReply);
  for (std::uint32_t i = 1; i <= free; ++i) EXPECT_EQ(post(withUUID("inst")).withoutDate(), underLimitReply);
  expectIssued(post(withUUID("inst")));
}

class ConfigBudgetTest : public ConfigTest {
 protected:
  void adjust(gateway::settings& s) const override {
    s.ledger = {.keys = 2, .bytes = 1u << 20};
    s.liveChallenges = 2;
  }
  static std::string ledgerLine(std::size_t evicted) {
    return "ledger EVICTED keys=" + std::to_string(evicted) +
           " (over the budget of 2 keys or 1048576 bytes; least recently used first)";
  }
  static std::string captchaLine(std::size_t evicted) {
    return "captcha EVICTED challenges=" + std::to_string(evicted) +
           " (over the budget of 2 live challenges; oldest first)";
  }
};

// A key evicted from the ledger is challenged on its next request exactly as a key that
// stayed; the first eviction is logged, the next within a minute are not.
TEST_F(ConfigBudgetTest, EvictedLedgerKeyAnswersAsAKeptOne) {
  issue("kept");
  const challenge first = expectIssued(post(withUUID("evicted")));
  EXPECT_EQ(newLines(), lines{issuedLine(first.id, "evicted")});
  const challenge keptAgain = expectIssued(post(withUUID("kept")));  // "evicted" is now the least recently used
  EXPECT_EQ(newLines(), (lines{captchaLine(1), issuedLine(keptAgain.id, "kept")})) << "a third challenge";
  const challenge third = expectIssued(post(withUUID("third")));
  EXPECT_EQ(newLines(), (lines{ledgerLine(1), issuedLine(third.id, "third")}));
  EXPECT_FALSE(recorded("evicted"));
  EXPECT_TRUE(recorded("kept"));

  const challenge back = expectIssued(post(withUUID("evicted")));
  EXPECT_EQ(newLines(), lines{issuedLine(back.id, "evicted")});
  const challenge again = expectIssued(post(withUUID("kept")));
  EXPECT_EQ(newLines(), lines{issuedLine(again.id, "kept")});
  EXPECT_EQ(count("evicted"), 1u);
  EXPECT_EQ(count("kept"), 1u);

  // A correct answer sent for an evicted key clears it as it would a kept one.
  post(withUUID("third"));  // evicts "evicted"
  newLines();
  const std::string id = app_->captchas().create(6);
  EXPECT_EQ(post(answer("evicted", id, digitsOf(id))).withoutDate(), verifiedReply);
  EXPECT_EQ(newLines(), lines{verifiedLine(id, "evicted")});
  EXPECT_EQ(count("evicted"), 0u);
  EXPECT_TRUE(recorded("evicted"));
}

// A challenge evicted from the store answers exactly as one that was never issued or
// was purged: its right digits are refused with a fresh challenge.
TEST_F(ConfigBudgetTest, EvictedChallengeAnswersAsAPurgedOne) {
  const challenge oldest = issue("c");
  const std::string digits = digitsOf(oldest.id);
  issue("c");
  const challenge third = expectIssued(post(withUUID("c")));
  EXPECT_EQ(newLines(), (lines{captchaLine(1), issuedLine(third.id, "c")}));
  EXPECT_FALSE(live(oldest.id));

  const response evicted = post(answer("c", oldest.id, digits));
  const challenge fresh = expectRejected(evicted);
  EXPECT_EQ(newLines(), lines{rejectedLine(oldest.id, "c", 6)});
  const response neverIssued = post(answer("c", "ABCDEFGHIJKLMNOPQRST", digits));
  const challenge fresh2 = expectRejected(neverIssued);
  EXPECT_EQ(newLines(), lines{rejectedLine("ABCDEFGHIJKLMNOPQRST", "c", 6)});
  EXPECT_EQ(app_->captchas().size(), 2u);
  EXPECT_TRUE(live(fresh.id) && live(fresh2.id));
  EXPECT_EQ(count("c"), 1u) << "a refused answer leaves the ledger as it was";
}

// Both budgets with lines due every 300 ms rather than every minute.
class ConfigEvictionLinesTest : public ConfigBudgetTest {
 protected:
  static constexpr auto interval = std::chrono::milliseconds(300);
  void adjust(gateway::settings& s) const override {
    ConfigBudgetTest::adjust(s);
    s.evictionNotices = interval;
  }
};

// A burst shorter than the interval: its first eviction is told at once, the rest
// together when the next line is due, with no request to bring it; every eviction once.
TEST_F(ConfigEvictionLinesTest, ABurstIsToldInFullWhenTheNextLineIsDue) {
  constexpr int keys = 20;  // of which the budgets keep 2
  lines issued;
  for (int i = 0; i < keys; ++i) {
    const challenge c = expectIssued(post(withUUID("k" + std::to_string(i))));
    issued.push_back(issuedLine(c.id, "k" + std::to_string(i)));
  }
  lines expected = issued;
  expected.insert(expected.begin() + 2, {ledgerLine(1), captchaLine(1)});
  EXPECT_EQ(newLines(), expected);

  lines later;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; later.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    for (std::string& line : newLines()) later.push_back(std::move(line));
  }
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (lines{captchaLine(keys - 3), ledgerLine(keys - 3)}));

  // After a quiet interval the next eviction is the first of a burst again.
  std::this_thread::sleep_for(interval + 100ms);
  const challenge c = expectIssued(post(withUUID("k0")));
  EXPECT_EQ(newLines(), (lines{ledgerLine(1), captchaLine(1), issuedLine(c.id, "k0")}));
}

// The log shortens a submitted id to its first 10 bytes and "…", cutting bytes, not
// characters, and escapes control bytes; the ledger key is printed whole.
TEST_F(ConfigTest, LogFormOfIdsAndKeys) {
  const struct {
    std::string id;      // as sent, JSON text
    std::string logged;  // as it stands after "id="
  } cases[] = {
      {R"("a")", "a"},
      {R"("abcdefghij")", "abcdefghij"},
      {R"("abcdefghijk")", "abcdefghij" + ellipsis},
      {R"("abcdefghi\u00e9")", "abcdefghi\xC3" + ellipsis},
      {R"("abc\ndefghijk")", "abc\\ndefghi" + ellipsis},
      {R"("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + ellipsis},
  };
  const std::string key = "a-key-well-over-ten-bytes-long";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    expectRejected(post(withUUID(key, "\"captcha_id\":" + c.id + ",\"captcha_solution\":\"123456\"")));
    EXPECT_EQ(newLines(), lines{"captcha REJECTED id=" + c.logged + " uuid=" + key +
                                " solution_len=6 (glyphcheck failed) -> HTTP 402 invalid_captcha"});
  }
  // solution_len counts bytes.
  expectRejected(post(answer(key, "x", "12\xC3\xA9")));
  EXPECT_EQ(newLines(), lines{rejectedLine("x", key, 4)});
}

// Many clients at once, each on its own keep-alive connection, going through the
// whole road again and again; some share the "anonymous" list.
TEST_F(ConfigTest, ConcurrentClients) {
  constexpr int clients = 16;
  constexpr int rounds = 20;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      rawClient conn(port_);
      const std::string uuid = t % 4 == 0 ? "" : "client-" + std::to_string(t);
      auto send = [&](const std::string& body) {
        conn.send(requestText("POST", "/v1/config", body));
        auto r = conn.readResponse();
        EXPECT_TRUE(r);
        return r ? *r : response{};
      };
      auto field = [](const response& r, const char* key) {
        std::optional<json::object> o;
        if (!json::readObject(r.body, o) || !o) return std::string();
        const auto it = o->find(key);
        return it != o->end() && it->second.asString() ? *it->second.asString() : std::string();
      };
      for (int i = 0; i < rounds; ++i) {
        const response plain = send(withUUID(uuid));
        const std::string a = field(plain, "captcha_id");
        EXPECT_EQ(plain.status, 402);
        EXPECT_EQ(field(plain, "error"), "rate_limit_exceeded");
        const std::string digitsA = digitsOf(a);
        EXPECT_EQ(digitsA.size(), 6u);

        const response refresh = send(answer(uuid, a, digitsA).insert(1, R"("refresh_captcha":true,)"));
        const std::string b = field(refresh, "captcha_id");
        EXPECT_EQ(refresh.status, 200);
        EXPECT_EQ(field(refresh, "hint"), "Refreshed CAPTCHA");

        std::string wrong = digitsOf(b);
        EXPECT_EQ(wrong.size(), 6u);
        for (char& ch : wrong) ch = static_cast<char>('0' + (ch - '0' + 1) % 10);
        const response rejected = send(answer(uuid, b, wrong));
        EXPECT_EQ(rejected.status, 402);
        EXPECT_EQ(field(rejected, "error"), "invalid_captcha");
        EXPECT_EQ(field(rejected, "captcha_id").size(), 20u);

        const response verified = send(answer(uuid, a, digitsA));
        EXPECT_EQ(verified.withoutDate(), verifiedReply);
      }
      ++done;
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(done, clients);

  // Each round leaves exactly one challenge live: the one its wrong answer got.
  EXPECT_EQ(app_->captchas().size(), static_cast<std::size_t>(clients * rounds));
  for (int t = 0; t < clients; ++t) {
    if (t % 4 != 0) {
      EXPECT_EQ(count("client-" + std::to_string(t)), 0u) << t;
    }
  }
  std::map<std::string, int> kinds;
  for (const std::string& line : newLines()) {
    const auto space = line.find(' ', 8);
    kinds[line.substr(0, space)]++;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  const int each = clients * rounds;
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"captcha ISSUED", each},
                                               {"captcha REFRESH", each},
                                               {"captcha REJECTED", each},
                                               {"captcha VERIFIED", each}}));
}

}  // namespace
