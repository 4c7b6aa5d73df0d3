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

}  // namespace

faultRules::faultRules(std::optional<std::uint64_t> seed) : random_(faultSeed(seed)) {}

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

faultRules::choice faultRules::take(const httpserver::exchangeView& x, const bodyFields* body) {
  choice out;
  if (count_.load(std::memory_order_acquire) == 0) return out;
  std::chrono::milliseconds jitter{0};
  {
    const std::lock_guard<std::mutex> hold(mu_);
    entry* best = nullptr;
    std::uint64_t newestByBody = 0;  // of the rules that may apply once the body is seen
    // Each list newest first, down to the best found so far.
    const auto consider = [&](const entries& list) {
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        entry& e = **it;
        if (best != nullptr && e.rule.id < best->rule.id) return;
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
    if (const auto exact = exact_.find(x.path); exact != exact_.end()) consider(exact->second);
    consider(patterns_);
    if (body == nullptr && newestByBody > (best != nullptr ? best->rule.id : 0)) {
      out.needsBody = true;
      return out;
    }
    if (best == nullptr) return out;
    faultRule& r = best->rule;
    out.hits = ++r.hits;
    out.fault = appliedFault{r.id, interventionOf(r), r.ms, r.jitter};
    jitter = r.jitter;
    if (r.times) {
      out.timesLeft = --*r.times;
      if (*r.times == 0) {
        // A rule with a count shadows no other: nothing else changes with it.
        const std::uint64_t id = r.id;
        unindex(*best);
        rules_.erase(id);
        count_.store(rules_.size(), std::memory_order_release);
      }
    }
  }
  if (jitter.count() > 0) {
    // Uniform over the whole milliseconds within `jitter` of `ms`, floored at 0.
    const auto spread = static_cast<std::uint64_t>(2 * jitter.count() + 1);
    const auto drawn = out.fault->act.delay - jitter + std::chrono::milliseconds(random_.below(spread));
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
    if (covers(r, *path, e.rule, e.path)) e.rule.shadowedBy = r.id;
  }
  entry& e = rules_.try_emplace(r.id, entry{r, std::move(*path)}).first->second;
  if (e.path.exact()) {
    exact_[e.rule.path].push_back(&e);
  } else {
    patterns_.push_back(&e);
  }
  replyBytes_ += bytes;
  count_.store(rules_.size(), std::memory_order_release);
  return r;
}

std::vector<faultRule> faultRules::list() const {
  const std::lock_guard<std::mutex> hold(mu_);
  std::vector<faultRule> out;
  out.reserve(rules_.size());
  for (const auto& [id, e] : rules_) out.push_back(e.rule);
  return out;
}

void faultRules::unindex(entry& e) {
  replyBytes_ -= replyBytes(e.rule);
  if (!e.path.exact()) {
    patterns_.erase(std::find(patterns_.begin(), patterns_.end(), &e));
    return;
  }
  const auto it = exact_.find(e.rule.path);
  if (it == exact_.end()) return;
  std::erase(it->second, &e);
  if (it->second.empty()) exact_.erase(it);
}

// The rules that those removed shadowed are shadowed by the newest other rule that
// covers them, if any.
void faultRules::shadowAfterRemoval(const std::vector<std::uint64_t>& removed) {
  for (auto& [id, e] : rules_) {
    if (!e.rule.shadowedBy || std::find(removed.begin(), removed.end(), *e.rule.shadowedBy) == removed.end()) {
      continue;
    }
    e.rule.shadowedBy.reset();
    for (auto newer = rules_.rbegin(); newer != rules_.rend() && newer->first > id; ++newer) {
      if (covers(newer->second.rule, newer->second.path, e.rule, e.path)) {
        e.rule.shadowedBy = newer->first;
        break;
      }
    }
  }
}

void faultRules::removeWhere(const std::function<bool(const faultRule&)>& gone) {
  std::vector<std::uint64_t> removed;
  for (auto it = rules_.begin(); it != rules_.end();) {
    if (!gone(it->second.rule)) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    unindex(it->second);
    it = rules_.erase(it);
  }
  if (!removed.empty()) shadowAfterRemoval(removed);
  count_.store(rules_.size(), std::memory_order_release);
}

bool faultRules::remove(std::uint64_t id) {
  const std::lock_guard<std::mutex> hold(mu_);
  const auto it = rules_.find(id);
  if (it == rules_.end()) return false;
  unindex(it->second);
  rules_.erase(it);
  shadowAfterRemoval({id});
  count_.store(rules_.size(), std::memory_order_release);
  return true;
}

std::size_t faultRules::clear() {
  const std::lock_guard<std::mutex> hold(mu_);
  const std::size_t n = rules_.size();
  exact_.clear();
  patterns_.clear();
  rules_.clear();
  replyBytes_ = 0;
  count_.store(0, std::memory_order_release);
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
