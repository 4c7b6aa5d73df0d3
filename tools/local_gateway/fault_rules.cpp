#include "fault_rules.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace gateway {
namespace {

using httpserver::intervention;

// What the server is asked to do for a request the rule applies to, its delay as filed.
intervention interventionOf(const faultRule& r) {
  intervention act;
  switch (r.kind) {
    case faultKind::delay: act.what = intervention::action::delay; break;
    case faultKind::status:
      act.what = intervention::action::status;
      act.status = r.status;
      if (r.reply) act.reply = r.reply->canned;
      break;
    case faultKind::reset: act.what = intervention::action::reset; break;
    case faultKind::hang: act.what = intervention::action::hang; break;
    case faultKind::garbage: act.what = intervention::action::garbage; break;
    case faultKind::empty: act.what = intervention::action::empty; break;
    case faultKind::throttle:
      act.replyRate = r.rate;
      act.bodyRate = r.throttleRequest ? r.rate : 0;
      break;
    case faultKind::cut: act.cutAfter = r.after; break;
  }
  if (r.ms) act.delay = *r.ms;
  return act;
}

bool sameHeader(const headerScope& a, const headerScope& b) {
  return boost::beast::iequals(a.name, b.name) && a.value == b.value;
}

// Whether every request `older` applies to, `newer` applies to as well, and always goes
// first: it is newer, and stays (no `times`).
bool covers(const faultRule& newer, const pathPattern& newerPath, const faultRule& older, const pathPattern& olderPath) {
  if (newer.times || newer.id <= older.id) return false;
  if (newer.method && newer.method != older.method) return false;
  if (newer.installation && newer.installation != older.installation) return false;
  if (newer.qr && newer.qr != older.qr) return false;
  if (newer.header && !(older.header && sameHeader(*newer.header, *older.header))) return false;
  return newerPath.covers(olderPath);
}

// The fault-rule stream of a seeded run: the seed's own, moved apart from the
// challenges' so that adding a rule with a jitter does not change their ids.
std::optional<std::uint64_t> faultSeed(std::optional<std::uint64_t> seed) {
  if (!seed) return std::nullopt;
  return *seed ^ 0x6a09e667f3bcc909u;
}

// The first segment of a path ("v1" of "/v1/config"); for a pattern, nullopt when it
// holds a "*".
std::optional<std::string_view> firstSegment(std::string_view path) {
  path.remove_prefix(std::min<std::size_t>(1, path.size()));
  const std::string_view first = path.substr(0, path.find('/'));
  if (first.find('*') != std::string_view::npos) return std::nullopt;
  return first;
}

std::atomic<std::uint64_t> instances{0};

}  // namespace

faultRules::faultRules(std::optional<std::uint64_t> seed)
    : instance_(instances.fetch_add(1) + 1), index_(std::make_shared<const index>()), random_(faultSeed(seed)) {}

const faultRules::index& faultRules::current() {
  struct kept {
    std::uint64_t instance = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const index> rules;
  };
  // This thread's last read; it keeps that index alive while the thread uses it.
  thread_local kept last;
  if (last.instance != instance_ || last.version != version_.load(std::memory_order_acquire) || !last.rules) {
    const std::lock_guard<std::mutex> hold(mu_);
    last.rules = index_;
    last.version = version_.load(std::memory_order_relaxed);
    last.instance = instance_;
  }
  return *last.rules;
}

bool faultRules::headerOrder::less(std::string_view an, std::string_view av, std::string_view bn,
                                   std::string_view bv) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const std::size_t n = std::min(an.size(), bn.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(an[i]) != lower(bn[i])) return lower(an[i]) < lower(bn[i]);
  }
  if (an.size() != bn.size()) return an.size() < bn.size();
  return av < bv;
}

void faultRules::publish() {
  auto next = std::make_shared<index>();
  for (const auto& [id, e] : rules_) {
    scopedEntries* into = &next->otherPatterns;
    if (e->path.exact()) {
      into = &next->exact[e->rule.path];
    } else if (const auto first = firstSegment(e->rule.path)) {
      into = &next->byFirstSegment[std::string(*first)];
    }
    (e->rule.header ? into->byHeader[*e->rule.header] : into->plain).push_back(e);
  }
  index_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
  count_.store(rules_.size(), std::memory_order_release);
}

