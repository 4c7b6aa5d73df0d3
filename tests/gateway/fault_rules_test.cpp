// The fault rules on their own: what a rule may be (and what is refused), which rule a
// request meets when several match, which rules another always goes before, and the
// delays drawn with a jitter.
#include "fault_rules.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using gateway::bodyFields;
using gateway::faultRule;
using gateway::faultRules;
using httpserver::exchangeView;
using httpserver::headerField;
using namespace std::chrono_literals;

faultRule ruleOf(std::string_view json) {
  std::string why;
  std::optional<faultRule> r = gateway::readFaultRule(json, why);
  EXPECT_TRUE(r) << json << ": " << why;
  return r ? *r : faultRule{};
}

std::uint64_t add(faultRules& rules, std::string_view json) {
  std::string why;
  const auto r = rules.add(ruleOf(json), why);
  EXPECT_TRUE(r) << why;
  return r ? r->id : 0;
}

exchangeView request(std::string_view method, std::string_view path, std::span<const headerField> headers = {}) {
  exchangeView x;
  x.method = method;
  x.path = path;
  x.requestHeaders = headers;
  return x;
}

// The id of the rule the request meets; 0 for none.
std::uint64_t met(faultRules& rules, const exchangeView& x, const bodyFields* body = nullptr) {
  const faultRules::choice c = rules.take(x, body);
  return c.fault ? c.fault->id : 0;
}

std::optional<std::uint64_t> shadowOf(const faultRules& rules, std::uint64_t id) {
  for (const faultRule& r : rules.list()) {
    if (r.id == id) return r.shadowedBy;
  }
  ADD_FAILURE() << "no rule " << id;
  return std::nullopt;
}

