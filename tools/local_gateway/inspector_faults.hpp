// The inspector's fault rules API: list, add and remove the rules of the main port.
#pragma once

#include "event_stream.hpp"
#include "fault_rules.hpp"
#include "inspector_actions.hpp"
#include "inspector_routes.hpp"

namespace gateway {

// GET, POST and DELETE /api/faults, DELETE /api/faults/{id}. Every change is told as
// a `faults` event, and recorded as an action.
void addFaultRoutes(apiRoutes& routes, faultRules& faults, eventHub& events, inspectorActions& actions);

}  // namespace gateway
