#include "inspector_ledger.hpp"

#include "inspector_json.hpp"
#include "inspector_query.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gateway {
namespace {

void listLedger(replyWriter& w, std::size_t limit, std::mutex& mu, requestLedger& requests) {
  struct entry {
    std::string key;
    std::uint32_t recorded;
    std::optional<instant> newest;
  };
  std::vector<entry> entries;
  {
    const tableLock hold(mu);
    const auto keys = requests.recentKeys(hold, limit);
    entries.reserve(keys.size());
    for (const auto& k : keys) entries.push_back({shownText(k.key), k.recorded, k.newest});
  }
  std::string text;
  json::writer out(text);
  out.beginArray();
  for (const entry& e : entries) {
    out.beginObject();
    out.key("key");
    out.string(e.key);  // shown cut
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

}  // namespace

void addLedgerRoutes(apiRoutes& routes, std::mutex& mu, requestLedger& requests) {
  routes.add("GET", "ledger", [&mu, &requests](replyWriter& w, request& r, std::string_view) {
    const auto q = queryParams::read(w, r, {"limit"});
    if (!q) return;
    if (const auto limit = q->count(w, "limit", 1000, 1, 10'000)) listLedger(w, *limit, mu, requests);
  });
}

}  // namespace gateway
