// The request journal: the main port's recent exchanges, as the listener shows them, and
// the inspector's own actions among them. Its bound: the newest maxExchanges entries
// (--journal), and within them at most journalBytes (64 MiB) of everything kept, heads
// and bodies, the oldest going first.
#pragma once

#include "inspector_limits.hpp"
#include "journal_entry.hpp"

#include "http/observer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace gateway {

// What all entries of a journal may keep together (keptBytes of each, summed).
inline constexpr std::size_t journalBytes = 64u << 20;

// Told when what readers of a journal may find has changed, so that one waiting for an
// entry can look again without polling. Called on the main port's I/O threads outside
// the journal's locks: quick, never blocking, never calling the journal back.
class journalListener {
 public:
  // The watermark rose to `watermark`. Calls from several threads may come out of
  // order: each means only "look again".
  virtual void filed(std::uint64_t watermark) noexcept = 0;
  // The entry `seq` was brought up to date: its body, its reply or its state.
  virtual void changed(std::uint64_t seq) noexcept = 0;

 protected:
  ~journalListener() = default;
};

// The entries a scan goes through: seq above `after` and below `before`, oldest or
// newest first.
struct journalRange {
  std::uint64_t after = 0;
  std::uint64_t before = std::numeric_limits<std::uint64_t>::max();
  bool newestFirst = false;
};

// Chooses the entries of a scan. Called under the entry's lock: quick, and never
// calling the journal.
using journalFilter = std::function<bool(const journalEntry&)>;

// Safe to call from many threads at once. The entry of seq s lives in slot
// s % maxExchanges, each slot with a lock of its own: a connection's calls and a
// reader's copy meet only there, and a new exchange takes the slot of the one
// maxExchanges older, so the count needs no other bookkeeping.
//
// Readers see no further than the watermark: the highest seq up to which every
// exchange numbered is filed (or was left out, being older than the window by then).
// Many threads file at once and each in its own time, so a cursor that moved past a
// seq still being filed would skip it for good; below the watermark nothing more
// comes, and a reader that pages on with after=<the newest it saw> misses nothing.
class journal {
 public:
  // An exchange's place in the journal's order, taken before it is filed. Readers wait
  // at it until it is filed or let go; a ticket destroyed unfiled gives its place up.
  class ticket {
   public:
    ticket() = default;
    ticket(ticket&& other) noexcept;
    ticket& operator=(ticket&& other) noexcept;
    ~ticket();
    std::uint64_t seq() const noexcept { return seq_; }

   private:
    friend class journal;
    ticket(journal* owner, std::uint64_t seq) noexcept : owner_(owner), seq_(seq) {}
    journal* owner_ = nullptr;
    std::uint64_t seq_ = 0;
  };

  explicit journal(std::size_t maxExchanges = defaultJournalExchanges, std::size_t maxBytes = journalBytes);
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // Files a new exchange. Gives its seq (from 1, never reused) and, with `copy`, what
  // was filed; or 0, `copy` untouched, when it was not filed: exchanges numbered after
  // it filled the window first.
  std::uint64_t open(const httpserver::exchangeView& x, const std::optional<appliedFault>& fault,
                     journalEntry* copy = nullptr, const appliedNetwork& network = {});
  // open() in its two steps, for a caller that takes the exchange's place in the order
  // before it is filed.
  ticket number() noexcept;
  std::uint64_t file(ticket t, const httpserver::exchangeView& x, const std::optional<appliedFault>& fault,
                     journalEntry* copy = nullptr, const appliedNetwork& network = {});

  // Files an action of the inspector's in the same order as the exchanges; its seq, or
  // 0 when it was not filed (see open()).
  std::uint64_t record(std::shared_ptr<const inspectorAction> action, journalEntry* copy = nullptr) noexcept;

