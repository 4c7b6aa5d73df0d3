// The inspector's journal API: the main port's exchanges (and the inspector's own
// actions) listed, counted, waited for, exported as HAR, and cleared.
#pragma once

#include "event_stream.hpp"
#include "exchange_waits.hpp"
#include "inspector_routes.hpp"
#include "journal.hpp"

#include <chrono>

namespace gateway {

// The most entries one listing gives.
inline constexpr std::size_t maxListed = 1000;
// A streamed reply whose reader takes nothing this long is given up.
inline constexpr std::chrono::seconds listingStallLimit{10};

// GET and DELETE /api/exchanges, GET /api/exchanges/count and /api/exchanges.har.
void addExchangeRoutes(apiRoutes& routes, journal& exchanges, journalWaits& waits, eventHub& events);

}  // namespace gateway
