// The fault rule applied to one exchange of the main port, as the journal keeps it.
#pragma once

#include "http/observer.hpp"

#include <cstdint>

namespace gateway {

struct appliedFault {
  std::uint64_t id = 0;
  httpserver::intervention act;
};

}  // namespace gateway
