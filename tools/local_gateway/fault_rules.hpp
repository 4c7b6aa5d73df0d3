// Fault rules for the main port: which requests meet which fault (by method, path,
// installation, QR id or header), and how many times. The newest rule that matches a
// request applies to it.
#pragma once

#include "applied_fault.hpp"
#include "path_pattern.hpp"
#include "randomness.hpp"

#include "http/observer.hpp"
#include "json/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway {

enum class faultKind : std::uint8_t { delay, status, reset, hang, throttle, cut, garbage, empty };
std::string_view faultKindName(faultKind k) noexcept;

// A request header a rule is scoped to: its name compared ignoring ASCII case, its value
// exactly.
struct headerScope {
  std::string name;
  std::string value;
};

// The reply of a status fault that brings its own: the body and headers as filed (for
// listing them), and the reply the server sends.
struct statusReply {
  std::optional<json::value> body;  // a string is sent as it is, any other value as JSON
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const httpserver::cannedReply> canned;
};

struct faultRule {
  std::uint64_t id = 0;
  // What a request must show for the rule to apply: every scope given.
  std::optional<std::string> method;        // exact, case counting; absent: any method
  std::string path;                         // canonical, or a pattern (pathPattern)
  std::optional<std::string> installation;  // the body's installation_uuid
  std::optional<std::string> qr;            // the body's qr_uuid
  std::optional<headerScope> header;
  // What it does: wait `ms` (drawn within `jitter` of it), then the action.
  faultKind kind = faultKind::delay;
  std::optional<std::chrono::milliseconds> ms;
  std::chrono::milliseconds jitter{0};
  int status = 0;                             // with status
  std::shared_ptr<const statusReply> reply;   // with status, when a body or headers are given
  std::uint64_t rate = 0;                     // with throttle: bytes per second
  bool throttleRequest = false;               // with throttle: the request's body too
  std::optional<std::uint64_t> after;         // with cut: the reply's bytes that go out
  std::optional<std::uint64_t> times;  // how many more requests it applies to; absent: until removed
  std::uint64_t hits = 0;
  // A newer rule that applies to every request this one would: this one never applies.
  std::optional<std::uint64_t> shadowedBy;

  // Whether it needs the request's body to tell whether it applies.
  bool bodyScoped() const noexcept { return installation.has_value() || qr.has_value(); }
};

