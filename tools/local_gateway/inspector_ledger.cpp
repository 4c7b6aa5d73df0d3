#include "inspector_ledger.hpp"

#include "inspector_json.hpp"
#include "inspector_query.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gateway {
namespace {

// One key as listed, copied out of the ledger while `mu` is held.
struct shownKey {
  std::string key;  // shown cut
  requestLedger::keyCount count;
};

shownKey copied(const requestLedger::keyCount& k) {
  shownKey s{shownText(k.key), k};
  s.count.key = {};  // the ledger's own bytes, valid only under `mu`
  return s;
}

void writeInstant(json::writer& out, const std::optional<instant>& t, const gatewayClock& gatewayTime) {
  if (t) {
    out.string(rfc3339(gatewayTime.wallTimeOf(*t)));
  } else {
    out.null();
  }
}

void writeKey(json::writer& out, const shownKey& k, const gatewayClock& gatewayTime) {
  out.beginObject();
  out.key("key");
  out.string(k.key);
  out.key("requests");
  out.number(k.count.recorded);
  out.key("last");
  writeInstant(out, k.count.newest, gatewayTime);
  out.key("in_window");
  out.number(k.count.inWindow);
  out.key("leaves");
  writeInstant(out, k.count.leaves, gatewayTime);
  out.endObject();
}

void listLedger(replyWriter& w, std::size_t limit, std::mutex& mu, requestLedger& requests, const gatewayClock& gatewayTime) {
  std::vector<shownKey> entries;
  {
    const tableLock hold(mu);
    const auto keys = requests.recentKeys(hold, limit);
    entries.reserve(keys.size());
    for (const auto& k : keys) entries.push_back(copied(k));
  }
  std::string text;
  json::writer out(text);
  out.beginArray();
  for (const shownKey& e : entries) writeKey(out, e, gatewayTime);
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

// The key's count as it stood, then cleared: one look-up and the clearing under one
// hold of `mu`, so that nothing recorded in between is lost from the reply.
void clearKey(replyWriter& w, std::string_view key, std::mutex& mu, requestLedger& requests, const gatewayClock& gatewayTime) {
  std::optional<shownKey> cleared;
  {
    const tableLock hold(mu);
    if (const auto k = requests.find(hold, key)) {
      cleared = copied(*k);
      requests.clear(hold, key);
    }
  }
  if (!cleared) {
    writeInspectorError(w, 404, "the ledger holds no such key");
    return;
  }
  std::string text;
  json::writer out(text);
  writeKey(out, *cleared, gatewayTime);
  writeInspectorJSON(w, 200, std::move(text));
}

}  // namespace

void addLedgerRoutes(apiRoutes& routes, std::mutex& mu, requestLedger& requests, const gatewayClock& gatewayTime) {
  routes.add("GET", "ledger", [&mu, &requests, &gatewayTime](replyWriter& w, request& r, std::string_view) {
    const auto q = queryParams::read(w, r, {"limit"});
    if (!q) return;
    if (const auto limit = q->count(w, "limit", 1000, 1, 10'000)) listLedger(w, *limit, mu, requests, gatewayTime);
  });
  routes.add("DELETE", "ledger/{}", [&mu, &requests, &gatewayTime](replyWriter& w, request& r, std::string_view key) {
    if (queryParams::read(w, r, {})) clearKey(w, key, mu, requests, gatewayTime);
  });
}

}  // namespace gateway
