#include "clock_advance.hpp"

namespace gateway {

bool advanceClock(const timedState& s, std::chrono::nanoseconds by) {
  if (!s.clock.advance(by)) return false;
  s.captchas.purgeNow();
  clockMoved(s.pairings);
  return true;
}

}  // namespace gateway
