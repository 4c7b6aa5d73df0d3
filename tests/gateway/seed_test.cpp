// --seed: the same requests get the same replies, byte for byte, pictures included, on
// every run; another seed gives other challenges.
#include "app.hpp"
#include "support/gateway_fixture.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using testing_support::logCapture;
using testing_support::rawClient;
using testing_support::startGateway;

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}
std::string config(std::string_view members) {
  return post("/v1/config", R"({"service_type":"velmora-free")" + std::string(members) + "}");
}

struct run {
  std::vector<std::string> replies;  // each with its Date masked
  std::vector<std::string> lines;    // the log's, without time stamps
};

// 1,000 requests of every kind the config gate answers, with two free requests per
// installation, on one connection; each request follows from the replies before it
// (it answers the newest challenge, rightly or not), as a UI test's would.
run replay(std::optional<std::uint64_t> seed) {
  logCapture capture;
  run out;
  {
    gateway::settings s;
    s.threads = 2;
    s.freeRequests = 2;
    s.seed = seed;
    auto app = startGateway(s, capture.log());
    if (!app) return out;
    rawClient c(app->localEndpoint().port());
    std::string challenge;  // the newest challenge's id
    for (int i = 0; i < 1000; ++i) {
      const std::string uuid = ",\"installation_uuid\":\"u" + std::to_string(i % 3) + "\"";
      std::string digits = challenge.empty() ? "" : app->captchas().digitsOf(challenge);
      if (digits.empty()) digits = "000000";
      std::string wrong = digits;
      wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
      const std::string answering = uuid + R"(,"captcha_id":")" + challenge + R"(","captcha_solution":")";
      switch (i % 8) {
        case 0: c.send(config(uuid)); break;
        case 1: c.send(config(uuid + R"(,"refresh_captcha":true)")); break;
        case 2: c.send(config(answering + digits + "\"")); break;
        case 3: c.send(config(answering + wrong + "\"")); break;
        case 4: c.send(post("/v1/services", "")); break;
        case 5: c.send(config(answering + "12a456\"")); break;
        case 6: c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"); break;
        default: c.send(config("")); break;
      }
      const auto r = c.readResponse();
      if (!r) {
        ADD_FAILURE() << "no reply to request " << i;
        break;
      }
      out.replies.push_back(r->withoutDate());
      std::optional<json::object> body;
      if (json::readObject(r->body, body) && body) {
        if (const auto it = body->find(std::string_view("captcha_id")); it != body->end() && it->second.asString()) {
          challenge = *it->second.asString();
        }
      }
    }
    app->stop();
  }
  out.lines = capture.messages();
  return out;
}

TEST(Seed, TheSameSeedGivesTheSameBytesAnotherSeedOthers) {
  const run first = replay(7);
  const run second = replay(7);
  const run other = replay(8);
  ASSERT_EQ(first.replies.size(), 1000u);
  ASSERT_EQ(second.replies.size(), 1000u);
  ASSERT_EQ(other.replies.size(), 1000u);
  std::size_t same = 0, challenges = 0, differ = 0;
  for (std::size_t i = 0; i < first.replies.size(); ++i) {
    same += first.replies[i] == second.replies[i] ? 1 : 0;
    const bool carriesChallenge = first.replies[i].find("\"captcha_image\":") != std::string::npos;
    challenges += carriesChallenge ? 1 : 0;
    differ += first.replies[i] != other.replies[i] ? 1 : 0;
    if (carriesChallenge) {
      EXPECT_NE(first.replies[i], other.replies[i]) << "request " << i;
    }
  }
  EXPECT_EQ(same, 1000u);
  EXPECT_GT(challenges, 400u) << "too few challenges to compare";
  EXPECT_GE(differ, challenges);
  // The log says the same too, but for the port in its start-up line.
  ASSERT_FALSE(first.lines.empty());
  EXPECT_EQ(std::vector(first.lines.begin() + 1, first.lines.end()),
            std::vector(second.lines.begin() + 1, second.lines.end()));
  ::testing::Test::RecordProperty("challenges", static_cast<int>(challenges));
  ::testing::Test::RecordProperty("differing_with_another_seed", static_cast<int>(differ));

  // The start-up line, then the warning, and nothing of it without a seed.
  ASSERT_GE(first.lines.size(), 2u);
  EXPECT_EQ(first.lines[0].rfind("plaintext mock listening on tcp4 127.0.0.1:", 0), 0u) << first.lines[0];
  EXPECT_EQ(first.lines[1],
            "captcha WARNING seed=7 makes every challenge predictable: ids, digits and pictures follow from it; "
            "let nothing but tests reach this gateway");
  const run unseeded = replay(std::nullopt);
  ASSERT_EQ(unseeded.replies.size(), 1000u);
  for (const std::string& line : unseeded.lines) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
  std::size_t unseededSame = 0;
  for (std::size_t i = 0; i < 1000; ++i) unseededSame += unseeded.replies[i] == first.replies[i] ? 1 : 0;
  EXPECT_EQ(unseededSame, 1000u - differ) << "only the challenges differ, as with another seed";
}

}  // namespace
