// The inspector: a second HTTP port that shows what the main port was sent and
// answered, the program's live state (challenges, ledger, waiting registrations), and
// steers it (scan or expire a registration, fault rules, reset). Off unless asked for.
#pragma once

#include "config_gate.hpp"
#include "event_stream.hpp"
#include "fault_rules.hpp"
#include "journal.hpp"
#include "pairing.hpp"
#include "request_ledger.hpp"

#include "captcha/captcha_store.hpp"
#include "http/observer.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace gateway {

// What the inspector reads and steers: the program's tables, under the same locks as
// the handlers take.
struct inspectedState {
  std::mutex& mu;
  requestLedger& requests;
  captcha::store& captchas;
  pairing& pairings;
  logging::logger& log;
};

// The most recent challenges that GET /api/captchas lists.
inline constexpr std::size_t indexedChallenges = 1000;
inline constexpr std::size_t maxListed = 1000;

class inspector final : public httpserver::exchangeObserver, public challengeWatch, public pairingWatch {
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

  // Of the config gate and the pairing handlers.
  void issued(std::string_view id, std::string_view ledgerKey) noexcept override;
  void registered(const pairingSession& s) noexcept override;
  void replaced(const pairingSession& s) noexcept override;
  void completed(const pairingSession& s) noexcept override;
  void timedOut(const pairingSession& s) noexcept override;

  // Whether a request with this Host (and, for one that changes state, this Origin)
  // may be served.
  bool hostAllowed(std::string_view host) const;
  static bool originAllowed(std::string_view origin, std::string_view host);

  const journal& exchanges() const { return journal_; }

 private:
  struct issuedChallenge {
    std::string id;
    std::string ledgerKey;
    wallClock::time_point issued;
  };

  boost::asio::awaitable<void> handle(replyWriter& w, request& r);
  boost::asio::awaitable<void> route(replyWriter& w, request& r, std::string_view path);
  void listExchanges(replyWriter& w, const request& r);
  void listCaptchas(replyWriter& w);
  void showCaptcha(replyWriter& w, std::string_view id);
  void listLedger(replyWriter& w, const request& r);
  void listPairings(replyWriter& w, const request& r);
  boost::asio::awaitable<void> scan(replyWriter& w, request& r, std::string_view qrUUID);
  void expire(replyWriter& w, std::string_view qrUUID);
  void listFaults(replyWriter& w);
  boost::asio::awaitable<void> addFault(replyWriter& w, request& r);
  void removeFault(replyWriter& w, std::string_view id);
  void removeAllFaults(replyWriter& w);
  void reset(replyWriter& w);
  std::string greeting() const;

  void removedChallenge(std::string_view id, captcha::removal why) noexcept;
  void publishExchange(const journalEntry& x);
  // Files a change of the exchange; with `tell`, also as an event.
  void update(std::uint64_t key, const httpserver::exchangeView& x, bool tell) noexcept;
  void publishPairing(std::string_view event, const pairingSession& s, std::string_view cause = {});

  inspectedState state_;
  journal journal_;
  faultRules faults_;
  eventHub events_;

  std::mutex indexMu_;
  std::list<issuedChallenge> index_;  // oldest first
  std::unordered_map<std::string_view, std::list<issuedChallenge>::iterator, text::stringHash, std::equal_to<>>
      indexByID_;

  boost::asio::ip::tcp::endpoint bound_;
  httpserver::router routes_;
  // Last: its handlers use everything above, and it is shut down first.
  httpserver::server server_;
};

}  // namespace gateway
