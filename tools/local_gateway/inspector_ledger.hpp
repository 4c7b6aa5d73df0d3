// The inspector's view of the request ledger.
#pragma once

#include "gateway_clock.hpp"
#include "inspector_routes.hpp"
#include "request_ledger.hpp"

#include <mutex>

namespace gateway {

// GET /api/ledger: the ledger keys, most recently used first, with their requests and
// their window; DELETE /api/ledger/{key}: one key's count cleared, as a correct answer
// clears it.
void addLedgerRoutes(apiRoutes& routes, std::mutex& mu, requestLedger& requests, const gatewayClock& gatewayTime);

}  // namespace gateway
