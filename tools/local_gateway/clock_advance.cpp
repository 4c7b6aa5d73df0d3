#include "clock_advance.hpp"

namespace gateway {

bool advanceClock(const timedState& s, std::chrono::nanoseconds by, const std::function<void()>& moved) {
  if (!s.clock.advance(by)) return false;
  if (moved) moved();
  s.captchas.purgeNow();
  clockMoved(s.pairings);
  return true;
}

}  // namespace gateway
