#include "config_gate.hpp"

#include "captcha/base64.hpp"

namespace gateway {
namespace {

constexpr std::string_view verifiedMessage =
    "mock gateway: captcha ok \xE2\x80\x94 no vpn:// config in this mock (expect empty-config error in client)";

// The five request keys, matched exactly; a value of another JSON type reads as absent.
struct configRequest {
  std::string_view serviceType;
  std::string_view installationUUID;
  std::string_view captchaID;
  std::string_view captchaSolution;
  bool refreshCaptcha = false;
};

configRequest fieldsOf(const std::optional<json::object>& body) {
  configRequest req;
  if (!body) return req;
  auto text = [&](std::string_view key) -> std::string_view {
    const auto it = body->find(key);
    if (it == body->end()) return {};
    const std::string* s = it->second.asString();
    return s ? std::string_view(*s) : std::string_view();
  };
  req.serviceType = text("service_type");
  req.installationUUID = text("installation_uuid");
  req.captchaID = text("captcha_id");
  req.captchaSolution = text("captcha_solution");
  if (const auto it = body->find(std::string_view("refresh_captcha")); it != body->end()) {
    const bool* b = it->second.asBool();
    req.refreshCaptcha = b && *b;
  }
  return req;
}

// The members in the byte order of their keys, as a generic object would write them,
// but straight into the reply's text: the picture's text is not copied on the way.
void writeChallenge(replyWriter& w, int status, const challenge& c, std::string_view error, std::string_view hint) {
  std::string text;
  text.reserve(c.id.size() + c.image.size() + error.size() + hint.size() + 64);
  json::writer out(text);
  out.beginObject();
  out.key("captcha_id");
  out.string(c.id);
  out.key("captcha_image");
  out.string(c.image);
  if (!error.empty()) {
    out.key("error");
    out.string(error);
  }
  out.key("hint");
  out.string(hint);
  out.endObject();
  const bool encoded = out.ok();
  writeJSONText(w, status, std::move(text), encoded);
}

}  // namespace

evictionNotice::writer ledgerEvictionLine(logging::logger& log, ledgerBudget budget) {
  return [&log, budget](std::size_t evicted) {
    log.line("ledger EVICTED keys=%d (over the budget of %d keys or %d bytes; least recently used first)", evicted,
             budget.keys, budget.bytes);
  };
}

evictionNotice::writer captchaEvictionLine(logging::logger& log, std::size_t maxLive) {
  return [&log, maxLive](std::size_t evicted) {
    log.line("captcha EVICTED challenges=%d (over the budget of %d live challenges; oldest first)", evicted, maxLive);
  };
}

challenge freshChallenge(configGate& gate, std::string_view ledgerKey) {
  challenge c;
  c.id = gate.captchas.create(captchaDigits);
  if (gate.watch != nullptr) gate.watch->issued(c.id, ledgerKey);
  gate.captchaEvictions.add(gate.captchas.takeEvictions());
  std::string png;
  gate.captchas.render(c.id, captchaWidth, captchaHeight, png);
  c.image = captcha::base64Encode(png);
  return c;
}

boost::asio::awaitable<void> handleConfig(configGate& gate, replyWriter& w, request& r) {
  if (!requirePost(w, r)) co_return;
  std::optional<json::object> body;
  if (!co_await readJSONBody(r, body)) {
    plainTextError(w, "json", 400);
    co_return;
  }
  const configRequest req = fieldsOf(body);
  if (req.serviceType != freeServiceType) {
    writeMessage(w, 200, "mock: only velmora-free");
    co_return;
  }
  const std::string_view ledgerKey = req.installationUUID.empty() ? "anonymous" : req.installationUUID;

  if (req.refreshCaptcha) {
    challenge c = freshChallenge(gate, ledgerKey);
    gate.log.line("captcha REFRESH id=%s uuid=%s", shortID(c.id), ledgerKey);
    writeChallenge(w, 200, c, {}, "Refreshed CAPTCHA");
    co_return;
  }

  if (!req.captchaID.empty() && !req.captchaSolution.empty()) {
    if (gate.captchas.verify(req.captchaID, req.captchaSolution)) {
      std::size_t evicted = 0;
      {
        const tableLock hold(gate.mu);
        gate.requests.clear(hold, ledgerKey);
        evicted = gate.requests.takeEvictions(hold);
      }
      gate.ledgerEvictions.add(evicted);
      gate.log.line("captcha VERIFIED id=%s uuid=%s (glyphcheck ok) -> HTTP 200", shortID(req.captchaID), ledgerKey);
      writeJSON(w, 200, json::object{{"captcha_verified", true}, {"message", verifiedMessage}});
      co_return;
    }
    gate.log.line(
        "captcha REJECTED id=%s uuid=%s solution_len=%d (glyphcheck failed) -> HTTP 402 invalid_captcha",
        shortID(req.captchaID), ledgerKey, req.captchaSolution.size());
    writeChallenge(w, 402, freshChallenge(gate, ledgerKey), "invalid_captcha", "Try again");
    co_return;
  }

  bool over = false;
  std::size_t evicted = 0;
  {
    const tableLock hold(gate.mu);
    gate.requests.record(hold, ledgerKey);
    over = gate.requests.overLimit(hold, ledgerKey);
    evicted = gate.requests.takeEvictions(hold);
  }
  gate.ledgerEvictions.add(evicted);
  if (!over) {
    writeMessage(w, 200, "mock: under rate limit, no config payload");
    co_return;
  }
  challenge c = freshChallenge(gate, ledgerKey);
  gate.log.line("captcha ISSUED id=%s uuid=%s (402 rate_limit_exceeded)", shortID(c.id), ledgerKey);
  writeChallenge(w, 402, c, "rate_limit_exceeded", "Enter the digits from the image to continue");
}

}  // namespace gateway
