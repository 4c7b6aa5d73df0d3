// What the request journal keeps of one exchange of the main port, what it counts of
// it against its bound, and its JSON.
#pragma once

#include "applied_fault.hpp"
#include "network_condition.hpp"

#include "http/observer.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace gateway {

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
  std::size_t keptBytes() const noexcept { return block_.capacity(); }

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

// The longest installation_uuid or qr_uuid a request body's fields keep for queries.
inline constexpr std::size_t maxQueryFieldBytes = 256;
// The largest body they are read from: reading is on the main port's I/O threads, and
// the bodies that carry them (config, registration) are far smaller.
inline constexpr std::size_t maxQueryBodyBytes = 16u << 10;

// A request body, with the fields that queries look for read once as it was filed: the
// top-level installation_uuid and qr_uuid of a whole JSON object body of at most
// maxQueryBodyBytes, as the handlers read them, when they are texts of at most
// maxQueryFieldBytes; empty otherwise.
struct keptRequestBody {
  keptBody body;
  std::string installationUUID;
  std::string qrUUID;
};

// A step the inspector itself took (a scan, a reset, a fault rule added), kept in the
// journal's order among the exchanges it came between.
struct inspectorAction {
  std::string name;    // "scan", "expire", "reset", "fault_add", …
  std::string detail;  // what it changed: a JSON object's text, as its maker encoded it
  wallClock::time_point at;
};

// What the journal holds of one exchange, or of one action of the inspector's. Every
// part is shared and never changes once made, so a copy (for a listing or an event)
// takes a few reference counts, allocates nothing and cannot throw.
struct journalEntry {
  class head {
   public:
    explicit head(const httpserver::exchangeView& x);

    std::uint64_t connection = 0;
    std::string peer;
    wallClock::time_point received;
    std::string method;
    std::string target;
    unsigned version = 11;
    headerList headers;

    // Percent-decoded, as the router saw it.
    std::string_view path() const noexcept;
    std::size_t keptBytes() const noexcept;

   private:
    // Most paths are their target's own beginning (no escapes in them): such a one is
    // not kept twice.
    std::string ownPath_;
    std::size_t pathInTarget_ = std::string::npos;  // its length there, or npos
  };
  struct reply {
    int status = 0;
    headerList headers;
    keptBody body;
  };

  std::uint64_t seq = 0;
  std::shared_ptr<const head> request;                 // nullptr for an action
  std::shared_ptr<const inspectorAction> action;       // nullptr for an exchange
  std::shared_ptr<const keptRequestBody> requestBody;  // nullptr while nothing of it was read
  std::shared_ptr<const reply> answer;                 // nullptr until a reply went out
  std::shared_ptr<const std::string> reason;           // nullptr when the server gave none
  httpserver::exchangeState state = httpserver::exchangeState::waiting;
  bool peerConnected = true;
  std::optional<wallClock::time_point> waitingUntil;
  std::chrono::nanoseconds duration{};
  std::shared_ptr<const appliedFault> fault;           // nullptr when no rule applied
  appliedNetwork network;                              // its condition nullptr when none was in force

  std::string_view reasonText() const noexcept { return reason ? std::string_view(*reason) : std::string_view(); }
  bool isAction() const noexcept { return action != nullptr; }
  // No call changes it any more: an action, or an exchange that ended.
  bool settled() const noexcept { return isAction() || state != httpserver::exchangeState::waiting; }
};
// The journal copies entries under a slot's lock, and counts on a copy not failing.
static_assert(std::is_nothrow_copy_assignable_v<journalEntry> && std::is_nothrow_copy_constructible_v<journalEntry>);

// The parts of an entry, from what the listener shows. Each allocates (and may throw):
// a journal makes them before it takes a lock.
std::shared_ptr<const journalEntry::head> keptHead(const httpserver::exchangeView& x);
std::shared_ptr<const keptRequestBody> keptRequest(std::string_view kept, std::uint64_t length);
std::shared_ptr<const journalEntry::reply> keptReply(const httpserver::exchangeView& x);
std::shared_ptr<const std::string> keptReason(std::string_view reason);

// What an entry costs its journal's bound: every byte of text it keeps (heads, bodies,
// headers, the reason), and a fixed cost for each part it holds on the heap.
std::size_t keptBytes(const journalEntry& x) noexcept;

// The exchange as the inspector's JSON object.
void writeExchange(json::writer& out, const journalEntry& x);
// The fault rule an exchange met, as its `fault` member is written (the HAR's `_fault`
// too): the rule's id, its action and parameters, and what it did to the exchange
// (whose `reason` tells a reply cut short).
void writeFault(json::writer& out, const appliedFault& f, std::string_view reason);
std::string exchangeJSON(const journalEntry& x);
// An entry of either kind appended to `out` as its JSON object: an exchange's as above,
// an action's as {"seq","kind":"action","action","at","detail"}.
void appendEntryJSON(std::string& out, const journalEntry& x);
// The name of an exchange's state as the JSON shows it.
std::string_view stateName(httpserver::exchangeState s) noexcept;

}  // namespace gateway