  // What was made of an exchange once its body was read: the body as kept (made once,
  // for whoever decided and the journal alike) and the fault rule applied to it.
  struct bodyDecision {
    std::shared_ptr<const keptRequestBody> body;
    std::optional<appliedFault> fault;
    std::optional<appliedNetwork> network;  // the head's draw, composed again
  };
  // The network condition's draw kept for the exchange; nullopt when none was in force
  // or it is no longer kept.
  std::optional<appliedNetwork> networkOf(std::uint64_t seq) const;
  // Brings the exchange up to date, with `decided` when it was decided on its body;
  // false (and `copy` untouched) when it is no longer kept. Running out of memory leaves
  // it as it was (and throws).
  bool update(std::uint64_t seq, const httpserver::exchangeView& x, journalEntry* copy = nullptr,
              const bodyDecision* decided = nullptr);

  // Up to `limit` of the entries in `range` that `match` takes (all when it is empty),
  // in the range's order, copied one at a time; narrows `range` to what lies past the
  // last entry looked at, so that the next call goes on from there. A batch shorter
  // than `limit` went up to the watermark (or down to the oldest kept).
  std::vector<journalEntry> scan(journalRange& range, std::size_t limit, const journalFilter& match = {}) const;
  // How many entries in `range` `match` takes, none copied.
  std::size_t count(const journalRange& range, const journalFilter& match = {}) const;
  // Up to `limit` entries with seq above `after`, oldest first.
  std::vector<journalEntry> list(std::uint64_t after, std::size_t limit) const;

  // Empties the journal; gives how many exchanges it held (its actions go uncounted).
  std::size_t clear();
  // Removes the exchanges (not the actions) that `match` chooses; gives how many.
  std::size_t removeIf(const journalFilter& match);
  // The watermark (0 before the first exchange).
  std::uint64_t latest() const noexcept { return watermark_.load(); }

  // Tells `l` from now on (nullptr: nobody). With nobody told, filing pays one atomic
  // load for it; `l` must stay alive while exchanges may still be filed.
  void listen(journalListener* l) noexcept { listener_.store(l); }

  std::size_t size() const;
  // What the entries keep, as counted against the bound.
  std::size_t keptBytes() const noexcept { return static_cast<std::size_t>(keptBytes_.load(std::memory_order_relaxed)); }

 private:
  struct slot {
    mutable std::mutex mu;
    journalEntry entry;  // entry.seq 0: empty
    std::size_t bytes = 0;  // keptBytes(entry)
    // The newest seq that took this slot or gave it up; it never goes down, so an older
    // exchange that comes late finds it and is not filed.
    std::atomic<std::uint64_t> done{0};
  };

  slot& slotOf(std::uint64_t seq) const noexcept { return slots_[seq % slots_.size()]; }
  std::uint64_t oldestKept(std::uint64_t watermark) const noexcept;
  // Files `e` in the ticket's place; 0 when it was not filed.
  std::uint64_t fileAt(ticket t, journalEntry&& e, journalEntry* copy) noexcept;
  // Puts `e` in its slot unless a newer exchange took it; an empty `e` only gives the
  // place up. Then moves the watermark and keeps the bound.
  bool place(journalEntry&& e, journalEntry* copy) noexcept;
  // Raises the watermark over every seq that is done.
  void advance() noexcept;
  // Drops the oldest entries up to the watermark while the kept bytes are over the
  // bound; the threads over it at once each drop one at a time, none waits.
  void keepWithinBound() noexcept;
  template <class Visit>
  void visit(journalRange& range, std::size_t limit, const journalFilter& match, Visit&& take) const;

  const std::size_t maxBytes_;
  mutable std::vector<slot> slots_;
  std::atomic<std::uint64_t> lastSeq_{0};
  std::atomic<std::uint64_t> watermark_{0};
  std::atomic<std::int64_t> keptBytes_{0};
  std::atomic<std::uint64_t> evictFrom_{1};  // no seq below it is kept for the byte bound
  std::atomic<journalListener*> listener_{nullptr};
};

}  // namespace gateway
