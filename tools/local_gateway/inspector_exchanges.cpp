#include "inspector_exchanges.hpp"

#include "inspector_json.hpp"
#include "inspector_query.hpp"

#include <limits>

namespace gateway {
namespace {

void listExchanges(replyWriter& w, const request& r, const journal& exchanges) {
  const auto q = queryParams::read(w, r, {"after", "limit"});
  if (!q) return;
  const auto after = q->count(w, "after", 0, 0, std::numeric_limits<std::int64_t>::max());
  if (!after) return;
  const auto limit = q->count(w, "limit", 100, 1, maxListed);
  if (!limit) return;
  const std::vector<journalEntry> records = exchanges.list(*after, *limit);
  std::string text;
  json::writer out(text);
  out.beginArray();
  for (const journalEntry& x : records) writeExchange(out, x);
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

}  // namespace

void addExchangeRoutes(apiRoutes& routes, journal& exchanges, eventHub& events) {
  routes.add("GET", "exchanges",
             [&exchanges](replyWriter& w, request& r, std::string_view) { listExchanges(w, r, exchanges); });
  routes.add("DELETE", "exchanges", [&exchanges, &events](replyWriter& w, request&, std::string_view) {
    const std::size_t n = exchanges.clear();
    events.publish("journal", R"({"event":"cleared"})");
    writeInspectorJSON(w, 200, "{\"removed\":" + std::to_string(n) + "}");
  });
}

}  // namespace gateway
