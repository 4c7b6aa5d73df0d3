#include "inspector.hpp"

#include "inspector_json.hpp"
#include "page_assets.hpp"

#include "captcha/base64.hpp"
#include "http/target.hpp"
#include "text/whole_number.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace gateway {
namespace {

namespace asio = boost::asio;
using httpserver::exchangeState;

// The value of the query parameter `name`, percent-decoded; nullopt when absent or
// malformed.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    return httpserver::percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return {};
}

// A count from the query: `fallback` when absent; nullopt, after answering 400, when
// it is not a whole number in [low, high].
std::optional<std::uint64_t> queryCount(replyWriter& w, const request& r, std::string_view name, std::uint64_t fallback,
                                        std::uint64_t low, std::uint64_t high) {
  const auto given = queryValue(r.query(), name);
  if (!given) return fallback;
  const auto n = text::wholeNumber(*given, low, high);
  if (!n) {
    writeInspectorError(w, 400,
                        std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high));
  }
  return n;
}

// True when the method is one of `allowed` (", "-separated); otherwise answers 405 with
// an Allow header.
bool allow(replyWriter& w, std::string_view method, std::string_view allowed) {
  std::string_view rest = allowed;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    if (rest.substr(0, comma) == method) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  w.setHeader("Allow", allowed);
  writeInspectorError(w, 405, "method not allowed here (allowed: " + std::string(allowed) + ")");
  return false;
}

std::string removedReply(std::size_t n) { return "{\"removed\":" + std::to_string(n) + "}"; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A Host header's name and port ("[::1]:8081" → "[::1]", "8081"); the port is empty
// when none is given.
std::pair<std::string_view, std::string_view> splitHost(std::string_view host) {
  const std::size_t close = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

bool isIPLiteral(std::string_view name) {
  boost::system::error_code ec;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    boost::asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
  } else {
    boost::asio::ip::make_address_v4(std::string(name), ec);
  }
  return !ec;
}

std::string_view removalCause(captcha::removal why) {
  switch (why) {
    case captcha::removal::consumed: return "used";
    case captcha::removal::purged: return "age";
    case captcha::removal::evicted: return "evicted";
    case captcha::removal::cleared: return "reset";
  }
  return "age";
}

}  // namespace

inspector::inspector(const inspectedState& state, std::size_t journalExchanges,
                     std::chrono::milliseconds eventStallLimit)
    : state_(state), journal_(journalExchanges), events_(eventStallLimit), server_(routes_, state.log, 1) {
  routes_.handle("/", [this](replyWriter& w, request& r) { return handle(w, r); });
  state_.captchas.onRemoval([this](std::string_view id, captcha::removal why) { removedChallenge(id, why); });
}

inspector::~inspector() {
  server_.shutdown();
  state_.captchas.onRemoval({});
}

boost::system::error_code inspector::listen(const boost::asio::ip::tcp::endpoint& address) {
  const auto ec = server_.listen(address);
  if (!ec) bound_ = server_.localEndpoint();
  return ec;
}

// ---------------------------------------------------------------------------
// Security.
//
// A page elsewhere can make the browser send requests here in two ways. With DNS
// rebinding its own host name comes to resolve to this address, and its scripts read
// the replies as same-origin: refused by the Host check, since such a request names the
// page's host, never an IP literal or localhost. Without rebinding the request is
// cross-origin: the browser lets the page read no reply (no CORS headers are ever sent),
// and a state-changing request carries the page's Origin, which the Origin check
// refuses. Bound to 0.0.0.0 (in a container, published on some port of the host's
// loopback), the inspector cannot know the address and port it is reached by, so any
// IP literal or localhost with any port passes there: a name that rebinding can use
// still never does.
bool inspector::hostAllowed(std::string_view host) const {
  if (host.empty()) return false;
  const auto [name, port] = splitHost(host);
  const bool localhost = equalIgnoringCase(name, "localhost");
  if (bound_.address().is_unspecified()) return localhost || isIPLiteral(name);
  const std::string boundPort = std::to_string(bound_.port());
  if (port != boundPort && !(port.empty() && bound_.port() == 80)) return false;
  return localhost || name == bound_.address().to_string();
}

bool inspector::originAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;  // not from a browser page: curl, test code
  constexpr std::string_view scheme = "http://";
  return origin.size() > scheme.size() && equalIgnoringCase(origin.substr(0, scheme.size()), scheme) &&
         equalIgnoringCase(origin.substr(scheme.size()), host);
}

