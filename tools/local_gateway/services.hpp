// The service catalogue: the same bytes on every call.
#pragma once

#include "conventions.hpp"

#include <string_view>

namespace gateway {

// The catalogue reply body: one compact JSON line, 304 bytes with its line feed.
extern const std::string_view serviceCatalogue;

// POST /v1/services: drains any body unread and answers the catalogue.
boost::asio::awaitable<void> handleServices(replyWriter& w, request& r);

}  // namespace gateway