TEST(FaultRuleReading, RefusesWhatIsNoRule) {
  const char* refused[] = {
      // Paths that are neither canonical nor a pattern.
      R"({"path":"/v1//config","action":"reset"})",
      R"({"path":"/v1/../config","action":"reset"})",
      R"({"path":"/v1/a**","action":"reset"})",
      R"({"path":"v1/*","action":"reset"})",
      // Out of range, or of the wrong kind.
      R"({"path":"/v1/config","action":"throttle","rate":0})",
      R"({"path":"/v1/config","action":"throttle","rate":1.5})",
      R"({"path":"/v1/config","action":"throttle"})",
      R"({"path":"/v1/config","action":"throttle","rate":10,"request":"yes"})",
      R"({"path":"/v1/config","action":"cut","after":-1})",
      R"({"path":"/v1/config","action":"cut"})",
      R"({"path":"/v1/config","action":"delay","ms":-1})",
      R"({"path":"/v1/config","action":"delay","ms":600001})",
      R"({"path":"/v1/config","action":"delay","ms":5,"jitter_ms":-1})",
      R"({"path":"/v1/config","action":"status","status":503,"jitter_ms":5})",
      R"({"path":"/v1/config","action":"reset","times":0})",
      // A member that does not go with the action.
      R"({"path":"/v1/config","action":"delay","ms":5,"rate":10})",
      R"({"path":"/v1/config","action":"cut","after":5,"status":503})",
      R"({"path":"/v1/config","action":"throttle","rate":5,"after":3})",
      R"({"path":"/v1/config","action":"hang","request":true})",
      R"({"path":"/v1/config","action":"garbage","body":"HTTP/1.1 200 OK"})",
      R"({"path":"/v1/config","action":"reset","headers":[["Retry-After","1"]]})",
      // Scopes.
      R"({"path":"/v1/config","action":"reset","installation":""})",
      R"({"path":"/v1/config","action":"reset","qr":7})",
      R"({"path":"/v1/config","action":"reset","header":{"name":"X Device","value":"a"}})",
      R"({"path":"/v1/config","action":"reset","header":{"name":"X-Device","value":"a\r\nX-Other: b"}})",
      R"({"path":"/v1/config","action":"reset","header":{"name":"X-Device"}})",
      R"({"path":"/v1/config","action":"throttle","rate":10,"request":true,"installation":"emu-1"})",
      // A reply that would inject a header or a second reply, or frame itself.
      R"({"path":"/v1/config","action":"status","status":503,"headers":[["Retry-After","1\r\n\r\nHTTP/1.1 200 OK"]]})",
      R"({"path":"/v1/config","action":"status","status":503,"headers":[["Retry-After","1\u0000"]]})",
      R"({"path":"/v1/config","action":"status","status":503,"headers":[["Retry After","1"]]})",
      R"({"path":"/v1/config","action":"status","status":503,"headers":[["Content-Length","0"]]})",
      R"({"path":"/v1/config","action":"status","status":503,"headers":[["transfer-encoding","chunked"]]})",
      R"({"path":"/v1/config","action":"status","status":503,"headers":[["Connection","close"]]})",
      R"({"path":"/v1/config","action":"status","status":503,"headers":[["X-A","1"],["x-a","2"]]})",
      R"({"path":"/v1/config","action":"status","status":503,"headers":[["X-A"]]})",
      R"({"path":"/v1/config","action":"status","status":503,"headers":{"X-A":"1"}})",
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    std::string why;
    EXPECT_FALSE(gateway::readFaultRule(body, why));
    EXPECT_FALSE(why.empty());
  }
  // The bounds of a status's own reply, one past each.
  std::string headers = "[";
  for (int i = 0; i < 33; ++i) headers += std::string(i ? "," : "") + "[\"X-" + std::to_string(i) + "\",\"1\"]";
  headers += "]";
  const std::string beyond[] = {
      R"({"path":"/v1/config","action":"status","status":503,"headers":)" + headers + "}",
      R"({"path":"/v1/config","action":"status","status":503,"body":")" + std::string(64 * 1024 + 1, 'a') + "\"}",
      R"({"path":"/v1/config","action":"status","status":503,"headers":[["X-A",")" + std::string(1025, 'a') +
          "\"]]}",
      R"({"path":"/v1/config","action":"status","status":503,"headers":[[")" + std::string(65, 'a') + "\",\"1\"]]}",
  };
  for (const std::string& body : beyond) {
    std::string why;
    EXPECT_FALSE(gateway::readFaultRule(body, why)) << body.substr(0, 120);
  }
}

TEST(FaultRuleReading, TakesEveryActionWithItsDelay) {
  const char* taken[] = {
      R"({"path":"/v1/config","action":"delay","ms":0})",
      R"({"path":"/v1/config","action":"delay","ms":800,"jitter_ms":200})",
      R"({"path":"/v1/config","action":"status","status":503,"ms":800,"body":{"error":"busy"},"headers":[["Retry-After","30"]]})",
      R"({"path":"/v1/config","action":"status","status":429,"body":"slow down"})",
      R"({"path":"/v1/**","action":"reset","ms":5})",
      R"({"path":"/api/v1/*","action":"hang"})",
      R"({"path":"/v1/config","action":"throttle","rate":1,"request":true})",
      R"({"path":"/v1/config","action":"cut","after":0})",
      R"({"path":"/v1/config","action":"garbage","ms":1})",
      R"({"path":"/v1/config","action":"empty","installation":"emu-1","qr":"q","header":{"name":"X-Device","value":"a"}})",
  };
  for (const char* body : taken) {
    std::string why;
    EXPECT_TRUE(gateway::readFaultRule(body, why)) << body << ": " << why;
  }
}

// A pattern's rule meets what the pattern names, an exact path's only that path: never
// a path it begins.
TEST(FaultRules, PathsMatchWholeOrByPattern) {
  faultRules rules;
  const std::uint64_t exact = add(rules, R"({"path":"/v1/config","action":"reset"})");
  const std::uint64_t one = add(rules, R"({"path":"/api/v1/*","action":"reset"})");
  const std::uint64_t any = add(rules, R"({"path":"/v2/**","action":"reset"})");
  const struct {
    std::string_view path;
    std::uint64_t rule;
  } cases[] = {
      {"/v1/config", exact}, {"/v1/config/x", 0},       {"/v1/configs", 0},     {"/v1", 0},
      {"/api/v1/scan_qr", one}, {"/api/v1", 0},          {"/api/v1/a/b", 0},     {"/v2/a/b/c", any},
      {"/v2", any},           {"/v3/x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(met(rules, request("POST", c.path)), c.rule) << c.path;
}

// The newest rule that matches goes first; once a newer one is used up, the older one
// applies again.
TEST(FaultRules, TheNewestMatchingRuleApplies) {
  faultRules rules;
  const std::uint64_t slow = add(rules, R"({"path":"/v1/config","action":"delay","ms":800})");
  const std::uint64_t broken = add(rules, R"({"path":"/v1/*","action":"status","status":503,"times":2})");
  const std::uint64_t other = add(rules, R"({"method":"GET","path":"/v1/config","action":"hang"})");
  const exchangeView post = request("POST", "/v1/config");
  EXPECT_EQ(met(rules, post), broken);
  const faultRules::choice second = rules.take(post);
  ASSERT_TRUE(second.fault);
  EXPECT_EQ(second.hits, 2u);
  EXPECT_EQ(second.timesLeft, 0u);
  EXPECT_EQ(met(rules, post), slow);
  EXPECT_EQ(met(rules, request("GET", "/v1/config")), other);
  EXPECT_EQ(rules.list().size(), 2u);
}

// Scopes: a header by its name in any case and its exact value; an installation or a QR
// id only once the body is seen, which the rules ask for only when such a rule is
// newer than any that applies without it.
TEST(FaultRules, ScopesNarrowARule) {
  faultRules rules;
  const std::uint64_t plain = add(rules, R"({"path":"/v1/config","action":"delay","ms":1})");
  const std::uint64_t device = add(rules, R"({"path":"/v1/config","action":"hang","header":{"name":"X-Device","value":"emu-1"}})");
  const headerField one[] = {{"x-device", "emu-1"}};
  const headerField other[] = {{"X-Device", "EMU-1"}};
  EXPECT_EQ(met(rules, request("POST", "/v1/config", one)), device);
  EXPECT_EQ(met(rules, request("POST", "/v1/config", other)), plain);

  const std::uint64_t scoped = add(rules, R"({"path":"/v1/**","action":"reset","installation":"emu-1"})");
  const faultRules::choice head = rules.take(request("POST", "/v1/config"));
  EXPECT_TRUE(head.needsBody);
  EXPECT_FALSE(head.fault);
  const bodyFields emu1{"emu-1", ""}, emu2{"emu-2", ""};
  EXPECT_EQ(met(rules, request("POST", "/v1/config"), &emu1), scoped);
  EXPECT_EQ(met(rules, request("POST", "/v1/config"), &emu2), plain);
  // A newer rule that applies without the body settles it at the head.
  const std::uint64_t newest = add(rules, R"({"path":"/v1/config","action":"garbage"})");
  const faultRules::choice settled = rules.take(request("POST", "/v1/config"));
  EXPECT_FALSE(settled.needsBody);
  ASSERT_TRUE(settled.fault);
  EXPECT_EQ(settled.fault->id, newest);
  // Nothing asks for the body of a path no scoped rule names.
  EXPECT_FALSE(rules.take(request("POST", "/api/v1/scan_qr")).needsBody);

  // A scoped reset takes the rules of its installation or QR id, and no other.
  add(rules, R"({"path":"/api/v1/generate_qr","action":"reset","qr":"q-1"})");
  add(rules, R"({"path":"/api/v1/generate_qr","action":"reset","qr":"q-2"})");
  EXPECT_EQ(rules.removeScoped("emu-2", ""), 0u);
  EXPECT_EQ(rules.removeScoped("emu-1", ""), 1u);
  EXPECT_EQ(rules.removeScoped("", "q-1"), 1u);
  EXPECT_EQ(rules.list().size(), 4u);
}

// A rule that a newer, lasting rule covering its method, path and scopes always goes
// before is marked with that rule's id, and no longer once that rule goes.
TEST(FaultRules, AShadowedRuleIsMarkedUntilItsShadowGoes) {
  faultRules rules;
  const std::uint64_t slow = add(rules, R"({"path":"/v1/config","action":"delay","ms":800})");
  const std::uint64_t hang = add(rules, R"({"path":"/v1/config","action":"hang"})");
  EXPECT_EQ(shadowOf(rules, slow), hang);
  EXPECT_EQ(shadowOf(rules, hang), std::nullopt);
  // One that may be used up shadows nothing; nor does a narrower one.
  add(rules, R"({"path":"/v1/**","action":"reset","times":3})");
  add(rules, R"({"method":"POST","path":"/v1/**","action":"reset"})");
  add(rules, R"({"path":"/v1/**","action":"reset","installation":"emu-1"})");
  EXPECT_EQ(shadowOf(rules, hang), std::nullopt);
  const std::uint64_t wide = add(rules, R"({"path":"/v1/**","action":"empty"})");
  EXPECT_EQ(shadowOf(rules, slow), wide);
  EXPECT_EQ(shadowOf(rules, hang), wide);
  EXPECT_TRUE(rules.remove(wide));
  EXPECT_EQ(shadowOf(rules, slow), hang);
  EXPECT_EQ(shadowOf(rules, hang), std::nullopt);
  EXPECT_TRUE(rules.remove(hang));
  EXPECT_EQ(shadowOf(rules, slow), std::nullopt);

  // Scopes: a wider newer rule covers a scoped older one, never the other way round.
  faultRules scoped;
  const std::uint64_t forOne = add(scoped, R"({"method":"POST","path":"/v1/config","action":"reset","installation":"emu-1","header":{"name":"X-A","value":"1"}})");
  const std::uint64_t forAll = add(scoped, R"({"path":"/v1/config","action":"reset","header":{"name":"x-a","value":"1"}})");
  const std::uint64_t narrower = add(scoped, R"({"path":"/v1/config","action":"reset","qr":"q"})");
  EXPECT_EQ(shadowOf(scoped, forOne), forAll);
  EXPECT_EQ(shadowOf(scoped, forAll), std::nullopt);
  EXPECT_EQ(shadowOf(scoped, narrower), std::nullopt);
}

TEST(FaultRules, AtMostAThousand) {
  faultRules rules;
  for (std::size_t i = 0; i < gateway::maxFaultRules; ++i) {
    add(rules, R"({"path":"/p/)" + std::to_string(i) + R"(","action":"reset"})");
  }
  std::string why;
  EXPECT_FALSE(rules.add(ruleOf(R"({"path":"/p/x","action":"reset"})"), why));
  EXPECT_NE(why.find("1000"), std::string::npos) << why;
  EXPECT_EQ(rules.list().size(), gateway::maxFaultRules);
  // Matching still finds the one rule of a path among them.
  EXPECT_NE(met(rules, request("GET", "/p/999")), 0u);
  EXPECT_EQ(met(rules, request("GET", "/p/1000")), 0u);
}

// Each exchange draws its delay uniformly from the whole milliseconds within the jitter
// of ms, floored at 0; with a seed, the same ones on every run.
TEST(FaultRules, AJitteredDelayIsDrawnForEachExchange) {
  const auto draws = [](std::optional<std::uint64_t> seed, std::string_view rule) {
    faultRules rules(seed);
    add(rules, rule);
    std::vector<long> out;
    for (int i = 0; i < 400; ++i) out.push_back(rules.take(request("GET", "/x")).fault->act.delay.count());
    return out;
  };
  const auto first = draws(42, R"({"path":"/x","action":"delay","ms":100,"jitter_ms":2})");
  EXPECT_EQ(first, draws(42, R"({"path":"/x","action":"delay","ms":100,"jitter_ms":2})"));
  EXPECT_NE(first, draws(43, R"({"path":"/x","action":"delay","ms":100,"jitter_ms":2})"));
  EXPECT_EQ(std::set<long>(first.begin(), first.end()), (std::set<long>{98, 99, 100, 101, 102}));
  const auto floored = draws(std::nullopt, R"({"path":"/x","action":"status","status":503,"ms":1,"jitter_ms":3})");
  EXPECT_EQ(std::set<long>(floored.begin(), floored.end()), (std::set<long>{0, 1, 2, 3, 4}));
}

}  // namespace
