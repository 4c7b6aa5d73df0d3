#include "network_condition.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace gateway {
namespace {

using namespace std::chrono_literals;
using httpserver::intervention;

// The README's section on slow networks says where each figure comes from and how the
// sources' terms were mapped: rates in kbit/s or Mbit/s of 1000 bits, as bytes; a
// browser's latency is per request already; a phone conditioner's delay is per packet
// and direction, so an exchange (one way up, one way down) is held for the two added; a
// range of delays is its middle give or take half of it; a packet loss rate is the
// share of exchanges reset.
constexpr std::array presets{
    networkPreset{"slow-3g", {50'000, 50'000, 2000ms, 0ms, 0}, "Chrome DevTools throttling, Slow 3G"},
    networkPreset{"fast-3g", {180'000, 84'375, 563ms, 0ms, 0}, "Chrome DevTools throttling, Fast 3G"},
    networkPreset{"fast-4g", {1'012'500, 168'750, 165ms, 0ms, 0}, "Chrome DevTools throttling, Fast 4G"},
    networkPreset{"3g", {97'500, 41'250, 200ms, 0ms, 0}, "Network Link Conditioner, 3G"},
    networkPreset{"edge", {30'000, 25'000, 840ms, 0ms, 0}, "Network Link Conditioner, Edge"},
    networkPreset{"lte", {6'250'000, 1'250'000, 115ms, 0ms, 0}, "Network Link Conditioner, LTE"},
    networkPreset{"very-bad-network", {125'000, 125'000, 1000ms, 0ms, 0.1}, "Network Link Conditioner, Very Bad Network"},
    networkPreset{"emulator-gsm", {1'800, 1'800, 350ms, 200ms, 0}, "Android Emulator, -netspeed gsm -netdelay gsm"},
    networkPreset{"emulator-edge", {59'200, 59'200, 240ms, 160ms, 0}, "Android Emulator, -netspeed edge -netdelay edge"},
    networkPreset{"emulator-umts", {48'000, 48'000, 118ms, 82ms, 0}, "Android Emulator, -netspeed umts -netdelay umts"},
};

// A whole number in [low, high] held by a JSON number.
std::optional<std::uint64_t> wholeIn(const json::value& v, std::uint64_t low, std::uint64_t high) {
  const double* d = v.asNumber();
  if (d == nullptr || std::floor(*d) != *d || *d < static_cast<double>(low) || *d > static_cast<double>(high)) return {};
  return static_cast<std::uint64_t>(*d);
}

constexpr std::string_view customMembers = "down, up, latency_ms, jitter_ms, reset_share";

// The slower of two rates, 0 being no limit.
std::uint64_t slower(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

void writeRate(json::writer& out, std::uint64_t rate) {
  if (rate == 0) {
    out.null();
  } else {
    out.number(static_cast<double>(rate));
  }
}

// The figures' members, without the preset's name.
void writeFigures(json::writer& out, const networkFigures& f) {
  out.key("down");
  writeRate(out, f.down);
  out.key("up");
  writeRate(out, f.up);
  out.key("latency_ms");
  out.number(static_cast<double>(f.latency.count()));
  out.key("jitter_ms");
  out.number(static_cast<double>(f.jitter.count()));
  out.key("reset_share");
  out.number(f.resetShare);
}

}  // namespace

std::span<const networkPreset> networkPresets() noexcept { return presets; }

const networkPreset* findNetworkPreset(std::string_view name) noexcept {
  for (const networkPreset& p : presets) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string networkPresetNames() {
  std::string names;
  for (const networkPreset& p : presets) {
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return names;
}

std::string describeNetwork(const networkFigures& f) {
  const auto rate = [](std::uint64_t r) { return r == 0 ? std::string("unthrottled") : std::to_string(r) + " B/s"; };
  std::string share;
  json::appendNumber(share, f.resetShare);
  return "down " + rate(f.down) + ", up " + rate(f.up) + ", latency " + std::to_string(f.latency.count()) + " ms ± " +
         std::to_string(f.jitter.count()) + " ms, reset share " + share;
}

std::optional<networkCondition> readNetworkCondition(std::string_view body, std::string& why) {
  std::optional<json::object> o;
  if (!json::readObject(body, o) || !o) {
    why = "the body must be a JSON object";
    return {};
  }
  // A member that is null is left out: what GET gives of a condition may be sent back.
  std::erase_if(*o, [](const auto& member) { return member.second.type() == json::value::kind::null; });
  for (const auto& [name, v] : *o) {
    if (name != "preset" && name != "down" && name != "up" && name != "latency_ms" && name != "jitter_ms" &&
        name != "reset_share") {
      why = "unknown member '" + name + "' (preset, or a custom condition's " + std::string(customMembers) + ")";
      return {};
    }
  }
  networkCondition c;
  if (const auto it = o->find("preset"); it != o->end()) {
    const std::string* name = it->second.asString();
    const networkPreset* p = name != nullptr ? findNetworkPreset(*name) : nullptr;
    if (p == nullptr) {
      why = "preset must be one of " + networkPresetNames();
      return {};
    }
    if (o->size() > 1) {
      const auto other = std::find_if(o->begin(), o->end(), [](const auto& m) { return m.first != "preset"; });
      why = "a preset takes no other member: '" + other->first + "' belongs to a custom condition";
      return {};
    }
    c.preset = p->name;
    c.figures = p->figures;
    return c;
  }
  if (o->empty()) {
    why = "the condition needs preset, or at least one of " + std::string(customMembers);
    return {};
  }
  for (const auto& [name, v] : *o) {
    if (name == "down" || name == "up") {
      const auto rate = wholeIn(v, 1, maxNetworkRate);
      if (!rate) {
        why = name + " must be a whole number of bytes per second from 1 to " + std::to_string(maxNetworkRate);
        return {};
      }
      (name == "down" ? c.figures.down : c.figures.up) = *rate;
    } else if (name == "latency_ms" || name == "jitter_ms") {
      const auto bound = name == "latency_ms" ? maxNetworkLatency : maxNetworkJitter;
      const auto ms = wholeIn(v, 0, static_cast<std::uint64_t>(bound.count()));
      if (!ms) {
        why = name + " must be a whole number from 0 to " + std::to_string(bound.count());
        return {};
      }
      (name == "latency_ms" ? c.figures.latency : c.figures.jitter) = std::chrono::milliseconds(*ms);
    } else {
      const double* share = v.asNumber();
      if (share == nullptr || !(*share >= 0 && *share <= 1)) {
        why = "reset_share must be a number from 0 to 1";
        return {};
      }
      c.figures.resetShare = *share;
    }
  }
  return c;
}

void writeNetworkFigures(json::writer& out, const networkCondition& c) {
  out.key("preset");
  if (c.preset.empty()) {
    out.null();
  } else {
    out.string(c.preset);
  }
  writeFigures(out, c.figures);
}

void writeNetworkCondition(json::writer& out, const networkCondition& c) {
  out.beginObject();
  writeNetworkFigures(out, c);
  out.endObject();
}

void writeNetworkPresets(json::writer& out) {
  out.beginArray();
  for (const networkPreset& p : presets) {
    out.beginObject();
    out.key("name");
    out.string(p.name);
    writeFigures(out, p.figures);
    out.key("source");
    out.string(p.source);
    out.endObject();
  }
  out.endArray();
}

void writeAppliedNetwork(json::writer& out, const appliedNetwork& a) {
  out.beginObject();
  writeNetworkFigures(out, *a.condition);
  out.key("delay_ms");
  out.number(static_cast<double>(a.latency.count()));
  out.key("reset");
  out.boolean(a.reset);
  out.endObject();
}

std::shared_ptr<const networkCondition> networkPort::current() const noexcept {
  if (!any_.load(std::memory_order_acquire)) return nullptr;
  const std::lock_guard<std::mutex> hold(mu_);
  return condition_;
}

std::shared_ptr<const networkCondition> networkPort::set(std::shared_ptr<const networkCondition> c) noexcept {
  std::shared_ptr<const networkCondition> old;
  {
    const std::lock_guard<std::mutex> hold(mu_);
    any_.store(c != nullptr, std::memory_order_release);
    old = std::exchange(condition_, std::move(c));
  }
  return old;
}

appliedNetwork networkPort::draw() noexcept {
  appliedNetwork drawn;
  drawn.condition = current();
  if (!drawn.condition) return {};
  const networkFigures& f = drawn.condition->figures;
  drawn.latency = f.latency;
  try {
    if (f.jitter > 0ms) {
      const auto spread = static_cast<std::uint64_t>(f.jitter.count());
      const auto offset = static_cast<std::int64_t>(random_.below(2 * spread + 1)) - f.jitter.count();
      drawn.latency = std::max(0ms, f.latency + std::chrono::milliseconds(offset));
    }
    // 53 random bits against the share: exact for 0 and 1, even in between.
    if (f.resetShare > 0) drawn.resetDrawn = static_cast<double>(random_.next() >> 11) < f.resetShare * 0x1p53;
  } catch (...) {
    // No random numbers to be had: the condition's plain figures, and no reset.
  }
  return drawn;
}

void composeNetwork(appliedNetwork& a, intervention& act) noexcept {
  a.reset = false;
  if (!a.condition) return;
  const networkFigures& f = a.condition->figures;
  act.delay += a.latency;
  act.replyRate = slower(act.replyRate, f.down);
  act.bodyRate = slower(act.bodyRate, f.up);
  if (a.resetDrawn && (act.what == intervention::action::none || act.what == intervention::action::delay)) {
    act.what = intervention::action::reset;
    a.reset = true;
  }
}

std::uint64_t networkOnly::opened(const httpserver::exchangeView& x, httpserver::intervention& act) noexcept {
  // A request the server refuses by itself comes with no path: its `act` is not looked
  // at, and it draws nothing, so that a seeded run's draws go to the exchanges served.
  if (!x.path.empty()) port_.apply(act);
  return 0;
}

}  // namespace gateway