inline constexpr std::size_t maxFaultRules = 1000;
// So that the rules, listed, stay small whatever is filed.
inline constexpr std::size_t maxFaultPathBytes = 1024;
inline constexpr std::size_t maxFaultMethodBytes = 32;
inline constexpr std::chrono::milliseconds maxFaultDelay{600'000};
inline constexpr std::uint64_t maxFaultRate = 1'000'000'000;
// A status fault's own reply: its body, its headers, each header's name and value.
inline constexpr std::size_t maxFaultBodyBytes = 64u << 10;
inline constexpr std::size_t maxFaultHeaders = 32;
inline constexpr std::size_t maxFaultHeaderNameBytes = 64;
inline constexpr std::size_t maxFaultHeaderValueBytes = 1024;
// What the replies of all rules hold together.
inline constexpr std::size_t maxFaultReplyBytes = 8u << 20;

// A rule from the JSON body of POST /api/faults; nullopt with `why` for anything that
// is not one.
std::optional<faultRule> readFaultRule(std::string_view body, std::string& why);
void writeFaultRule(json::writer& out, const faultRule& r);
// The bytes a rule's reply holds, as counted against maxFaultReplyBytes.
std::size_t replyBytes(const faultRule& r) noexcept;

// The fields of a request's body that rules may be scoped to.
struct bodyFields {
  std::string_view installation;
  std::string_view qr;
};

// Safe to use from many threads. Requests read an immutable index of the rules, which
// every change replaces; each I/O thread keeps the index it last read and looks again
// only once a change has come, so that matching takes no lock and writes nothing
// shared but a rule's own counts when it applies.
class faultRules {
 public:
  // Delays with a jitter are drawn from a source seeded from `seed` when one is given,
  // so that a seeded run draws the same ones, apart from the challenges' own.
  explicit faultRules(std::optional<std::uint64_t> seed = std::nullopt);
  faultRules(const faultRules&) = delete;
  faultRules& operator=(const faultRules&) = delete;

  // What the rules make of a request.
  struct choice {
    std::optional<appliedFault> fault;  // the rule that applies, its count taken
    // Asked with no body: a rule scoped to the body may apply, newer than any that
    // applies without it. Ask again with the body's fields.
    bool needsBody = false;
    std::uint64_t hits = 0;                // of the rule applied, this request counted
    std::optional<std::uint64_t> timesLeft;  // of the rule applied; 0 when it is used up
  };
  // The newest rule that applies to this request whose head was read; `body` when its
  // body was read too. With no rules it costs one atomic load; matching allocates
  // nothing and looks only at the rules of the request's path and of the patterns that
  // begin as it does.
  choice take(const httpserver::exchangeView& x, const bodyFields* body = nullptr);

  // Files the rule under a new id; nullopt with `why` when maxFaultRules are filed
  // already or the replies would hold too much.
  std::optional<faultRule> add(faultRule r, std::string& why);
  std::vector<faultRule> list() const;
  // The rules that applied since the last call, with their counts now.
  struct hitCount {
    std::uint64_t id = 0;
    std::uint64_t hits = 0;
    std::optional<std::uint64_t> timesLeft;
  };
  std::vector<hitCount> untold();
  bool remove(std::uint64_t id);
  std::size_t clear();
  // Removes the rules scoped to this installation or this QR id (an empty one names
  // none); gives how many.
  std::size_t removeScoped(std::string_view installation, std::string_view qr);

 private:
  // A rule as filed; its counts change as it applies, the rest never does but its
  // shadow, which changes under mu_ alone.
  struct entry {
    entry(faultRule r, pathPattern p) : rule(std::move(r)), path(std::move(p)) {}
    faultRule rule;
    pathPattern path;
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> timesLeft{0};  // with rule.times
    std::uint64_t told = 0;                   // the hits untold() gave last, under mu_
  };
  using entries = std::vector<std::shared_ptr<entry>>;  // oldest first
  // Header scopes in order, the name's case aside; a request's header finds its own.
  struct headerOrder {
    using is_transparent = void;
    bool operator()(const headerScope& a, const headerScope& b) const noexcept { return less(a.name, a.value, b.name, b.value); }
    bool operator()(const headerScope& a, const httpserver::headerField& b) const noexcept { return less(a.name, a.value, b.name, b.value); }
    bool operator()(const httpserver::headerField& a, const headerScope& b) const noexcept { return less(a.name, a.value, b.name, b.value); }
    static bool less(std::string_view an, std::string_view av, std::string_view bn, std::string_view bv) noexcept;
  };
  // The rules of one path or one kind of pattern: those with a header scope under it,
  // so that a request looks only at those of the headers it sends.
  struct scopedEntries {
    entries plain;
    std::map<headerScope, entries, headerOrder> byHeader;
  };
  // What requests read: the rules of exact paths by path, the patterns by a first
  // segment without "*", and the other patterns.
  struct index {
    std::map<std::string, scopedEntries, std::less<>> exact;
    std::map<std::string, scopedEntries, std::less<>> byFirstSegment;
    scopedEntries otherPatterns;
  };

  const index& current();
  static bool headMatches(const entry& e, const httpserver::exchangeView& x);
  bool takeCount(entry& e, choice& out);
  // With mu_ held: a new index from rules_, read by requests from now on.
  void publish();
  void removeWhere(const std::function<bool(const faultRule&)>& gone);
  void shadowAfterRemoval(const std::vector<std::uint64_t>& removed);

  const std::uint64_t instance_;  // tells one table's index from another's in a thread's keeping
  mutable std::mutex mu_;  // changes, and the listing
  std::map<std::uint64_t, std::shared_ptr<entry>> rules_;  // by id
  std::shared_ptr<const index> index_;
  std::atomic<std::uint64_t> version_{0};  // of index_, raised by each change
  std::size_t replyBytes_ = 0;
  std::atomic<std::size_t> count_{0};
  std::uint64_t lastID_ = 0;
  randomness random_;
};

}  // namespace gateway
