// The pairing sessions: filed by QR id, swept when expired, completed by one scan.
#pragma once

#include "tables.hpp"

#include "async/completion_signal.hpp"
#include "json/json.hpp"

#include <memory>
#include <optional>
#include <queue>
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

// One pairing session. QRUUID, ExpiresAt and Done are set before the session is filed
// and never change; Result and Completed change only under `mu`, together with the
// firing of Done.
struct pairingSession {
  std::string QRUUID;
  instant ExpiresAt;
  async::completionSignal Done;
  std::shared_ptr<const pairingResult> Result;  // absent until completed
  bool Completed = false;
};

// The session table. Every step expects the caller to hold `mu`.
class sessionRegistry {
 public:
  explicit sessionRegistry(clockFunction now = readClock) : now_(std::move(now)) {}

  instant now() const { return now_(); }

  // Removes every session expired at `now` (ExpiresAt strictly earlier). Costs time in
  // proportion to what has expired, not to the size of the table.
  void cleanupExpiredSessions(const tableLock&, instant now);
  // Files the session under its QR id, silently replacing any session filed there.
  void file(const tableLock&, std::shared_ptr<pairingSession> session);
  // The session filed under the id when it is live at a clock reading taken after the
  // look-up; nullptr otherwise (an expired session found stays filed).
  std::shared_ptr<pairingSession> findLive(const tableLock&, std::string_view qrUUID) const;
  // Removes the entry for the session's QR id only if it maps to this very session.
  void removeIfSame(const tableLock&, const std::shared_ptr<pairingSession>& session);

  std::size_t size(const tableLock&) const { return table_.size(); }
  std::shared_ptr<pairingSession> filed(const tableLock&, std::string_view qrUUID) const;

 private:
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // One entry per filing, ordered soonest expiry first. Entries of sessions that were
  // replaced or removed meanwhile are dropped when they come up: the sweep then checks
  // whatever the table holds under that id against its own ExpiresAt.
  struct expiry {
    instant at;
    std::string qrUUID;
    bool operator>(const expiry& other) const { return at > other.at; }
  };

  clockFunction now_;
  std::unordered_map<std::string, std::shared_ptr<pairingSession>, hash, std::equal_to<>> table_;
  std::priority_queue<expiry, std::vector<expiry>, std::greater<>> byExpiry_;
};

}  // namespace gateway
