#include "request_ledger.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace gateway {

requestLedger::requestLedger(clockFunction now, ledgerBudget budget, std::uint32_t freeRequests)
    : now_(std::move(now)), budget_(budget), kept_(std::size_t{std::min(freeRequests, maxFreeRequests)} + 1) {}

requestLedger::~requestLedger() {
  for (auto& [key, r] : lists_) release(r);
}

std::size_t requestLedger::entryBytes(std::size_t keyLength, std::size_t kept) noexcept {
  // A table node (its link, the key's string, the first instant and the order's links)
  // with malloc's rounding and bookkeeping, and the table's buckets, of which there are
  // up to about twice as many as entries.
  constexpr std::size_t node = (sizeof(void*) + sizeof(slot) + 8 + 15) / 16 * 16;
  constexpr std::size_t entry = node + 2 * sizeof(void*);
  const std::size_t ring = kept > 1 ? (kept * sizeof(instant) + 8 + 15) / 16 * 16 : 0;
  const std::size_t keyBlock = keyLength > std::string().capacity() ? (keyLength + 1 + 8 + 15) / 16 * 16 : 0;
  return entry + ring + keyBlock;
}

void requestLedger::release(recent& r) noexcept {
  if (kept_ > 1) delete[] r.held.ring;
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
  bytes_ -= entryBytes(s.first.size(), kept_);
  ++evicted_;
  release(s.second);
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
  const std::size_t cost = entryBytes(key.size(), kept_);
  while (oldest_ != nullptr && (lists_.size() >= budget_.keys || bytes_ + cost > budget_.bytes)) evictOldest();
  // Made first, so that running out of memory leaves the table as it was.
  std::unique_ptr<instant[]> ring;
  if (kept_ > 1) ring = std::make_unique_for_overwrite<instant[]>(kept_);
  recent fresh;
  if (ring) fresh.held.ring = ring.get();
  slot& s = *lists_.emplace(std::string(key), fresh).first;
  ring.release();
  bytes_ += cost;
  linkNewest(s);
  return s.second;
}

void requestLedger::record(const tableLock&, std::string_view key) {
  const instant now = now_();
  recent& r = use(key);
  if (r.size == kept_) {
    r.first = static_cast<std::uint16_t>(placeOf(r, 1));
    --r.size;
  }
  places(r)[placeOf(r, r.size)] = now;
  ++r.size;
  if (r.recorded != std::numeric_limits<std::uint32_t>::max()) ++r.recorded;
}

requestLedger::recent& requestLedger::pruned(std::string_view key) {
  const instant cutoff = now_() - requestWindow;
  recent& r = use(key);
  // Oldest first (each instant was read under `mu`, from a clock that never runs
  // backwards), so the walk ends at the first one that stays.
  while (r.size > 0 && instantAt(r, 0) <= cutoff) {
    r.first = static_cast<std::uint16_t>(placeOf(r, 1));
    --r.size;
  }
  if (r.size == 0) r.recorded = 0;
  return r;
}

void requestLedger::pruneRequests(const tableLock&, std::string_view uuid) { pruned(uuid); }

bool requestLedger::overLimit(const tableLock&, std::string_view uuid) { return pruned(uuid).size > kept_ - 1; }

void requestLedger::clear(const tableLock&, std::string_view key) {
  recent& r = use(key);
  r.size = 0;
  r.recorded = 0;
}

bool requestLedger::clearIfHeld(const tableLock& hold, std::string_view key) {
  if (!has(hold, key)) return false;
  clear(hold, key);
  return true;
}

// Read without pruning: instants that have left the window count for nothing.
requestLedger::keyCount requestLedger::countOf(const slot& s, instant cutoff) const {
  const recent& r = s.second;
  keyCount k;
  k.key = s.first;
  // The first instant still in the window, by bisection of the oldest-first ring.
  std::size_t low = 0, high = r.size;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (instantAt(r, mid) <= cutoff) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  k.inWindow = static_cast<std::uint32_t>(r.size - low);
  if (k.inWindow > 0) {
    k.recorded = r.recorded;
    k.newest = instantAt(r, r.size - 1);
    k.leaves = instantAt(r, low) + requestWindow;
  }
  return k;
}

std::vector<requestLedger::keyCount> requestLedger::recentKeys(const tableLock&, std::size_t limit) const {
  std::vector<keyCount> out;
  const instant cutoff = now_() - requestWindow;
  for (const slot* s = newest_; s != nullptr && out.size() < limit; s = s->second.older) {
    out.push_back(countOf(*s, cutoff));
  }
  return out;
}

std::optional<requestLedger::keyCount> requestLedger::find(const tableLock&, std::string_view key) const {
  const auto it = lists_.find(key);
  if (it == lists_.end()) return std::nullopt;
  return countOf(*it, now_() - requestWindow);
}

std::size_t requestLedger::clearAll(const tableLock&) {
  const std::size_t n = lists_.size();
  for (auto& [key, r] : lists_) release(r);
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
