// The request ledger: per ledger key, the config requests of the last 24 hours.
#pragma once

#include "tables.hpp"

#include "text/string_hash.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gateway {

// Requests within the window an installation may make without being over the limit,
// unless the command line gives another number, at most maxFreeRequests; the request
// being served counts among them.
inline constexpr std::int64_t rateLimitExcessAfter = 0;
inline constexpr std::uint32_t maxFreeRequests = 1000;
inline constexpr std::chrono::hours requestWindow{24};

// How much the ledger may hold: far above any real use, so that only a flood of
// distinct (or long) installation ids ever reaches it. Past it the least recently used
// key goes first. A key that comes back after it went starts with no requests: with
// the threshold at 0 that answers as it would have had it stayed (its next request is
// over the limit either way); with a greater one it has its free requests again.
struct ledgerBudget {
  std::size_t keys = 1'000'000;
  std::size_t bytes = 256u << 20;  // entryBytes of every key held
};

// Every step expects the caller to hold `mu` (the tableLock argument). An entry is made
// on first use, and stays until the budget needs its room.
class requestLedger {
 public:
  // A threshold above maxFreeRequests counts as maxFreeRequests.
  explicit requestLedger(clockFunction now = readClock, ledgerBudget budget = {},
                         std::uint32_t freeRequests = rateLimitExcessAfter);
  ~requestLedger();
  requestLedger(const requestLedger&) = delete;
  requestLedger& operator=(const requestLedger&) = delete;

  // Appends the current instant to the key's list.
  void record(const tableLock&, std::string_view key);
  // Keeps only the key's instants strictly after now minus 24 hours.
  void pruneRequests(const tableLock&, std::string_view uuid);
  // Prunes the key, then answers whether its list is longer than the threshold.
  bool overLimit(const tableLock&, std::string_view uuid);
  // Empties the key's list.
  void clear(const tableLock&, std::string_view key);
  // The same for a key that has an entry; false, making none, for one that has not.
  bool clearIfHeld(const tableLock&, std::string_view key);

  // The keys evicted since the last call, for the caller to tell of once `mu` is
  // released.
  std::size_t takeEvictions(const tableLock&) noexcept { return std::exchange(evicted_, 0); }
  // Set at construction; read without `mu`.
  const ledgerBudget& budget() const noexcept { return budget_; }
  std::uint32_t freeRequests() const noexcept { return static_cast<std::uint32_t>(kept_ - 1); }

  // What one key is counted as against budget.bytes when the ledger keeps `kept`
  // instants per key: its table entry, the instants beyond the one the entry holds
  // itself, and, for a key too long for the string's own buffer, its bytes (about 100
  // bytes in all for a UUID and one instant).
  static std::size_t entryBytes(std::size_t keyLength, std::size_t kept = 1) noexcept;

  // One key as the inspector lists it. `recorded` and `newest`: the requests recorded
  // since the key was last cleared or its window last emptied, and the newest of them
  // still held. `inWindow`: its requests in the window (challenged ones count too),
  // counted up to the threshold + 1, which is what the ledger holds; `leaves`: when the
  // oldest of them leaves the window. A key none of whose requests is in the window has
  // none of these.
  struct keyCount {
    std::string_view key;  // valid while `mu` stays held
    std::uint32_t recorded = 0;
    std::optional<instant> newest;
    std::uint32_t inWindow = 0;
    std::optional<instant> leaves;
  };
  // Up to `limit` keys, most recently used first.
  std::vector<keyCount> recentKeys(const tableLock&, std::size_t limit) const;
  // One key, without counting as a use of it; nullopt when it has no entry.
  std::optional<keyCount> find(const tableLock&, std::string_view key) const;
  // Removes every key; gives how many there were.
  std::size_t clearAll(const tableLock&);

  // The key's list length, and whether the key has an entry (tests and measurement).
  std::size_t count(const tableLock&, std::string_view key) const;
  bool has(const tableLock&, std::string_view key) const;
  std::size_t size(const tableLock&) const { return lists_.size(); }

 private:
  // The over-limit answer depends only on whether more than the threshold of a key's
  // instants lie in the window. Keeping the newest threshold + 1 instants therefore
  // gives the same answer for every request, while a hammered key costs constant
  // memory and constant time. They form a ring, oldest first, of kept_ places: in the
  // entry itself when that is one place (the threshold of 0), else on the heap, made
  // with the entry and freed with it.
  static_assert(maxFreeRequests < 0xffff, "a ring's places count in 16 bits");
  union heldInstants {
    instant one{};
    instant* ring;
  };
  struct recent;
  using slot = std::pair<const std::string, recent>;
  // One key's instants, and its place in the order of use: the entries form a doubly
  // linked list through the table's nodes (which never move), least recently used
  // first, so that a use moves its key to the end and an eviction takes the front, in
  // constant time.
  struct recent {
    heldInstants held;
    std::uint32_t recorded = 0;  // saturates; only the inspector reads it
    std::uint16_t first = 0;     // the ring's place of the oldest instant
    std::uint16_t size = 0;
    slot* older = nullptr;
    slot* newer = nullptr;
  };

  instant* places(recent& r) const noexcept { return kept_ == 1 ? &r.held.one : r.held.ring; }
  const instant* places(const recent& r) const noexcept { return kept_ == 1 ? &r.held.one : r.held.ring; }
  // The ring's place of the key's i-th oldest instant.
  std::size_t placeOf(const recent& r, std::size_t i) const noexcept {
    const std::size_t at = r.first + i;
    return at >= kept_ ? at - kept_ : at;
  }
  instant instantAt(const recent& r, std::size_t i) const noexcept { return places(r)[placeOf(r, i)]; }

  // The key's entry, made when absent, now the most recently used.
  recent& use(std::string_view key);
  // The key's entry (as use() gives it) with the instants outside the window dropped.
  recent& pruned(std::string_view key);
  keyCount countOf(const slot& s, instant cutoff) const;
  void release(recent& r) noexcept;
  void unlink(slot& s) noexcept;
  void linkNewest(slot& s) noexcept;
  void evictOldest();

  clockFunction now_;
  const ledgerBudget budget_;
  const std::size_t kept_;  // instants held per key: the threshold + 1
  std::unordered_map<std::string, recent, text::stringHash, std::equal_to<>> lists_;
  slot* oldest_ = nullptr;
  slot* newest_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t evicted_ = 0;
};

}  // namespace gateway
