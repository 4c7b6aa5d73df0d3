#include "request_ledger.hpp"

#include <algorithm>

namespace gateway {

requestLedger::recent& requestLedger::entry(std::string_view key) {
  if (auto it = lists_.find(key); it != lists_.end()) return it->second;
  return lists_.emplace(std::string(key), recent{}).first->second;
}

void requestLedger::record(const tableLock&, std::string_view key) {
  const instant now = now_();
  recent& r = entry(key);
  if (r.size == kept) {
    std::shift_left(r.instants.begin(), r.instants.end(), 1);
    --r.size;
  }
  r.instants[r.size++] = now;
}

void requestLedger::pruneRequests(const tableLock&, std::string_view uuid) {
  const instant cutoff = now_() - requestWindow;
  recent& r = entry(uuid);
  std::uint8_t keptCount = 0;
  for (std::uint8_t i = 0; i < r.size; ++i) {
    if (r.instants[i] > cutoff) r.instants[keptCount++] = r.instants[i];
  }
  r.size = keptCount;
}

bool requestLedger::overLimit(const tableLock& hold, std::string_view uuid) {
  pruneRequests(hold, uuid);
  return static_cast<std::int64_t>(entry(uuid).size) > rateLimitExcessAfter;
}

void requestLedger::clear(const tableLock&, std::string_view key) { entry(key).size = 0; }

std::size_t requestLedger::count(const tableLock&, std::string_view key) const {
  auto it = lists_.find(key);
  return it == lists_.end() ? 0 : it->second.size;
}

bool requestLedger::has(const tableLock&, std::string_view key) const { return lists_.find(key) != lists_.end(); }

}  // namespace gateway
