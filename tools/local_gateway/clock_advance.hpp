// A move of the gateway's clock, and what must see it at once.
#pragma once

#include "gateway_clock.hpp"
#include "pairing.hpp"

#include "captcha/captcha_store.hpp"

#include <chrono>
#include <functional>

namespace gateway {

// What measures its durations on the gateway's clock and waits on it. The ledger is
// not among them: it reads the clock at each request.
struct timedState {
  gatewayClock& clock;
  captcha::store& captchas;
  pairing& pairings;
};

// Moves the clock forward by `by` (within gatewayClock::advance's bounds), then purges
// the challenges past their age, as a creation's purge would, and has every waiting
// registration read the clock again: one whose wait limit has passed answers 408 at
// once. False, with nothing changed, when the clock refuses the move. `moved`, when
// given, runs once the clock has moved and before the rest, so that whoever it tells
// of the move hears of it before what follows from it.
bool advanceClock(const timedState& s, std::chrono::nanoseconds by, const std::function<void()>& moved = {});

}  // namespace gateway