bool faultRules::headMatches(const entry& e, const httpserver::exchangeView& x) {
  const faultRule& r = e.rule;
  if (r.method && *r.method != x.method) return false;
  // The rules of an exact path are found by it.
  if (!e.path.exact() && !e.path.matches(x.path)) return false;
  if (r.header) {
    const auto named = [&](const httpserver::headerField& f) {
      return boost::beast::iequals(f.name, r.header->name) && f.value == r.header->value;
    };
    if (std::none_of(x.requestHeaders.begin(), x.requestHeaders.end(), named)) return false;
  }
  return true;
}

// Counts the request against the rule; false when a rule with a count was used up by
// other requests first.
bool faultRules::takeCount(entry& e, choice& out) {
  if (e.rule.times) {
    std::uint64_t left = e.timesLeft.load(std::memory_order_relaxed);
    do {
      if (left == 0) return false;
    } while (!e.timesLeft.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel));
    out.timesLeft = left - 1;
  }
  out.hits = e.hits.fetch_add(1, std::memory_order_relaxed) + 1;
  return true;
}

faultRules::choice faultRules::take(const httpserver::exchangeView& x, const bodyFields* body) {
  choice out;
  if (count_.load(std::memory_order_acquire) == 0) return out;
  const index& rules = current();
  entry* best = nullptr;
  for (;;) {
    best = nullptr;
    std::uint64_t newestByBody = 0;  // of the rules that may apply once the body is seen
    // Each list newest first, down to the best found so far.
    const auto consider = [&](const entries& list) {
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        entry& e = **it;
        if (best != nullptr && e.rule.id < best->rule.id) return;
        if (e.rule.times && e.timesLeft.load(std::memory_order_relaxed) == 0) continue;  // used up
        if (!headMatches(e, x)) continue;
        if (e.rule.bodyScoped()) {
          if (body == nullptr) {
            newestByBody = std::max(newestByBody, e.rule.id);
            continue;
          }
          if ((e.rule.installation && *e.rule.installation != body->installation) ||
              (e.rule.qr && *e.rule.qr != body->qr)) {
            continue;
          }
        }
        best = &e;
        return;
      }
    };
    const auto considerScoped = [&](const scopedEntries& list) {
      consider(list.plain);
      if (list.byHeader.empty()) return;
      for (const httpserver::headerField& h : x.requestHeaders) {
        if (const auto sent = list.byHeader.find(h); sent != list.byHeader.end()) consider(sent->second);
      }
    };
    if (const auto exact = rules.exact.find(x.path); exact != rules.exact.end()) considerScoped(exact->second);
    if (const auto first = firstSegment(x.path)) {
      if (const auto same = rules.byFirstSegment.find(*first); same != rules.byFirstSegment.end()) {
        considerScoped(same->second);
      }
    }
    considerScoped(rules.otherPatterns);
    if (body == nullptr && newestByBody > (best != nullptr ? best->rule.id : 0)) {
      out.needsBody = true;
      return out;
    }
    if (best == nullptr) return out;
    if (takeCount(*best, out)) break;
  }
  const faultRule& r = best->rule;
  out.fault = appliedFault{r.id, interventionOf(r), r.ms, r.jitter};
  if (out.timesLeft == 0u) {
    // Used up. A rule with a count shadows no other: nothing else changes with it.
    const std::lock_guard<std::mutex> hold(mu_);
    if (const auto it = rules_.find(r.id); it != rules_.end() && it->second.get() == best) {
      replyBytes_ -= replyBytes(r);
      rules_.erase(it);
      publish();
    }
  }
  if (r.jitter.count() > 0) {
    // Uniform over the whole milliseconds within the jitter of ms, floored at 0.
    const auto spread = static_cast<std::uint64_t>(2 * r.jitter.count() + 1);
    const auto drawn = out.fault->act.delay - r.jitter + std::chrono::milliseconds(random_.below(spread));
    out.fault->act.delay = std::max(drawn, std::chrono::milliseconds::zero());
  }
  return out;
}

