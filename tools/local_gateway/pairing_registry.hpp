// The pairing sessions: filed by QR id, swept when expired, completed by one scan.
#pragma once

#include "tables.hpp"

#include "async/completion_signal.hpp"
#include "http/exchange.hpp"
#include "json/json.hpp"
#include "text/string_hash.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gateway {

inline constexpr std::chrono::seconds pairingTTL{120};

// What the scanning installation hands over; written back unchanged as the waiting
// registration's reply.
struct pairingResult {
  std::string Config;
  std::optional<json::object> ServiceInfo;
  std::optional<json::textList> SupportedProto;
};

// What the inspector shows of a registration beyond what the session needs; kept only
// while the inspector is on. Presence is set under `mu` once the wait begins.
struct registrationShown {
  std::string InstallationUUID;
  std::string AppVersion;
  std::string OSVersion;
  std::chrono::system_clock::time_point RegisteredAt;
  httpserver::peerPresence Presence;
};

// One pairing session. QRUUID, ExpiresAt, Done and Shown are set before the session is
// filed and never change (but for Shown's Presence); Result, Completed, Expired and
// Replaced change only under `mu`, Result and Completed together with the firing of Done.
struct pairingSession {
  std::string QRUUID;
  instant ExpiresAt;
  async::completionSignal Done;
  std::shared_ptr<const pairingResult> Result;  // absent until completed
  bool Completed = false;
  bool Expired = false;   // ended by the inspector: Done fired without a result, answered 408
  bool Replaced = false;  // a later registration took its QR id
  std::unique_ptr<registrationShown> Shown;
};

// The session table. Every step expects the caller to hold `mu`.
class sessionRegistry {
 public:
  explicit sessionRegistry(clockFunction now = readClock) : now_(std::move(now)) {}

  instant now() const { return now_(); }

  // Removes every session expired at `now` (ExpiresAt strictly earlier). Costs time in
  // proportion to what has expired (logarithmic in the table for each), not to the
  // size of the table.
  void cleanupExpiredSessions(const tableLock&, instant now);
  // Files the session under its QR id, silently replacing any session filed there;
  // gives the one it replaced, if any.
  std::shared_ptr<pairingSession> file(const tableLock&, std::shared_ptr<pairingSession> session);
  // The session filed under the id when it is live at a clock reading taken after the
  // look-up; nullptr otherwise (an expired session found stays filed).
  std::shared_ptr<pairingSession> findLive(const tableLock&, std::string_view qrUUID) const;
  // Removes the entry for the session's QR id only if it maps to this very session.
  void removeIfSame(const tableLock&, const std::shared_ptr<pairingSession>& session);

  std::size_t size(const tableLock&) const { return table_.size(); }
  // Up to `limit` filed sessions that are not completed, in no particular order.
  std::vector<std::shared_ptr<pairingSession>> waiting(const tableLock&, std::size_t limit) const;
  std::shared_ptr<pairingSession> filed(const tableLock&, std::string_view qrUUID) const;

 private:
  // A table entry: the session, and where it stands in the expiry order.
  struct entry {
    std::shared_ptr<pairingSession> session;
    std::size_t position = 0;
  };
  // The filed sessions ordered by ExpiresAt, soonest first: a binary heap with one
  // element per table entry. Entries know their place in it, so a session that leaves
  // the table leaves the order at once, and the order holds no copies of QR ids.
  struct expiry {
    instant at;
    entry* filed;
  };
  using slot = std::unordered_map<std::string_view, entry, text::stringHash, std::equal_to<>>::iterator;

  void erase(slot it);
  void place(std::size_t position, expiry e);
  void siftUp(std::size_t position);
  void siftDown(std::size_t position);

  clockFunction now_;
  // Keyed by a view of the filed session's own QRUUID, which never changes while the
  // session is filed.
  std::unordered_map<std::string_view, entry, text::stringHash, std::equal_to<>> table_;
  std::vector<expiry> byExpiry_;
};

}  // namespace gateway
