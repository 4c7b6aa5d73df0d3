// The inspector's network API: the condition in force on the main port, set from a
// preset or figures, and removed.
#pragma once

#include "event_stream.hpp"
#include "inspector_actions.hpp"
#include "inspector_routes.hpp"
#include "network_condition.hpp"

#include <string>

namespace gateway {

// GET, PUT and DELETE /api/network. Every change is told as a `network` event and
// recorded as an action (network_set, network_clear).
void addNetworkRoutes(apiRoutes& routes, networkPort& port, eventHub& events, inspectorActions& actions);

// Puts `c` in force (nullptr: none) and tells the event stream, unless neither this one
// nor the one it replaces is any. Gives the one it replaced.
std::shared_ptr<const networkCondition> changeNetwork(networkPort& port, eventHub& events,
                                                      std::shared_ptr<const networkCondition> c);

}  // namespace gateway
