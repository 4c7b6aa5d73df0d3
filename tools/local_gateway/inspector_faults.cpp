#include "inspector_faults.hpp"

#include "inspector_json.hpp"
#include "inspector_query.hpp"

#include "text/whole_number.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <limits>
#include <memory>

namespace gateway {
namespace {

std::string removedReply(std::size_t n) { return "{\"removed\":" + std::to_string(n) + "}"; }

void changed(eventHub& events) { events.publish("faults", R"({"event":"changed"})"); }

void listFaults(replyWriter& w, const faultRules& faults) {
  std::string text;
  json::writer out(text);
  out.beginArray();
  for (const faultRule& f : faults.list()) writeFaultRule(out, f);
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

boost::asio::awaitable<void> addFault(replyWriter& w, request& r, faultRules& faults, eventHub& events,
                                      inspectorActions& actions) {
  const std::optional<std::string> body = co_await r.readBody();
  std::string why = "the body could not be read";
  std::optional<faultRule> rule = body ? readFaultRule(*body, why) : std::nullopt;
  if (!rule) {
    writeInspectorError(w, 400, why);
    co_return;
  }
  rule = faults.add(std::move(*rule), why);
  if (!rule) {
    writeInspectorError(w, 400, why);
    co_return;
  }
  changed(events);
  std::string text;
  json::writer out(text);
  writeFaultRule(out, *rule);
  actions.record("fault_add", text);
  writeInspectorJSON(w, 201, std::move(text));
}

std::string hitEvent(std::uint64_t id, std::uint64_t hits, std::optional<std::uint64_t> timesLeft) {
  std::string text = R"({"event":"hit","id":)" + std::to_string(id) + ",\"hits\":" + std::to_string(hits) +
                     ",\"times\":";
  text += timesLeft ? std::to_string(*timesLeft) : std::string("null");
  text += '}';
  return text;
}

}  // namespace

void faultHits::hit(const faultRules::choice& c) noexcept {
  if (!c.fault || !events_.active()) return;
  try {
    if (c.timesLeft == 0u) {
      events_.publish("faults", hitEvent(c.fault->id, c.hits, c.timesLeft));
      return;
    }
    if (due_.exchange(true)) return;
    boost::asio::post(executor_, [this] {
      auto timer = std::make_shared<boost::asio::steady_timer>(executor_, interval);
      timer->async_wait([this, timer](const boost::system::error_code& ec) {
        if (!ec) tell();
      });
    });
  } catch (...) {
    due_.store(false);  // told with the next hit
  }
}

void faultHits::tell() {
  // Cleared first: a hit from now on is told by the next telling.
  due_.store(false);
  for (const faultRules::hitCount& h : rules_.untold()) events_.publish("faults", hitEvent(h.id, h.hits, h.timesLeft));
}

void addFaultRoutes(apiRoutes& routes, faultRules& faults, eventHub& events, inspectorActions& actions) {
  routes.add("GET", "faults", [&faults](replyWriter& w, request& r, std::string_view) {
    if (queryParams::read(w, r, {})) listFaults(w, faults);
  });
  routes.add("POST", "faults", apiHandler([&faults, &events, &actions](replyWriter& w, request& r, std::string_view) {
               return addFault(w, r, faults, events, actions);
             }));
  routes.add("DELETE", "faults", [&faults, &events, &actions](replyWriter& w, request&, std::string_view) {
    const std::size_t n = faults.clear();
    changed(events);
    actions.record("fault_clear", removedReply(n));
    writeInspectorJSON(w, 200, removedReply(n));
  });
  routes.add("DELETE", "faults/{}", [&faults, &events, &actions](replyWriter& w, request&, std::string_view id) {
    const auto n = text::wholeNumber(id, 1, std::numeric_limits<std::int64_t>::max());
    if (!n || !faults.remove(*n)) {
      writeInspectorError(w, 404, "no fault rule with this id");
      return;
    }
    changed(events);
    actions.record("fault_remove", "{\"id\":" + std::to_string(*n) + "}");
    writeInspectorJSON(w, 200, removedReply(1));
  });
}

}  // namespace gateway