std::optional<faultRule> faultRules::add(faultRule r, std::string& why) {
  std::optional<pathPattern> path = pathPattern::read(r.path);
  if (!path) {
    why = "path is neither a canonical path nor a pattern";
    return {};
  }
  const std::size_t bytes = replyBytes(r);
  const std::lock_guard<std::mutex> hold(mu_);
  if (rules_.size() >= maxFaultRules) {
    why = "too many fault rules (at most " + std::to_string(maxFaultRules) + ")";
    return {};
  }
  if (replyBytes_ + bytes > maxFaultReplyBytes) {
    why = "the fault rules' replies would hold more than " + std::to_string(maxFaultReplyBytes >> 20) +
          " MiB: remove some first";
    return {};
  }
  r.id = ++lastID_;
  r.hits = 0;
  r.shadowedBy.reset();
  // It is the newest: it may shadow any other, and none shadows it.
  for (auto& [id, e] : rules_) {
    if (covers(r, *path, e->rule, e->path)) e->rule.shadowedBy = r.id;
  }
  auto e = std::make_shared<entry>(r, std::move(*path));
  if (r.times) e->timesLeft.store(*r.times, std::memory_order_relaxed);
  rules_.emplace(r.id, std::move(e));
  replyBytes_ += bytes;
  publish();
  return r;
}

std::vector<faultRule> faultRules::list() const {
  const std::lock_guard<std::mutex> hold(mu_);
  std::vector<faultRule> out;
  out.reserve(rules_.size());
  for (const auto& [id, e] : rules_) {
    faultRule r = e->rule;
    r.hits = e->hits.load(std::memory_order_relaxed);
    if (r.times) {
      r.times = e->timesLeft.load(std::memory_order_relaxed);
      if (*r.times == 0) continue;  // used up, about to go
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<faultRules::hitCount> faultRules::untold() {
  const std::lock_guard<std::mutex> hold(mu_);
  std::vector<hitCount> out;
  for (const auto& [id, e] : rules_) {
    const std::uint64_t hits = e->hits.load(std::memory_order_relaxed);
    if (hits == e->told) continue;
    e->told = hits;
    hitCount c{id, hits, std::nullopt};
    if (e->rule.times) c.timesLeft = e->timesLeft.load(std::memory_order_relaxed);
    out.push_back(c);
  }
  return out;
}

// The rules that those removed shadowed are shadowed by the newest other rule that
// covers them, if any.
void faultRules::shadowAfterRemoval(const std::vector<std::uint64_t>& removed) {
  for (auto& [id, e] : rules_) {
    faultRule& r = e->rule;
    if (!r.shadowedBy || std::find(removed.begin(), removed.end(), *r.shadowedBy) == removed.end()) continue;
    r.shadowedBy.reset();
    for (auto newer = rules_.rbegin(); newer != rules_.rend() && newer->first > id; ++newer) {
      if (covers(newer->second->rule, newer->second->path, r, e->path)) {
        r.shadowedBy = newer->first;
        break;
      }
    }
  }
}

void faultRules::removeWhere(const std::function<bool(const faultRule&)>& gone) {
  std::vector<std::uint64_t> removed;
  for (auto it = rules_.begin(); it != rules_.end();) {
    if (!gone(it->second->rule)) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    replyBytes_ -= replyBytes(it->second->rule);
    it = rules_.erase(it);
  }
  if (removed.empty()) return;
  shadowAfterRemoval(removed);
  publish();
}

bool faultRules::remove(std::uint64_t id) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (rules_.find(id) == rules_.end()) return false;
  removeWhere([id](const faultRule& r) { return r.id == id; });
  return true;
}

std::size_t faultRules::clear() {
  const std::lock_guard<std::mutex> hold(mu_);
  const std::size_t n = rules_.size();
  rules_.clear();
  replyBytes_ = 0;
  publish();
  return n;
}

std::size_t faultRules::removeScoped(std::string_view installation, std::string_view qr) {
  const std::lock_guard<std::mutex> hold(mu_);
  const std::size_t before = rules_.size();
  removeWhere([&](const faultRule& r) {
    return (!installation.empty() && r.installation == installation) || (!qr.empty() && r.qr == qr);
  });
  return before - rules_.size();
}

}  // namespace gateway
