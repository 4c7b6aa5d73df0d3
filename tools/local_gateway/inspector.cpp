#include "inspector.hpp"

#include "inspector_access.hpp"
#include "inspector_clock.hpp"
#include "inspector_exchanges.hpp"
#include "inspector_faults.hpp"
#include "inspector_json.hpp"
#include "inspector_ledger.hpp"
#include "inspector_network.hpp"
#include "page_assets.hpp"

namespace gateway {
namespace {

namespace asio = boost::asio;
using httpserver::exchangeState;

}  // namespace

inspector::inspector(const inspectedState& state, std::size_t journalExchanges,
                     std::chrono::milliseconds eventStallLimit)
    : state_(state),
      journal_(journalExchanges),
      faults_(state.seed),
      events_(eventStallLimit),
      hits_(faults_, events_),
      actions_(journal_, events_),
      waits_(journal_),
      challenges_(state.captchas, events_, state.clock),
      pairings_(state.pairings, events_, actions_, state.clock),
      server_(routes_, state.log, 1) {
  // The server has one I/O thread: every wait runs there, and the journal's listener
  // posts its looks there.
  waits_.runOn(server_.executor());
  hits_.runOn(server_.executor());
  journal_.listen(&waits_);
  addExchangeRoutes(api_, journal_, waits_, events_);
  api_.add("GET", "events", apiHandler([this](replyWriter& w, request& r, std::string_view) {
             return events_.serve(w, r, [this] { return greeting(); });
           }));
  challenges_.addRoutes(api_);
  addLedgerRoutes(api_, state_.mu, state_.requests, state_.clock);
  pairings_.addRoutes(api_);
  addFaultRoutes(api_, faults_, events_, actions_);
  addNetworkRoutes(api_, state_.network, events_, actions_);
  addClockRoutes(api_, {state_.clock, state_.captchas, state_.pairings}, events_);
  api_.add("POST", "reset",
           apiHandler([this](replyWriter& w, request& r, std::string_view) { return reset(w, r); }));

  routes_.handle("/", [this](replyWriter& w, request& r) { return handle(w, r); });
  state_.captchas.onRemoval([this](std::string_view id, captcha::removal why) { challenges_.removed(id, why); });
}

inspector::~inspector() {
  journal_.listen(nullptr);
  server_.shutdown();
  state_.captchas.onRemoval({});
}

boost::system::error_code inspector::listen(const boost::asio::ip::tcp::endpoint& address) {
  const auto ec = server_.listen(address);
  if (!ec) bound_ = server_.localEndpoint();
  return ec;
}

bool inspector::hostAllowed(std::string_view host) const { return gateway::hostAllowed(host, bound_); }

asio::awaitable<void> inspector::handle(replyWriter& w, request& r) {
  const std::string_view host = r.header("Host");
  if (!hostAllowed(host) || !authorityAllowed(r.target(), bound_)) {
    writeInspectorError(w, 403, "host not allowed: use the inspector's own address or localhost");
    co_return;
  }
  std::string_view path = r.path();
  const bool api = path == "/api" || path.starts_with("/api/");
  // A link followed from elsewhere may open the page itself (which no page elsewhere can
  // frame); everything else comes from the page.
  const bool navigation = !api && r.header("Sec-Fetch-Mode") == "navigate";
  if (!originAllowed(r.header("Origin"), host) || (!navigation && !fetchSiteAllowed(r.header("Sec-Fetch-Site")))) {
    writeInspectorError(w, 403, "origin not allowed: requests from a browser come from the inspector's own page");
    co_return;
  }
  const std::string_view method = r.method();
  if (!api) {
    // Everything outside /api/ is the inspector's web page.
    if (method != "GET" && method != "HEAD") {
      w.setHeader("Allow", "GET, HEAD");
      writeInspectorError(w, 405, "method not allowed here (allowed: GET, HEAD)");
    } else if (!writePageAsset(w, path)) {
      writeInspectorError(w, 404, "no such path");
    }
    co_return;
  }
  path.remove_prefix(std::min<std::size_t>(path.size(), 5));  // "/api/"
  co_await api_.dispatch(w, r, path);
}

// The clock stays where it is: what was moved ahead is not moved back.
namespace {

// What a reset reaches: everything, or what one installation or one QR id left behind.
struct resetScope {
  std::optional<std::string> installation;
  std::optional<std::string> qr;
};

// The body of POST /api/reset: none, {}, {"installation": id} or {"qr": id}.
std::optional<resetScope> readResetScope(std::string_view body, std::string& why) {
  resetScope scope;
  if (body.empty()) return scope;
  std::optional<json::object> o;
  if (!json::readObject(body, o) || !o) {
    why = "the body must be empty or a JSON object";
    return {};
  }
  for (const auto& [name, v] : *o) {
    const std::string* id = v.asString();
    if ((name != "installation" && name != "qr") || id == nullptr || id->empty()) {
      why = "a reset takes installation or qr, a non-empty string; nothing else";
      return {};
    }
    (name == "installation" ? scope.installation : scope.qr) = *id;
  }
  if (scope.installation && scope.qr) {
    why = "a reset takes installation or qr, not both";
    return {};
  }
  return scope;
}

}  // namespace

asio::awaitable<void> inspector::reset(replyWriter& w, request& r) {
  const std::optional<std::string> body = co_await r.readBody();
  std::string why = "the body could not be read";
  const std::optional<resetScope> scope = body ? readResetScope(*body, why) : std::nullopt;
  if (!scope) {
    writeInspectorError(w, 400, why);
    co_return;
  }
  std::size_t faults = 0, exchanges = 0, keys = 0, challenges = 0, pairings = 0;
  if (scope->installation) {
    const std::string& id = *scope->installation;
    faults = faults_.removeScoped(id, {});
    exchanges = journal_.removeIf([&](const journalEntry& e) {
      return e.requestBody != nullptr && e.requestBody->installationUUID == id;
    });
    {
      const tableLock hold(state_.mu);
      keys = state_.requests.clearIfHeld(hold, id) ? 1 : 0;
    }
    challenges = challenges_.endIssuedTo(id, "reset");
  } else if (scope->qr) {
    const std::string& id = *scope->qr;
    faults = faults_.removeScoped({}, id);
    exchanges = journal_.removeIf([&](const journalEntry& e) {
      return e.requestBody != nullptr && e.requestBody->qrUUID == id;
    });
    pairings = pairings_.expireUnder(id, "reset");
  } else {
    faults = faults_.clear();
    exchanges = journal_.clear();
    {
      const tableLock hold(state_.mu);
      keys = state_.requests.clearAll(hold);
    }
    challenges = state_.captchas.size();
    state_.captchas.clear();
    pairings = pairings_.expireAll("reset");
    changeNetwork(state_.network, events_, state_.network.initial());
  }
  const bool everything = !scope->installation && !scope->qr;
  events_.publish("journal", everything ? std::string(R"({"event":"cleared"})")
                                        : R"({"event":"removed","seq":)" + std::to_string(journal_.latest()) + "}");
  if (everything || faults > 0) events_.publish("faults", R"({"event":"changed"})");

  std::string text;
  json::writer out(text);
  out.beginObject();
  if (scope->installation) {
    out.key("installation");
    writeShown(out, *scope->installation);
  }
  if (scope->qr) {
    out.key("qr");
    writeShown(out, *scope->qr);
  }
  out.key("exchanges");
  out.number(static_cast<double>(exchanges));
  out.key("ledger_keys");
  out.number(static_cast<double>(keys));
  out.key("captchas");
  out.number(static_cast<double>(challenges));
  out.key("faults");
  out.number(static_cast<double>(faults));
  out.key("pairings");
  out.number(static_cast<double>(pairings));
  out.endObject();
  // The first entry of the journal after it: a test's record starts at the reset.
  actions_.record("reset", text);
  writeInspectorJSON(w, 200, std::move(text));
}

std::string inspector::greeting() const {
  return eventHub::eventText("ready", "{\"seq\":" + std::to_string(journal_.latest()) + "}");
}

// ---------------------------------------------------------------------------
// What the main port and the handlers tell.

void inspector::publishExchange(const journalEntry& x) {
  // Written straight into the event's text, in room made once: this runs on the main
  // port's threads for every exchange while someone follows the stream.
  std::string text;
  text.reserve(512 + keptBytes(x) + keptBytes(x) / 4);
  text += "event: exchange\ndata: ";
  appendEntryJSON(text, x);
  text += "\n\n";
  events_.publishText(std::move(text));
}

// The fault rules' part, then (with a rule that needs the body to choose) a wait for
// the body: at most one rule applies. Whatever applies to every exchange of the port is
// composed with it here, once at the head and again once the body is read.
void inspector::intervene(const faultRules::choice& rule, httpserver::intervention& act) {
  act = fromRule(rule.fault);
  act.decideAfterBody = rule.needsBody;
  hits_.hit(rule);
}

std::uint64_t inspector::opened(const httpserver::exchangeView& x, httpserver::intervention& act) noexcept {
  try {
    faultRules::choice rule;
    appliedNetwork network;
    // A request the server refuses by itself comes with no path, and its `act` would not
    // be looked at: no rule applies to it, none counts it as a hit, and no condition
    // draws for it.
    if (!x.path.empty()) {
      rule = faults_.take(x);
      intervene(rule, act);
      network = state_.network.apply(act);
    }
    if (!events_.active()) return journal_.open(x, rule.fault, nullptr, network);
    journalEntry copy;
    const std::uint64_t seq = journal_.open(x, rule.fault, &copy, network);
    if (seq != 0) publishExchange(copy);
    return seq;
  } catch (...) {
    return 0;  // not journaled; the exchange is served all the same
  }
}

// The body is kept once, its fields read for the rules and the journal alike.
void inspector::bodyArrived(std::uint64_t key, const httpserver::exchangeView& x,
                            httpserver::intervention& act) noexcept {
  try {
    journal::bodyDecision decided;
    bodyFields fields;
    if (x.requestBodyLength > 0) {
      decided.body = keptRequest(x.requestBody, x.requestBodyLength);
      fields = {decided.body->installationUUID, decided.body->qrUUID};
    }
    const faultRules::choice rule = faults_.take(x, &fields);
    decided.fault = rule.fault;
    intervene(rule, act);
    // The condition's draw made at the head, composed again under the rule now chosen.
    decided.network = journal_.networkOf(key);
    if (decided.network) composeNetwork(*decided.network, act);
    if ((!rule.fault && !decided.network) || !events_.active()) {
      journal_.update(key, x, nullptr, &decided);
      return;
    }
    journalEntry copy;
    if (journal_.update(key, x, &copy, &decided)) publishExchange(copy);
  } catch (...) {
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
  challenges_.issued(id, ledgerKey);
}

}  // namespace gateway
