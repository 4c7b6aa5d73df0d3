// The inspector's side of the gateway's clock: what it reads, and the one way to move it.
#pragma once

#include "clock_advance.hpp"
#include "event_stream.hpp"
#include "inspector_routes.hpp"

namespace gateway {

// GET /api/clock: the offset and the instant the gateway's durations are measured on.
// POST /api/clock/advance {"seconds": S}: moves it forward by S (fractions count, to
// the nanosecond), with all that must see the move (advanceClock), and tells the event
// stream before anything that follows from it.
void addClockRoutes(apiRoutes& routes, const timedState& state, eventHub& events);

}  // namespace gateway
