// What the program runs with: the constants of each part, and what the command line
// may change of them.
#pragma once

#include "config_gate.hpp"
#include "eviction_notice.hpp"
#include "inspector_limits.hpp"
#include "network_condition.hpp"
#include "pairing.hpp"
#include "request_ledger.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace gateway {

struct settings {
  boost::asio::ip::tcp::endpoint address;
  unsigned threads = 0;  // 0: one I/O thread per CPU the process may run on
  pairingDurations pairing;
  ledgerBudget ledger;
  // Config requests an installation may make in the window before it is challenged.
  std::uint32_t freeRequests = rateLimitExcessAfter;
  std::size_t liveChallenges = maxLiveChallenges;
  std::chrono::nanoseconds evictionNotices = evictionNoticeInterval;
  // The inspector's address; absent, the inspector is off.
  std::optional<boost::asio::ip::tcp::endpoint> inspect;
  std::size_t journalExchanges = defaultJournalExchanges;
  std::chrono::milliseconds eventStallLimit = defaultEventStallLimit;
  // Challenges drawn from a generator with this seed rather than the system's source.
  std::optional<std::uint64_t> seed;
  // With the inspector: where the journal is written as HAR when the server stops (empty:
  // nowhere).
  std::string har;
  // The network condition every exchange of the main port goes through from the start
  // (--network); absent, none.
  std::optional<networkCondition> network;
};

// The program's settings: every IPv4 interface, port 8080, and the constants of each
// part.
settings programSettings();

}  // namespace gateway
