// The request journal: the main port's recent exchanges, as the listener shows them,
// kept within a count and a byte budget for their bodies.
#pragma once

#include "inspector_limits.hpp"

#include "http/observer.hpp"
#include "json/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// What the kept bodies of all journal entries may add up to; past it the oldest go.
inline constexpr std::size_t journalBodyBytes = 64u << 20;

using wallClock = std::chrono::system_clock;

// Header fields in their order, held in one block: the end offset of each name and
// each value, then the names and values one after another.
class headerList {
 public:
  headerList() = default;
  explicit headerList(std::span<const httpserver::headerField> fields);
  std::size_t size() const noexcept { return count_; }
  std::string_view name(std::size_t i) const noexcept { return piece(2 * i); }
  std::string_view value(std::size_t i) const noexcept { return piece(2 * i + 1); }

 private:
  std::uint32_t end(std::size_t i) const noexcept;
  std::string_view piece(std::size_t i) const noexcept;

  std::string block_;
  std::size_t count_ = 0;
};

// A body as kept: its first httpserver::observedBodyBytes and its whole length.
struct keptBody {
  std::string bytes;
  std::uint64_t length = 0;
};

// The fault rule applied to an exchange.
struct appliedFault {
  std::uint64_t id = 0;
  httpserver::intervention act;
};

// What the journal holds of one exchange. The parts that never change once filled are
// shared, so a copy for a listing or an event takes a few reference counts and no body.
struct exchangeRecord {
  struct head {
    std::uint64_t connection = 0;
    std::string peer;
    wallClock::time_point received;
    std::string method;
    std::string target;
    std::string path;
    unsigned version = 11;
    headerList headers;
  };
  struct reply {
    int status = 0;
    headerList headers;
    keptBody body;
  };

  std::uint64_t seq = 0;
  std::shared_ptr<const head> request;
  std::shared_ptr<const keptBody> requestBody;  // nullptr while nothing of it was read
  std::shared_ptr<const reply> answer;          // nullptr until a reply went out
  httpserver::exchangeState state = httpserver::exchangeState::waiting;
  std::string reason;
  bool peerConnected = true;
  std::optional<wallClock::time_point> waitingUntil;
  std::chrono::nanoseconds duration{};
  std::optional<appliedFault> fault;
};

// The exchange as the inspector's JSON object.
void writeExchange(json::writer& out, const exchangeRecord& x);
std::string exchangeJSON(const exchangeRecord& x);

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
                     exchangeRecord* copy = nullptr);
  // Brings the exchange up to date; false (and `copy` untouched) when it is no longer
  // kept.
  bool update(std::uint64_t seq, const httpserver::exchangeView& x, exchangeRecord* copy = nullptr);

  // Up to `limit` exchanges with seq above `after`, oldest first.
  std::vector<exchangeRecord> list(std::uint64_t after, std::size_t limit) const;
  // Empties the journal; gives how many it held.
  std::size_t clear();
  // The seq of the newest exchange filed so far (0 before the first).
  std::uint64_t latest() const noexcept { return lastSeq_.load(std::memory_order_acquire); }

  std::size_t size() const;
  std::size_t bodyBytes() const noexcept { return static_cast<std::size_t>(bodyBytes_.load(std::memory_order_relaxed)); }

 private:
  struct slot {
    mutable std::mutex mu;
    exchangeRecord record;  // record.seq 0: empty
  };
  static std::size_t bytesOf(const exchangeRecord& x) noexcept;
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