// ---------------------------------------------------------------------------
// The API.

asio::awaitable<void> inspector::handle(replyWriter& w, request& r) {
  const std::string_view host = r.header("Host");
  if (!hostAllowed(host)) {
    writeInspectorError(w, 403, "host not allowed: use the inspector's own address or localhost");
    co_return;
  }
  const std::string_view method = r.method();
  if (method != "GET" && method != "HEAD" && !originAllowed(r.header("Origin"), host)) {
    writeInspectorError(w, 403, "origin not allowed: requests that change state come from the inspector's own page");
    co_return;
  }
  co_await route(w, r, r.path());
}

asio::awaitable<void> inspector::route(replyWriter& w, request& r, std::string_view path) {
  const std::string_view m = r.method();
  if (path != "/api" && !path.starts_with("/api/")) {
    // Everything outside /api/ is the inspector's web page.
    if (allow(w, m, "GET, HEAD") && !writePageAsset(w, path)) writeInspectorError(w, 404, "no such path");
    co_return;
  }
  path.remove_prefix(std::min<std::size_t>(path.size(), 5));  // "/api/"
  const auto item = [&](std::string_view collection) -> std::optional<std::string_view> {
    if (!path.starts_with(collection) || path.size() <= collection.size() + 1 || path[collection.size()] != '/')
      return {};
    return path.substr(collection.size() + 1);
  };

  if (path == "exchanges") {
    if (!allow(w, m, "GET, DELETE")) co_return;
    if (m == "GET") {
      listExchanges(w, r);
    } else {
      const std::size_t n = journal_.clear();
      events_.publish("journal", R"({"event":"cleared"})");
      writeInspectorJSON(w, 200, removedReply(n));
    }
  } else if (path == "events") {
    if (!allow(w, m, "GET")) co_return;
    co_await events_.serve(w, r, [this] { return greeting(); });
  } else if (path == "captchas") {
    if (allow(w, m, "GET")) listCaptchas(w);
  } else if (const auto id = item("captchas"); id && id->find('/') == std::string_view::npos) {
    if (allow(w, m, "GET")) showCaptcha(w, *id);
  } else if (path == "ledger") {
    if (allow(w, m, "GET")) listLedger(w, r);
  } else if (path == "pairings") {
    if (allow(w, m, "GET")) listPairings(w, r);
  } else if (const auto p = item("pairings"); p && p->ends_with("/scan") && p->size() > 5) {
    if (allow(w, m, "POST")) co_await scan(w, r, p->substr(0, p->size() - 5));
  } else if (p && p->ends_with("/expire") && p->size() > 7) {
    if (allow(w, m, "POST")) expire(w, p->substr(0, p->size() - 7));
  } else if (path == "faults") {
    if (!allow(w, m, "GET, POST, DELETE")) co_return;
    if (m == "GET") {
      listFaults(w);
    } else if (m == "POST") {
      co_await addFault(w, r);
    } else {
      removeAllFaults(w);
    }
  } else if (const auto f = item("faults"); f) {
    if (allow(w, m, "DELETE")) removeFault(w, *f);
  } else if (path == "reset") {
    if (allow(w, m, "POST")) reset(w);
  } else {
    writeInspectorError(w, 404, "no such path");
  }
}

