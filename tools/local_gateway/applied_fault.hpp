// The fault rule applied to one exchange of the main port, as the journal keeps it, and
// what the HTTP layer is asked to do for it.
#pragma once

#include "http/observer.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace gateway {

struct appliedFault {
  std::uint64_t id = 0;
  // What the rule asked of the exchange, its delay drawn (see faultRule::jitter).
  httpserver::intervention act;
  // The rule's delay as it was filed, and its jitter: `act.delay` was drawn from them.
  std::optional<std::chrono::milliseconds> ms = std::nullopt;
  std::chrono::milliseconds jitter{0};
};

// What the main port is asked to do with an exchange that `f` applies to: its
// intervention, or none without a rule. Whatever else applies to every exchange of the
// port is composed with what this gives.
inline httpserver::intervention fromRule(const std::optional<appliedFault>& f) noexcept {
  return f ? f->act : httpserver::intervention{};
}

}  // namespace gateway
