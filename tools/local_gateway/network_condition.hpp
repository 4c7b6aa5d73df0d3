// A network condition for the whole main port: every exchange slowed to a rate each way,
// held for a latency that may vary, and a share of them reset, as a slow or lossy
// network would treat them. Named presets carry the figures of the network conditioners
// that phone developers know.
#pragma once

#include "randomness.hpp"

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

namespace gateway {

// The bounds of a custom condition, with what PUT /api/network answers past them.
inline constexpr std::uint64_t maxNetworkRate = std::uint64_t(1) << 40;  // bytes per second
inline constexpr std::chrono::milliseconds maxNetworkLatency{60'000};
inline constexpr std::chrono::milliseconds maxNetworkJitter{60'000};

struct networkFigures {
  std::uint64_t down = 0;  // the reply's bytes per second; 0: as fast as the client reads
  std::uint64_t up = 0;    // the request body's bytes per second; 0: as fast as it comes
  std::chrono::milliseconds latency{0};  // each exchange is held this long before it is served
  std::chrono::milliseconds jitter{0};   // give or take up to this much, drawn evenly
  double resetShare = 0;  // of the exchanges, this share is reset instead of answered
};

struct networkCondition {
  std::string_view preset;  // the preset's name, the table's own text; empty for a custom condition
  networkFigures figures;
};

struct networkPreset {
  std::string_view name;
  networkFigures figures;
  std::string_view source;  // the conditioner and profile the figures are taken from
};

std::span<const networkPreset> networkPresets() noexcept;
const networkPreset* findNetworkPreset(std::string_view name) noexcept;
// "slow-3g, fast-3g, …": for a refusal that names them.
std::string networkPresetNames();

// "down 30000 B/s, up 25000 B/s, latency 840 ms ± 0 ms, reset share 0": for the log.
std::string describeNetwork(const networkFigures& f);

// The body of PUT /api/network: {"preset": name}, or a custom condition with at least one
// of down, up, latency_ms, jitter_ms, reset_share; nullopt with `why`, which names the
// member, for anything else.
std::optional<networkCondition> readNetworkCondition(std::string_view body, std::string& why);
// {"preset": name or null, "down", "up" (null: unthrottled), "latency_ms", "jitter_ms",
// "reset_share"}; the members of such an object, for writers that add their own.
void writeNetworkFigures(json::writer& out, const networkCondition& c);
void writeNetworkCondition(json::writer& out, const networkCondition& c);
// The presets as GET /api/network lists them: their condition's members, `name` in place
// of `preset`, and `source`.
void writeNetworkPresets(json::writer& out);

// What the condition does to one exchange, drawn once for it, as the journal keeps it.
struct appliedNetwork {
  std::shared_ptr<const networkCondition> condition;  // nullptr: none was in force
  std::chrono::milliseconds latency{0};  // what this exchange is held for, jitter drawn
  bool resetDrawn = false;  // the draw says reset it
  bool reset = false;       // and its fault rule let it: the condition reset it
};

// Puts what was drawn under `act`, the fault rule's intervention (or none): the delays
// add, the slower rate wins each way, and a rule's own action (a status, a reset, a hang)
// goes before the condition's reset, which sets `a.reset`. For an intervention made
// again (a rule that chose once the body was read), compose the same draw again.
void composeNetwork(appliedNetwork& a, httpserver::intervention& act) noexcept;
// The condition an exchange went through, as its `network` member is written (the
// HAR's `_network` too): the condition, then `delay_ms` and `reset`.
void writeAppliedNetwork(json::writer& out, const appliedNetwork& a);

// The seed of the condition's own draws, from the program's --seed: a sequence apart
// from the challenges', so that a condition that jitters or resets leaves them as they
// would be without it.
constexpr std::optional<std::uint64_t> networkSeed(std::optional<std::uint64_t> seed) noexcept {
  if (!seed) return std::nullopt;
  return *seed ^ 0x6e6574776f726bu;  // "network"
}

// The condition in force on the main port. Safe to use from many threads: the I/O
// threads apply it while the inspector changes it.
class networkPort {
 public:
  // Starts with `initial` in force (nullptr: none), and goes back to it on reset.
  explicit networkPort(randomness& random, std::shared_ptr<const networkCondition> initial = nullptr) noexcept
      : random_(random), initial_(initial) {
    set(std::move(initial));
  }
  networkPort(const networkPort&) = delete;
  networkPort& operator=(const networkPort&) = delete;

  const std::shared_ptr<const networkCondition>& initial() const noexcept { return initial_; }
  std::shared_ptr<const networkCondition> current() const noexcept;
  // Puts `c` in force (nullptr: none); gives the one it replaced.
  std::shared_ptr<const networkCondition> set(std::shared_ptr<const networkCondition> c) noexcept;

  // What the condition in force does to one more exchange: its latency within the
  // jitter, and whether it is reset. With no condition in force it costs one atomic load.
  appliedNetwork draw() noexcept;
  // draw(), then composeNetwork() under `act`.
  appliedNetwork apply(httpserver::intervention& act) noexcept {
    appliedNetwork a = draw();
    composeNetwork(a, act);
    return a;
  }

 private:
  randomness& random_;
  const std::shared_ptr<const networkCondition> initial_;
  // Looked at first, so that with none in force no exchange takes the lock.
  std::atomic<bool> any_{false};
  mutable std::mutex mu_;
  std::shared_ptr<const networkCondition> condition_;  // guarded by mu_
};

// The main port's observer when the gateway runs without the inspector but with a
// condition (--network): it applies the condition and keeps nothing.
class networkOnly final : public httpserver::exchangeObserver {
 public:
  explicit networkOnly(networkPort& port) noexcept : port_(port) {}
  std::uint64_t opened(const httpserver::exchangeView& x, httpserver::intervention& act) noexcept override;
  void changed(std::uint64_t, const httpserver::exchangeView&) noexcept override {}
  void closed(std::uint64_t, const httpserver::exchangeView&) noexcept override {}

 private:
  networkPort& port_;
};

}  // namespace gateway
