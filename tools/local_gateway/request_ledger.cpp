#include "request_ledger.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace gateway {

std::size_t requestLedger::entryBytes(std::size_t keyLength) noexcept {
  // A table node (its link, the key's string, the instants and the order's links) with
  // malloc's rounding and bookkeeping, and the table's buckets, of which there are up
  // to about twice as many as entries.
  constexpr std::size_t node = (sizeof(void*) + sizeof(slot) + 8 + 15) / 16 * 16;
  constexpr std::size_t entry = node + 2 * sizeof(void*);
  const std::size_t keyBlock = keyLength > std::string().capacity() ? (keyLength + 1 + 8 + 15) / 16 * 16 : 0;
  return entry + keyBlock;
}

void requestLedger::unlink(slot& s) noexcept {
  recent& r = s.second;
  (r.older != nullptr ? r.older->second.newer : oldest_) = r.newer;
  (r.newer != nullptr ? r.newer->second.older : newest_) = r.older;
  r.older = r.newer = nullptr;
}

void requestLedger::linkNewest(slot& s) noexcept {
  s.second.older = newest_;
  (newest_ != nullptr ? newest_->second.newer : oldest_) = &s;
  newest_ = &s;
}

void requestLedger::evictOldest() {
  slot& s = *oldest_;
  unlink(s);
  bytes_ -= entryBytes(s.first.size());
  ++evicted_;
  // By position, not by s.first: a key that refers into the node being erased.
  lists_.erase(lists_.find(s.first));
}

requestLedger::recent& requestLedger::use(std::string_view key) {
  if (auto it = lists_.find(key); it != lists_.end()) {
    if (newest_ != &*it) {
      unlink(*it);
      linkNewest(*it);
    }
    return it->second;
  }
  // The key being served always gets its entry, even one larger than the whole budget.
  const std::size_t cost = entryBytes(key.size());
  while (oldest_ != nullptr && (lists_.size() >= budget_.keys || bytes_ + cost > budget_.bytes)) evictOldest();
  slot& s = *lists_.emplace(std::string(key), recent{}).first;
  bytes_ += cost;
  linkNewest(s);
  return s.second;
}

void requestLedger::record(const tableLock&, std::string_view key) {
  const instant now = now_();
  recent& r = use(key);
  if (r.size == kept) {
    std::shift_left(r.instants.begin(), r.instants.end(), 1);
    --r.size;
  }
  r.instants[r.size++] = now;
  if (r.recorded != std::numeric_limits<std::uint32_t>::max()) ++r.recorded;
}

requestLedger::recent& requestLedger::pruned(std::string_view key) {
  const instant cutoff = now_() - requestWindow;
  recent& r = use(key);
  std::uint8_t keptCount = 0;
  for (std::uint8_t i = 0; i < r.size; ++i) {
    if (r.instants[i] > cutoff) r.instants[keptCount++] = r.instants[i];
  }
  r.size = keptCount;
  if (keptCount == 0) r.recorded = 0;
  return r;
}

void requestLedger::pruneRequests(const tableLock&, std::string_view uuid) { pruned(uuid); }

bool requestLedger::overLimit(const tableLock&, std::string_view uuid) {
  return static_cast<std::int64_t>(pruned(uuid).size) > rateLimitExcessAfter;
}

void requestLedger::clear(const tableLock&, std::string_view key) {
  recent& r = use(key);
  r.size = 0;
  r.recorded = 0;
}

std::vector<requestLedger::keyCount> requestLedger::recentKeys(const tableLock&, std::size_t limit) const {
  std::vector<keyCount> out;
  const instant cutoff = now_() - requestWindow;
  for (const slot* s = newest_; s != nullptr && out.size() < limit; s = s->second.older) {
    const recent& r = s->second;
    keyCount k;
    k.key = s->first;
    // Read without pruning: a key whose instants have all left the window counts none.
    if (r.size > 0 && r.instants[r.size - 1] > cutoff) {
      k.recorded = r.recorded;
      k.newest = r.instants[r.size - 1];
    }
    out.push_back(k);
  }
  return out;
}

std::size_t requestLedger::clearAll(const tableLock&) {
  const std::size_t n = lists_.size();
  lists_.clear();
  oldest_ = newest_ = nullptr;
  bytes_ = 0;
  return n;
}

std::size_t requestLedger::count(const tableLock&, std::string_view key) const {
  auto it = lists_.find(key);
  return it == lists_.end() ? 0 : it->second.size;
}

bool requestLedger::has(const tableLock&, std::string_view key) const { return lists_.find(key) != lists_.end(); }

}  // namespace gateway
