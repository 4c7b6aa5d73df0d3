#include "inspector_network.hpp"

#include "inspector_json.hpp"
#include "inspector_query.hpp"

namespace gateway {
namespace {

void writeCondition(json::writer& out, const std::shared_ptr<const networkCondition>& c) {
  if (c) {
    writeNetworkCondition(out, *c);
  } else {
    out.null();
  }
}

// {"condition": …}: the event's data, and what an action records.
std::string conditionMember(const std::shared_ptr<const networkCondition>& c, std::string_view event = {}) {
  std::string text;
  json::writer out(text);
  out.beginObject();
  if (!event.empty()) {
    out.key("event");
    out.string(event);
  }
  out.key("condition");
  writeCondition(out, c);
  out.endObject();
  return text;
}

void getNetwork(replyWriter& w, const networkPort& port) {
  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("condition");
  writeCondition(out, port.current());
  out.key("presets");
  writeNetworkPresets(out);
  out.endObject();
  writeInspectorJSON(w, 200, std::move(text));
}

boost::asio::awaitable<void> putNetwork(replyWriter& w, request& r, networkPort& port, eventHub& events,
                                        inspectorActions& actions) {
  const std::optional<std::string> body = co_await r.readBody();
  std::string why = "the body could not be read";
  std::optional<networkCondition> read = body ? readNetworkCondition(*body, why) : std::nullopt;
  if (!read) {
    writeInspectorError(w, 400, why);
    co_return;
  }
  auto c = std::make_shared<const networkCondition>(*read);
  changeNetwork(port, events, c);
  actions.record("network_set", conditionMember(c));
  std::string text;
  json::writer out(text);
  writeNetworkCondition(out, *c);
  writeInspectorJSON(w, 200, std::move(text));
}

}  // namespace

std::shared_ptr<const networkCondition> changeNetwork(networkPort& port, eventHub& events,
                                                      std::shared_ptr<const networkCondition> c) {
  const std::shared_ptr<const networkCondition> told = c;
  std::shared_ptr<const networkCondition> old = port.set(std::move(c));
  if (old != told && events.active()) events.publish("network", conditionMember(told, "changed"));
  return old;
}

void addNetworkRoutes(apiRoutes& routes, networkPort& port, eventHub& events, inspectorActions& actions) {
  routes.add("GET", "network", [&port](replyWriter& w, request& r, std::string_view) {
    if (queryParams::read(w, r, {})) getNetwork(w, port);
  });
  routes.add("PUT", "network", apiHandler([&port, &events, &actions](replyWriter& w, request& r, std::string_view) {
               return putNetwork(w, r, port, events, actions);
             }));
  routes.add("DELETE", "network", [&port, &events, &actions](replyWriter& w, request&, std::string_view) {
    const std::shared_ptr<const networkCondition> old = changeNetwork(port, events, nullptr);
    actions.record("network_clear", conditionMember(old));
    writeInspectorJSON(w, 200, old ? R"({"removed":1})" : R"({"removed":0})");
  });
}

}  // namespace gateway