void inspector::listExchanges(replyWriter& w, const request& r) {
  const auto after = queryCount(w, r, "after", 0, 0, std::numeric_limits<std::int64_t>::max());
  if (!after) return;
  const auto limit = queryCount(w, r, "limit", 100, 1, maxListed);
  if (!limit) return;
  const std::vector<journalEntry> records = journal_.list(*after, *limit);
  std::string text;
  json::writer out(text);
  out.beginArray();
  for (const journalEntry& x : records) writeExchange(out, x);
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

void inspector::listCaptchas(replyWriter& w) {
  std::vector<issuedChallenge> listed;
  {
    const std::lock_guard<std::mutex> hold(indexMu_);
    listed.assign(index_.begin(), index_.end());
  }
  std::string text;
  json::writer out(text);
  out.beginArray();
  std::string png;
  for (const issuedChallenge& c : listed) {
    // Drawn now, from the store; a challenge used meanwhile is left out.
    const std::string digits = state_.captchas.digitsOf(c.id);
    png.clear();
    if (digits.empty() || !state_.captchas.render(c.id, captchaWidth, captchaHeight, png)) continue;
    out.beginObject();
    out.key("id");
    out.string(c.id);
    out.key("digits");
    out.string(digits);
    out.key("issued");
    out.string(rfc3339(c.issued));
    out.key("expires");
    out.string(rfc3339(c.issued + captcha::store::maxAge));
    out.key("ledger_key");
    out.string(c.ledgerKey);
    out.key("image");
    out.string(captcha::base64Encode(png));
    out.endObject();
  }
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

void inspector::showCaptcha(replyWriter& w, std::string_view id) {
  const std::string digits = state_.captchas.digitsOf(id);
  if (digits.empty()) {
    writeInspectorError(w, 404, "no live challenge with this id");
    return;
  }
  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("id");
  out.string(id);
  out.key("digits");
  out.string(digits);
  out.endObject();
  writeInspectorJSON(w, 200, std::move(text));
}

void inspector::listLedger(replyWriter& w, const request& r) {
  const auto limit = queryCount(w, r, "limit", 1000, 1, 10'000);
  if (!limit) return;
  struct entry {
    std::string key;
    std::uint32_t recorded;
    std::optional<instant> newest;
  };
  std::vector<entry> entries;
  {
    const tableLock hold(state_.mu);
    const auto keys = state_.requests.recentKeys(hold, *limit);
    entries.reserve(keys.size());
    for (const auto& k : keys) entries.push_back({std::string(k.key), k.recorded, k.newest});
  }
  std::string text;
  json::writer out(text);
  out.beginArray();
  for (const entry& e : entries) {
    out.beginObject();
    out.key("key");
    out.string(e.key);
    out.key("requests");
    out.number(e.recorded);
    out.key("last");
    if (e.newest) {
      out.string(rfc3339(wallTimeOf(*e.newest)));
    } else {
      out.null();
    }
    out.endObject();
  }
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

namespace {

void writePairingFields(json::writer& out, const pairingSession& s, bool connected) {
  out.key("qr_uuid");
  out.string(s.QRUUID);
  const registrationShown empty{};
  const registrationShown& shown = s.Shown ? *s.Shown : empty;
  out.key("installation_uuid");
  out.string(shown.InstallationUUID);
  out.key("app_version");
  out.string(shown.AppVersion);
  out.key("os_version");
  out.string(shown.OSVersion);
  out.key("registered");
  out.string(rfc3339(shown.RegisteredAt));
  out.key("expires");
  out.string(rfc3339(wallTimeOf(s.ExpiresAt)));
  out.key("client_connected");
  out.boolean(connected);
}

}  // namespace

void inspector::listPairings(replyWriter& w, const request& r) {
  const auto limit = queryCount(w, r, "limit", 1000, 1, 10'000);
  if (!limit) return;
  struct waiting {
    std::shared_ptr<pairingSession> session;
    httpserver::peerPresence presence;
  };
  std::vector<waiting> listed;
  const instant now = state_.pairings.sessions.now();
  {
    const tableLock hold(state_.mu);
    for (auto& s : state_.pairings.sessions.waiting(hold, *limit)) {
      httpserver::peerPresence presence = s->Shown ? s->Shown->Presence : httpserver::peerPresence();
      listed.push_back({std::move(s), std::move(presence)});
    }
  }
  // The rest of what is read below never changes once a session is filed.
  std::erase_if(listed, [&](const waiting& x) { return now > x.session->ExpiresAt; });
  std::sort(listed.begin(), listed.end(),
            [](const waiting& a, const waiting& b) { return a.session->ExpiresAt < b.session->ExpiresAt; });
  std::string text;
  json::writer out(text);
  out.beginArray();
  for (const waiting& x : listed) {
    out.beginObject();
    writePairingFields(out, *x.session, x.presence.connected());
    out.endObject();
  }
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

asio::awaitable<void> inspector::scan(replyWriter& w, request& r, std::string_view qrUUID) {
  const std::string qr(qrUUID);  // the path goes with the request's buffers
  const std::optional<std::string> body = co_await r.readBody();
  pairingResult result;
  const json::binding fields[] = {
      json::text("config", result.Config),
      json::genericObject("service_info", result.ServiceInfo),
      json::texts("supported_protocols", result.SupportedProto),
  };
  if (!body || !json::readRecord(*body, fields) || result.Config.empty() || !result.ServiceInfo ||
      !result.SupportedProto) {
    writeInspectorError(w, 400,
                        "the body must be a JSON object with config (a non-empty string), service_info (an object) "
                        "and supported_protocols (a list of strings)");
    co_return;
  }
  const int status =
      completeRegistration(state_.pairings, qr, std::make_shared<const pairingResult>(std::move(result)));
  if (status != 200) {
    writeInspectorError(w, 404, "no registration waits under this id");
    co_return;
  }
  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("qr_uuid");
  out.string(qr);
  out.key("event");
  out.string("completed");
  out.endObject();
  writeInspectorJSON(w, 200, std::move(text));
}

void inspector::expire(replyWriter& w, std::string_view qrUUID) {
  if (!expireRegistration(state_.pairings, qrUUID)) {
    writeInspectorError(w, 404, "no registration waits under this id");
    return;
  }
  std::string data;
  json::writer out(data);
  out.beginObject();
  out.key("event");
  out.string("expired");
  out.key("qr_uuid");
  out.string(qrUUID);
  out.key("cause");
  out.string("inspector");
  out.endObject();
  events_.publish("pairing", data);

  std::string text;
  json::writer reply(text);
  reply.beginObject();
  reply.key("qr_uuid");
  reply.string(qrUUID);
  reply.key("event");
  reply.string("expired");
  reply.endObject();
  writeInspectorJSON(w, 200, std::move(text));
}

void inspector::listFaults(replyWriter& w) {
  std::string text;
  json::writer out(text);
  out.beginArray();
  for (const faultRule& f : faults_.list()) writeFaultRule(out, f);
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

asio::awaitable<void> inspector::addFault(replyWriter& w, request& r) {
  const std::optional<std::string> body = co_await r.readBody();
  std::string why = "the body could not be read";
  std::optional<faultRule> rule = body ? readFaultRule(*body, why) : std::nullopt;
  if (!rule) {
    writeInspectorError(w, 400, why);
    co_return;
  }
  rule = faults_.add(std::move(*rule));
  if (!rule) {
    writeInspectorError(w, 400, "too many fault rules (at most " + std::to_string(maxFaultRules) + ")");
    co_return;
  }
  events_.publish("faults", R"({"event":"changed"})");
  std::string text;
  json::writer out(text);
  writeFaultRule(out, *rule);
  writeInspectorJSON(w, 201, std::move(text));
}

void inspector::removeFault(replyWriter& w, std::string_view id) {
  const auto n = text::wholeNumber(id, 1, std::numeric_limits<std::int64_t>::max());
  if (!n || !faults_.remove(*n)) {
    writeInspectorError(w, 404, "no fault rule with this id");
    return;
  }
  events_.publish("faults", R"({"event":"changed"})");
  writeInspectorJSON(w, 200, removedReply(1));
}

void inspector::removeAllFaults(replyWriter& w) {
  const std::size_t n = faults_.clear();
  events_.publish("faults", R"({"event":"changed"})");
  writeInspectorJSON(w, 200, removedReply(n));
}

void inspector::reset(replyWriter& w) {
  const std::size_t faults = faults_.clear();
  const std::size_t exchanges = journal_.clear();
  std::size_t keys = 0;
  {
    const tableLock hold(state_.mu);
    keys = state_.requests.clearAll(hold);
  }
  const std::size_t challenges = state_.captchas.size();
  state_.captchas.clear();
  const auto ended = expireAllRegistrations(state_.pairings);
  for (const auto& s : ended) publishPairing("expired", *s, "reset");
  events_.publish("journal", R"({"event":"cleared"})");
  events_.publish("faults", R"({"event":"changed"})");

  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("exchanges");
  out.number(static_cast<double>(exchanges));
  out.key("ledger_keys");
  out.number(static_cast<double>(keys));
  out.key("captchas");
  out.number(static_cast<double>(challenges));
  out.key("faults");
  out.number(static_cast<double>(faults));
  out.key("pairings");
  out.number(static_cast<double>(ended.size()));
  out.endObject();
  writeInspectorJSON(w, 200, std::move(text));
}

std::string inspector::greeting() const {
  return eventHub::eventText("ready", "{\"seq\":" + std::to_string(journal_.latest()) + "}");
}

// ---------------------------------------------------------------------------
// What the main port and the handlers tell.

void inspector::publishExchange(const journalEntry& x) { events_.publish("exchange", exchangeJSON(x)); }

std::uint64_t inspector::opened(const httpserver::exchangeView& x, httpserver::intervention& act) noexcept {
  try {
    std::optional<appliedFault> fault;
    if (x.state != exchangeState::refused) {
      fault = faults_.take(x.method, x.path);
      if (fault) {
        act = fault->act;
        events_.publish("faults", R"({"event":"changed"})");
      }
    }
    if (!events_.active()) return journal_.open(x, fault);
    journalEntry copy;
    const std::uint64_t seq = journal_.open(x, fault, &copy);
    if (seq != 0) publishExchange(copy);
    return seq;
  } catch (...) {
    return 0;  // not journaled; the exchange is served all the same
  }
}

// A change that only tells of the body read is not sent as an event: the exchange's end
// follows it, body and all. The start of a long wait and a client leaving are.
void inspector::changed(std::uint64_t key, const httpserver::exchangeView& x) noexcept {
  update(key, x, x.waitingUntil.has_value() || !x.peerConnected);
}

void inspector::closed(std::uint64_t key, const httpserver::exchangeView& x) noexcept { update(key, x, true); }

void inspector::update(std::uint64_t key, const httpserver::exchangeView& x, bool tell) noexcept {
  try {
    if (!tell || !events_.active()) {
      journal_.update(key, x);
      return;
    }
    journalEntry copy;
    if (journal_.update(key, x, &copy)) publishExchange(copy);
  } catch (...) {
  }
}

void inspector::issued(std::string_view id, std::string_view ledgerKey) noexcept {
  try {
    issuedChallenge c{std::string(id), std::string(ledgerKey), wallClock::now()};
    {
      const std::lock_guard<std::mutex> hold(indexMu_);
      if (index_.size() >= indexedChallenges) {
        indexByID_.erase(index_.front().id);
        index_.pop_front();
      }
      index_.push_back(c);
      indexByID_.emplace(index_.back().id, std::prev(index_.end()));
    }
    if (!events_.active()) return;
    std::string data;
    json::writer out(data);
    out.beginObject();
    out.key("event");
    out.string("issued");
    out.key("id");
    out.string(c.id);
    out.key("digits");
    out.string(state_.captchas.digitsOf(c.id));
    out.key("issued");
    out.string(rfc3339(c.issued));
    out.key("expires");
    out.string(rfc3339(c.issued + captcha::store::maxAge));
    out.key("ledger_key");
    out.string(c.ledgerKey);
    out.endObject();
    events_.publish("captcha", data);
  } catch (...) {
  }
}

void inspector::removedChallenge(std::string_view id, captcha::removal why) noexcept {
  try {
    {
      const std::lock_guard<std::mutex> hold(indexMu_);
      if (const auto it = indexByID_.find(id); it != indexByID_.end()) {
        const auto entry = it->second;
        indexByID_.erase(it);
        index_.erase(entry);
      }
    }
    if (!events_.active()) return;
    std::string data;
    json::writer out(data);
    out.beginObject();
    if (why == captcha::removal::consumed) {
      out.key("event");
      out.string("used");
      out.key("id");
      out.string(id);
    } else {
      out.key("event");
      out.string("purged");
      out.key("id");
      out.string(id);
      out.key("cause");
      out.string(removalCause(why));
    }
    out.endObject();
    events_.publish("captcha", data);
  } catch (...) {
  }
}

void inspector::publishPairing(std::string_view event, const pairingSession& s, std::string_view cause) {
  if (!events_.active()) return;
  std::string data;
  json::writer out(data);
  out.beginObject();
  out.key("event");
  out.string(event);
  if (event == "registered") {
    writePairingFields(out, s, true);
  } else {
    out.key("qr_uuid");
    out.string(s.QRUUID);
  }
  if (!cause.empty()) {
    out.key("cause");
    out.string(cause);
  }
  out.endObject();
  events_.publish("pairing", data);
}

void inspector::registered(const pairingSession& s) noexcept {
  try {
    publishPairing("registered", s);
  } catch (...) {
  }
}

void inspector::replaced(const pairingSession& s) noexcept {
  try {
    publishPairing("replaced", s);
  } catch (...) {
  }
}

void inspector::completed(const pairingSession& s) noexcept {
  try {
    publishPairing("completed", s);
  } catch (...) {
  }
}

void inspector::timedOut(const pairingSession& s) noexcept {
  try {
    publishPairing("expired", s, "timeout");
  } catch (...) {
  }
}

}  // namespace gateway
