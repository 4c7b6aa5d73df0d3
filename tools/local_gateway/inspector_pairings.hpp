// The inspector's view of QR pairing: the waiting registrations it lists, scans and
// expires, and the `pairing` events of their lives.
#pragma once

#include "event_stream.hpp"
#include "inspector_actions.hpp"
#include "gateway_clock.hpp"
#include "inspector_routes.hpp"
#include "pairing.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace gateway {

class pairingDesk final : public pairingWatch {
 public:
  pairingDesk(pairing& pairings, eventHub& events, inspectorActions& actions, const gatewayClock& gatewayTime)
      : pairings_(pairings), events_(events), actions_(actions), clock_(gatewayTime) {}
  pairingDesk(const pairingDesk&) = delete;
  pairingDesk& operator=(const pairingDesk&) = delete;

  // GET /api/pairings, POST /api/pairings/{qr_uuid}/scan and …/expire.
  void addRoutes(apiRoutes& routes);

  // Ends every waiting registration, replaced ones included (a reset); gives how many
  // it ended.
  std::size_t expireAll(std::string_view cause);
  // Ends the registrations waiting under one QR id, replaced ones included (a reset
  // scoped to it); gives how many it ended.
  std::size_t expireUnder(std::string_view qrUUID, std::string_view cause);

  void registered(const pairingSession& s) noexcept override;
  void replaced(const pairingSession& s) noexcept override;
  void completed(const pairingSession& s) noexcept override;
  void timedOut(const pairingSession& s) noexcept override;

 private:
  void list(replyWriter& w, std::size_t limit);
  boost::asio::awaitable<void> scan(replyWriter& w, request& r, std::string_view qrUUID);
  void expire(replyWriter& w, std::string_view qrUUID);
  // Publishes one `pairing` event; a failure to tell is the event stream's loss alone.
  // `replaced` tells of an ended registration that a later one had replaced.
  void publish(std::string_view event, const pairingSession& s, std::string_view cause = {},
               bool replaced = false) noexcept;

  pairing& pairings_;
  eventHub& events_;
  inspectorActions& actions_;
  const gatewayClock& clock_;
};

}  // namespace gateway
