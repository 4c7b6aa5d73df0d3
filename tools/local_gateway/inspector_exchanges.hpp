// The inspector's journal API: the main port's exchanges, listed and cleared.
#pragma once

#include "event_stream.hpp"
#include "inspector_routes.hpp"
#include "journal.hpp"

namespace gateway {

// The most exchanges one listing gives.
inline constexpr std::size_t maxListed = 1000;

// GET and DELETE /api/exchanges.
void addExchangeRoutes(apiRoutes& routes, journal& exchanges, eventHub& events);

}  // namespace gateway
