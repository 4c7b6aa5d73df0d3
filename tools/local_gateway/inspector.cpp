#include "inspector.hpp"

#include "inspector_access.hpp"
#include "inspector_clock.hpp"
#include "inspector_exchanges.hpp"
#include "inspector_faults.hpp"
#include "inspector_json.hpp"
#include "inspector_ledger.hpp"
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
      events_(eventStallLimit),
      actions_(journal_, events_),
      waits_(journal_),
      challenges_(state.captchas, events_, state.clock),
      pairings_(state.pairings, events_, actions_, state.clock),
      server_(routes_, state.log, 1) {
  // The server has one I/O thread: every wait runs there, and the journal's listener
  // posts its looks there.
  waits_.runOn(server_.executor());
  journal_.listen(&waits_);
  addExchangeRoutes(api_, journal_, waits_, events_);
  api_.add("GET", "events", apiHandler([this](replyWriter& w, request& r, std::string_view) {
             return events_.serve(w, r, [this] { return greeting(); });
           }));
  challenges_.addRoutes(api_);
  addLedgerRoutes(api_, state_.mu, state_.requests, state_.clock);
  pairings_.addRoutes(api_);
  addFaultRoutes(api_, faults_, events_, actions_);
  addClockRoutes(api_, {state_.clock, state_.captchas, state_.pairings}, events_);
  api_.add("POST", "reset", [this](replyWriter& w, request&, std::string_view) { reset(w); });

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
  const std::size_t pairings = pairings_.expireAll("reset");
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
  challenges_.issued(id, ledgerKey);
}

}  // namespace gateway
