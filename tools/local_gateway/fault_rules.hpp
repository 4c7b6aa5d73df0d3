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

// Safe to use from many threads.
class faultRules {
 public:
  // Delays with a jitter are drawn from a source seeded from `seed` when one is given,
  // so that a seeded run draws the same ones, apart from the challenges' own.
  explicit faultRules(std::optional<std::uint64_t> seed = std::nullopt);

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
  // body was read too. With no rules it costs one atomic load, and matching allocates
  // nothing.
  choice take(const httpserver::exchangeView& x, const bodyFields* body = nullptr);

  // Files the rule under a new id; nullopt with `why` when maxFaultRules are filed
  // already or the replies would hold too much.
  std::optional<faultRule> add(faultRule r, std::string& why);
  std::vector<faultRule> list() const;
  bool remove(std::uint64_t id);
  std::size_t clear();
  // Removes the rules scoped to this installation or this QR id (an empty one names
  // none); gives how many.
  std::size_t removeScoped(std::string_view installation, std::string_view qr);

 private:
  struct entry {
    faultRule rule;
    pathPattern path;
  };
  using entries = std::vector<entry*>;  // oldest first

  static bool headMatches(const entry& e, const httpserver::exchangeView& x);
  void removeWhere(const std::function<bool(const faultRule&)>& gone);
  void unindex(entry& e);
  void shadowAfterRemoval(const std::vector<std::uint64_t>& removed);

  mutable std::mutex mu_;
  std::map<std::uint64_t, entry> rules_;              // by id
  std::map<std::string, entries, std::less<>> exact_;  // the rules of exact paths, by path
  entries patterns_;                                  // the rules of patterns
  std::size_t replyBytes_ = 0;
  std::atomic<std::size_t> count_{0};
  std::uint64_t lastID_ = 0;
  randomness random_;
};

}  // namespace gateway
