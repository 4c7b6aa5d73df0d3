// The inspector's view of the request ledger.
#pragma once

#include "inspector_routes.hpp"
#include "request_ledger.hpp"

#include <mutex>

namespace gateway {

// GET /api/ledger: the ledger keys, most recently used first, with their requests.
void addLedgerRoutes(apiRoutes& routes, std::mutex& mu, requestLedger& requests);

}  // namespace gateway
