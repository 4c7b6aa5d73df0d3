// The inspector: a second HTTP port that shows what the main port was sent and
// answered, the program's live state (challenges, ledger, waiting registrations), and
// steers it (scan or expire a registration, expire a challenge, clear a ledger key,
// move the clock ahead, fault rules, the network condition, reset). Off unless asked
// for.
#pragma once

#include "challenge_index.hpp"
#include "config_gate.hpp"
#include "event_stream.hpp"
#include "exchange_waits.hpp"
#include "fault_rules.hpp"
#include "inspector_faults.hpp"
#include "inspector_actions.hpp"
#include "gateway_clock.hpp"
#include "inspector_limits.hpp"
#include "inspector_pairings.hpp"
#include "inspector_routes.hpp"
#include "journal.hpp"
#include "network_condition.hpp"
#include "pairing.hpp"
#include "request_ledger.hpp"

#include "captcha/captcha_store.hpp"
#include "http/observer.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace gateway {

// What the inspector reads and steers: the program's tables, under the same locks as
// the handlers take.
struct inspectedState {
  std::mutex& mu;
  requestLedger& requests;
  captcha::store& captchas;
  pairing& pairings;
  logging::logger& log;
  gatewayClock& clock;
  networkPort& network;
  // --seed: what the inspector draws (a fault's jitter) follows from it too.
  std::optional<std::uint64_t> seed = std::nullopt;
};

class inspector final : public httpserver::exchangeObserver, public challengeWatch {
 public:
  // Sets the CAPTCHA store's removal observer: made before the store serves anyone.
  inspector(const inspectedState& state, std::size_t journalExchanges,
            std::chrono::milliseconds eventStallLimit = defaultEventStallLimit);
  ~inspector();
  inspector(const inspector&) = delete;
  inspector& operator=(const inspector&) = delete;

  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& address);
  boost::asio::ip::tcp::endpoint localEndpoint() const { return server_.localEndpoint(); }
  // Serves on its own I/O thread until stop() or shutdown().
  void start() { server_.start(); }
  void stop() { server_.stop(); }
  void shutdown() { server_.shutdown(); }

  // Of the main port's listener.
  std::uint64_t opened(const httpserver::exchangeView& x, httpserver::intervention& act) noexcept override;
  void changed(std::uint64_t key, const httpserver::exchangeView& x) noexcept override;
  void closed(std::uint64_t key, const httpserver::exchangeView& x) noexcept override;
  void bodyArrived(std::uint64_t key, const httpserver::exchangeView& x,
                   httpserver::intervention& act) noexcept override;

  // Of the config gate.
  void issued(std::string_view id, std::string_view ledgerKey) noexcept override;
  // Of the pairing handlers.
  pairingWatch& pairingWatcher() noexcept { return pairings_; }

  // Whether a request with this Host may be served.
  bool hostAllowed(std::string_view host) const;

  const journal& exchanges() const { return journal_; }
  // The requests that wait for the journal now.
  std::size_t waiting() const noexcept { return waits_.waiting(); }

 private:
  boost::asio::awaitable<void> handle(replyWriter& w, request& r);
  boost::asio::awaitable<void> reset(replyWriter& w, request& r);
  std::string greeting() const;

  void publishExchange(const journalEntry& x);
  // What the main port does with an exchange, from what the fault rules chose.
  void intervene(const faultRules::choice& rule, httpserver::intervention& act);
  // Files a change of the exchange; with `tell`, also as an event.
  void update(std::uint64_t key, const httpserver::exchangeView& x, bool tell) noexcept;

  inspectedState state_;
  journal journal_;
  faultRules faults_;
  eventHub events_;
  faultHits hits_;
  inspectorActions actions_;
  journalWaits waits_;
  challengeIndex challenges_;
  pairingDesk pairings_;

  boost::asio::ip::tcp::endpoint bound_;
  apiRoutes api_;
  httpserver::router routes_;
  // Last: its handlers use everything above, and it is shut down first.
  httpserver::server server_;
};

}  // namespace gateway
