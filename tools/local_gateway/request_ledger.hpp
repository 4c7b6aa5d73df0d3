// The request ledger: per ledger key, the config requests of the last 24 hours.
#pragma once

#include "tables.hpp"

#include "text/string_hash.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gateway {

// Requests within the window an installation may make without being over the limit;
// the request being served counts among them.
inline constexpr std::int64_t rateLimitExcessAfter = 0;
inline constexpr std::chrono::hours requestWindow{24};

// How much the ledger may hold: far above any real use, so that only a flood of
// distinct (or long) installation ids ever reaches it. Past it the least recently used
// key goes first. With rateLimitExcessAfter at 0 a key that comes back after it went
// answers as it would have had it stayed: its next request is over the limit either way.
struct ledgerBudget {
  std::size_t keys = 1'000'000;
  std::size_t bytes = 256u << 20;  // entryBytes of every key held
};

// Every step expects the caller to hold `mu` (the tableLock argument). An entry is made
// on first use, and stays until the budget needs its room.
class requestLedger {
 public:
  explicit requestLedger(clockFunction now = readClock, ledgerBudget budget = {})
      : now_(std::move(now)), budget_(budget) {}
  requestLedger(const requestLedger&) = delete;
  requestLedger& operator=(const requestLedger&) = delete;

  // Appends the current instant to the key's list.
  void record(const tableLock&, std::string_view key);
  // Keeps only the key's instants strictly after now minus 24 hours.
  void pruneRequests(const tableLock&, std::string_view uuid);
  // Prunes the key, then answers whether its list is longer than rateLimitExcessAfter.
  bool overLimit(const tableLock&, std::string_view uuid);
  // Empties the key's list.
  void clear(const tableLock&, std::string_view key);

  // The keys evicted since the last call, for the caller to tell of once `mu` is
  // released.
  std::size_t takeEvictions(const tableLock&) noexcept { return std::exchange(evicted_, 0); }
  // Set at construction; read without `mu`.
  const ledgerBudget& budget() const noexcept { return budget_; }

  // What one key is counted as against budget.bytes: its table entry and, for a key too
  // long for the string's own buffer, its bytes (about 100 bytes in all for a UUID).
  static std::size_t entryBytes(std::size_t keyLength) noexcept;

  // One key as the inspector lists it: the requests recorded since the key was last
  // cleared or its window last emptied, and the newest of them still held.
  struct keyCount {
    std::string_view key;  // valid while `mu` stays held
    std::uint32_t recorded = 0;
    std::optional<instant> newest;
  };
  // Up to `limit` keys, most recently used first.
  std::vector<keyCount> recentKeys(const tableLock&, std::size_t limit) const;
  // Removes every key; gives how many there were.
  std::size_t clearAll(const tableLock&);

  // The key's list length, and whether the key has an entry (tests and measurement).
  std::size_t count(const tableLock&, std::string_view key) const;
  bool has(const tableLock&, std::string_view key) const;
  std::size_t size(const tableLock&) const { return lists_.size(); }

 private:
  // The lists run oldest first, and the over-limit answer depends only on whether more
  // than rateLimitExcessAfter instants lie in the window. Keeping the newest
  // rateLimitExcessAfter + 1 instants therefore gives the same answer for every
  // request, while a hammered key costs constant memory and constant pruning time.
  // A negative threshold would leave no room for the instant being recorded, and `size`
  // counts in one byte.
  static_assert(rateLimitExcessAfter >= 0 && rateLimitExcessAfter < 255);
  static constexpr std::size_t kept = static_cast<std::size_t>(rateLimitExcessAfter) + 1;
  struct recent;
  using slot = std::pair<const std::string, recent>;
  // One key's instants, and its place in the order of use: the entries form a doubly
  // linked list through the table's nodes (which never move), least recently used
  // first, so that a use moves its key to the end and an eviction takes the front, in
  // constant time.
  struct recent {
    std::array<instant, kept> instants{};  // oldest first
    std::uint8_t size = 0;
    std::uint32_t recorded = 0;  // saturates; only the inspector reads it
    slot* older = nullptr;
    slot* newer = nullptr;
  };
  // The key's entry, made when absent, now the most recently used.
  recent& use(std::string_view key);
  // The key's entry (as use() gives it) with the instants outside the window dropped.
  recent& pruned(std::string_view key);
  void unlink(slot& s) noexcept;
  void linkNewest(slot& s) noexcept;
  void evictOldest();

  clockFunction now_;
  const ledgerBudget budget_;
  std::unordered_map<std::string, recent, text::stringHash, std::equal_to<>> lists_;
  slot* oldest_ = nullptr;
  slot* newest_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t evicted_ = 0;
};

}  // namespace gateway
