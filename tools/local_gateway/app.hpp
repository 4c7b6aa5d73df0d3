// Start-up of the gateway: its state, its route table and its server.
#pragma once

#include "clock_advance.hpp"
#include "config_gate.hpp"
#include "conventions.hpp"
#include "gateway_clock.hpp"
#include "inspector.hpp"
#include "journal.hpp"
#include "network_condition.hpp"
#include "pairing.hpp"
#include "pairing_registry.hpp"
#include "randomness.hpp"
#include "request_ledger.hpp"
#include "settings.hpp"

#include "captcha/captcha_store.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gateway {

extern const std::string_view rootBanner;

// Any method, and every path that no other route takes: the endpoint list for exactly
// "/", otherwise 404.
boost::asio::awaitable<void> handleRoot(replyWriter& w, request& r);

class app {
 public:
  app(const settings& s, logging::logger& log);
  // Shuts the server down (its threads joined, the requests in flight and their
  // handlers destroyed) before any of the state they use goes.
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // Binds the listener, then writes the start-up line with the address bound; when
  // binding fails, the line with the address asked for, and the error's text names
  // what failed. Then the same for the inspector's listener, when it is on; then the
  // network condition started with, if any; then, with a seed, the warning that
  // challenges are predictable.
  boost::system::error_code listen(std::string& failure);
  // Serves until the server fails (the error) or stop(); the inspector on a thread of
  // its own.
  boost::system::error_code serve();
  // Serves on background threads (tests).
  void start();
  // Stops serving; requests in flight stay suspended until the app is destroyed.
  void stop();
  // With --har: writes the journal there as HAR (in at most harSaveBudget); from any
  // thread, while the app serves.
  void saveHAR();
  boost::asio::ip::tcp::endpoint localEndpoint() const { return server_.localEndpoint(); }
  // nullptr when the inspector is off.
  gateway::inspector* inspector() { return inspector_.get(); }

  // The clock every duration of the gateway is measured on, and its move with all that
  // must see it at once (advanceClock in clock_advance.hpp).
  gatewayClock& clock() { return clock_; }
  bool advanceClock(std::chrono::nanoseconds by) { return gateway::advanceClock({clock_, captchas_, pairing_}, by); }
  // The program's random numbers, seeded by --seed; the challenges draw from it.
  randomness& random() { return random_; }
  // The condition every exchange of the main port goes through.
  networkPort& network() { return network_; }

  // Reached by tests and measurements, never through HTTP.
  const httpserver::router& routes() const { return routes_; }
  captcha::store& captchas() { return captchas_; }
  std::mutex& mu() { return mu_; }
  requestLedger& requests() { return requests_; }
  sessionRegistry& sessions() { return sessions_; }

 private:
  boost::system::error_code listenInspector(std::string& failure);

  settings settings_;
  logging::logger& log_;
  gatewayClock clock_;
  randomness random_;
  // The main port's network condition, with draws of its own; its observer when the
  // inspector is off.
  randomness networkRandom_;
  networkPort network_;
  networkOnly networkObserver_;
  // The program's state: the two tables and the one mutex that guards them.
  requestLedger requests_;
  sessionRegistry sessions_;
  std::mutex mu_;
  httpserver::router routes_;
  // Declared ahead of the store and the handlers' state, which its executor and its
  // handlers use; so it cannot be left to be destroyed last: the destructor shuts it
  // down first.
  httpserver::server server_;
  captcha::store captchas_;
  evictionNotice ledgerEvictions_;
  evictionNotice captchaEvictions_;
  configGate gate_;
  pairing pairing_;
  // Last, so that it goes first: it reads all of the above.
  std::unique_ptr<gateway::inspector> inspector_;
};

}  // namespace gateway
