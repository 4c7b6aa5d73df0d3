// The request journal: the main port's recent exchanges, as the listener shows them,
// kept within a count and a byte budget for their bodies.
#pragma once

#include "inspector_limits.hpp"
#include "journal_entry.hpp"

#include "http/observer.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace gateway {

// What the kept bodies of all journal entries may add up to; past it the oldest go.
inline constexpr std::size_t journalBodyBytes = 64u << 20;

// Safe to call from many threads at once. The exchange of seq s lives in slot
// s % maxExchanges, each slot with a lock of its own: a connection's calls and a
// reader's copy meet only there, and a new exchange takes the slot of the one
// maxExchanges older, so the count needs no other bookkeeping. The bodies kept are
// counted together; past their budget the oldest exchanges go.
class journal {
 public:
  explicit journal(std::size_t maxExchanges = defaultJournalExchanges, std::size_t maxBodyBytes = journalBodyBytes);
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // Files a new exchange; gives its seq (from 1, never reused). With `copy`, also what
  // was filed.
  std::uint64_t open(const httpserver::exchangeView& x, const std::optional<appliedFault>& fault,
                     journalEntry* copy = nullptr);
  // Brings the exchange up to date; false (and `copy` untouched) when it is no longer
  // kept.
  bool update(std::uint64_t seq, const httpserver::exchangeView& x, journalEntry* copy = nullptr);

  // Up to `limit` exchanges with seq above `after`, oldest first.
  std::vector<journalEntry> list(std::uint64_t after, std::size_t limit) const;
  // Empties the journal; gives how many it held.
  std::size_t clear();
  // The seq of the newest exchange filed so far (0 before the first).
  std::uint64_t latest() const noexcept { return lastSeq_.load(std::memory_order_acquire); }

  std::size_t size() const;
  std::size_t bodyBytes() const noexcept { return static_cast<std::size_t>(bodyBytes_.load(std::memory_order_relaxed)); }

 private:
  struct slot {
    mutable std::mutex mu;
    journalEntry record;  // record.seq 0: empty
  };
  static std::size_t bytesOf(const journalEntry& x) noexcept;
  slot& slotOf(std::uint64_t seq) const noexcept { return slots_[seq % slots_.size()]; }
  // Drops the oldest exchanges until the kept bodies are within their budget; one
  // thread at a time does it, the others go on.
  void keepWithinBudget();

  const std::size_t maxBodyBytes_;
  mutable std::vector<slot> slots_;
  std::atomic<std::uint64_t> lastSeq_{0};
  std::atomic<std::int64_t> bodyBytes_{0};
  std::mutex evicting_;
  std::uint64_t evictFrom_ = 1;  // under evicting_: no seq below it holds bodies still counted
};

}  // namespace gateway
