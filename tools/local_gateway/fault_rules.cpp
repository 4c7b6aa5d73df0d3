#include "fault_rules.hpp"

#include "http/target.hpp"

#include <cmath>

namespace gateway {
namespace {

using httpserver::intervention;

// A whole number in [low, high] held by a JSON number.
std::optional<std::int64_t> wholeIn(const json::value& v, std::int64_t low, std::int64_t high) {
  const double* d = v.asNumber();
  if (d == nullptr || std::floor(*d) != *d || *d < static_cast<double>(low) || *d > static_cast<double>(high)) return {};
  return static_cast<std::int64_t>(*d);
}

}  // namespace

std::optional<faultRule> readFaultRule(std::string_view body, std::string& why) {
  std::optional<json::object> o;
  if (!json::readObject(body, o) || !o) {
    why = "the body must be a JSON object";
    return {};
  }
  faultRule r;
  const auto member = [&](std::string_view name) -> const json::value* {
    const auto it = o->find(name);
    return it == o->end() || it->second.type() == json::value::kind::null ? nullptr : &it->second;
  };
  for (const auto& [name, v] : *o) {
    if (name != "method" && name != "path" && name != "action" && name != "ms" && name != "status" && name != "times") {
      why = "unknown member '" + name + "' (method, path, action, ms, status, times)";
      return {};
    }
  }
  if (const json::value* m = member("method")) {
    if (m->asString() == nullptr || m->asString()->empty() || m->asString()->size() > maxFaultMethodBytes) {
      why = "method must be a non-empty string of at most " + std::to_string(maxFaultMethodBytes) +
            " bytes, such as \"POST\"";
      return {};
    }
    r.method = *m->asString();
  }
  const json::value* path = member("path");
  if (path == nullptr || path->asString() == nullptr || path->asString()->empty() || path->asString()->front() != '/' ||
      path->asString()->size() > maxFaultPathBytes || !httpserver::isCanonical(*path->asString())) {
    why = "path must be a canonical path of at most " + std::to_string(maxFaultPathBytes) +
          " bytes, such as \"/v1/config\"";
    return {};
  }
  r.path = *path->asString();

  const json::value* action = member("action");
  const std::string* a = action != nullptr ? action->asString() : nullptr;
  const json::value* ms = member("ms");
  const json::value* status = member("status");
  if (a != nullptr && *a == "delay") {
    const auto n = ms != nullptr ? wholeIn(*ms, 0, maxFaultDelay.count()) : std::nullopt;
    if (!n) {
      why = "a delay needs ms, a whole number from 0 to " + std::to_string(maxFaultDelay.count());
      return {};
    }
    r.act.what = intervention::action::delay;
    r.act.delay = std::chrono::milliseconds(*n);
  } else if (a != nullptr && *a == "status") {
    const auto n = status != nullptr ? wholeIn(*status, 400, 599) : std::nullopt;
    if (!n) {
      why = "a status fault needs status, a whole number from 400 to 599";
      return {};
    }
    r.act.what = intervention::action::status;
    r.act.status = static_cast<int>(*n);
  } else if (a != nullptr && (*a == "reset" || *a == "hang")) {
    r.act.what = *a == "reset" ? intervention::action::reset : intervention::action::hang;
  } else {
    why = "action must be one of delay, status, reset, hang";
    return {};
  }
  if ((ms != nullptr && r.act.what != intervention::action::delay) ||
      (status != nullptr && r.act.what != intervention::action::status)) {
    why = "ms goes with delay only, status with the status action only";
    return {};
  }
  if (const json::value* times = member("times")) {
    const auto n = wholeIn(*times, 1, std::int64_t(1) << 53);
    if (!n) {
      why = "times must be a whole number of at least 1 (leave it out for a rule that stays)";
      return {};
    }
    r.times = static_cast<std::uint64_t>(*n);
  }
  return r;
}

void writeFaultRule(json::writer& out, const faultRule& r) {
  out.beginObject();
  out.key("id");
  out.number(static_cast<double>(r.id));
  out.key("method");
  if (r.method) {
    out.string(*r.method);
  } else {
    out.null();
  }
  out.key("path");
  out.string(r.path);
  out.key("action");
  switch (r.act.what) {
    case intervention::action::delay: out.string("delay"); break;
    case intervention::action::status: out.string("status"); break;
    case intervention::action::reset: out.string("reset"); break;
    case intervention::action::hang: out.string("hang"); break;
    case intervention::action::none: out.string("none"); break;
    case intervention::action::garbage: out.string("garbage"); break;
    case intervention::action::empty: out.string("empty"); break;
  }
  out.key("ms");
  if (r.act.what == intervention::action::delay) {
    out.number(static_cast<double>(r.act.delay.count()));
  } else {
    out.null();
  }
  out.key("status");
  if (r.act.what == intervention::action::status) {
    out.number(r.act.status);
  } else {
    out.null();
  }
  out.key("times");
  if (r.times) {
    out.number(static_cast<double>(*r.times));
  } else {
    out.null();
  }
  out.key("hits");
  out.number(static_cast<double>(r.hits));
  out.endObject();
}

std::optional<appliedFault> faultRules::take(std::string_view method, std::string_view path) {
  if (count_.load(std::memory_order_acquire) == 0) return {};
  const std::lock_guard<std::mutex> hold(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->path != path || (it->method && *it->method != method)) continue;
    appliedFault applied{it->id, it->act};
    ++it->hits;
    if (it->times && --*it->times == 0) {
      rules_.erase(it);
      count_.store(rules_.size(), std::memory_order_release);
    }
    return applied;
  }
  return {};
}

std::optional<faultRule> faultRules::add(faultRule r) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (rules_.size() >= maxFaultRules) return {};
  r.id = ++lastID_;
  r.hits = 0;
  rules_.push_back(r);
  count_.store(rules_.size(), std::memory_order_release);
  return r;
}

std::vector<faultRule> faultRules::list() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return rules_;
}

bool faultRules::remove(std::uint64_t id) {
  const std::lock_guard<std::mutex> hold(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->id != id) continue;
    rules_.erase(it);
    count_.store(rules_.size(), std::memory_order_release);
    return true;
  }
  return false;
}

std::size_t faultRules::clear() {
  const std::lock_guard<std::mutex> hold(mu_);
  const std::size_t n = rules_.size();
  rules_.clear();
  count_.store(0, std::memory_order_release);
  return n;
}

std::size_t faultRules::removeScoped(std::string_view, std::string_view) {
  return 0;  // no rule is scoped to an installation or a QR id yet
}

}  // namespace gateway
