// The request ledger: per ledger key, the config requests of the last 24 hours.
#pragma once

#include "tables.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gateway {

// Requests within the window an installation may make without being over the limit;
// the request being served counts among them.
inline constexpr std::int64_t rateLimitExcessAfter = 0;
inline constexpr std::chrono::hours requestWindow{24};

// Every step expects the caller to hold `mu` (the tableLock argument). Entries are made
// on first use and never removed.
class requestLedger {
 public:
  explicit requestLedger(clockFunction now = readClock) : now_(std::move(now)) {}

  // Appends the current instant to the key's list.
  void record(const tableLock&, std::string_view key);
  // Keeps only the key's instants strictly after now minus 24 hours.
  void pruneRequests(const tableLock&, std::string_view uuid);
  // Prunes the key, then answers whether its list is longer than rateLimitExcessAfter.
  bool overLimit(const tableLock&, std::string_view uuid);
  // Empties the key's list.
  void clear(const tableLock&, std::string_view key);

  // The key's list length, and whether the key has an entry (tests and measurement).
  std::size_t count(const tableLock&, std::string_view key) const;
  bool has(const tableLock&, std::string_view key) const;

 private:
  // The lists run oldest first, and the over-limit answer depends only on whether more
  // than rateLimitExcessAfter instants lie in the window. Keeping the newest
  // rateLimitExcessAfter + 1 instants therefore gives the same answer for every
  // request, while a hammered key costs constant memory and constant pruning time.
  // A negative threshold would leave no room for the instant being recorded, and `size`
  // counts in one byte.
  static_assert(rateLimitExcessAfter >= 0 && rateLimitExcessAfter < 255);
  static constexpr std::size_t kept = static_cast<std::size_t>(rateLimitExcessAfter) + 1;
  struct recent {
    std::array<instant, kept> instants{};  // oldest first
    std::uint8_t size = 0;
  };
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  recent& entry(std::string_view key);

  clockFunction now_;
  std::unordered_map<std::string, recent, hash, std::equal_to<>> lists_;
};

}  // namespace gateway
