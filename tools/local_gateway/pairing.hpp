// QR pairing: the registration long-poll and the scan that completes it.
#pragma once

#include "conventions.hpp"
#include "pairing_registry.hpp"

#include <chrono>
#include <mutex>

namespace gateway {

inline constexpr std::chrono::seconds longPollWaitLimit{120};

struct pairingDurations {
  std::chrono::nanoseconds ttl = pairingTTL;
  std::chrono::nanoseconds waitLimit = longPollWaitLimit;
};

// Told of the registrations' lives (the inspector); every call comes with `mu` released.
class pairingWatch {
 public:
  // Filed and logged; its Shown is set.
  virtual void registered(const pairingSession& s) noexcept = 0;
  // A later registration took the QR id of this one, which waits on, unreachable.
  virtual void replaced(const pairingSession& s) noexcept = 0;
  // A scan completed it (logged COMPLETED).
  virtual void completed(const pairingSession& s) noexcept = 0;
  // Its wait ran out: answered 408.
  virtual void timedOut(const pairingSession& s) noexcept = 0;

 protected:
  ~pairingWatch() = default;
};

// What the handlers work with: the session table under `mu`, the log, and whoever
// watches (nullptr: nobody).
struct pairing {
  std::mutex& mu;
  sessionRegistry& sessions;
  logging::logger& log;
  pairingDurations durations;
  pairingWatch* watch = nullptr;
};

struct generateQRRequest {
  std::string QRUUID;
  std::string InstallationUUID;
  std::string AppVersion;
  std::string OSVersion;
};

struct authData {
  std::string APIKey;
};

struct scanQRRequest {
  std::string QRUUID;
  std::string Config;
  std::optional<json::object> ServiceInfo;
  std::optional<json::textList> SupportedProto;
  authData AuthData;
  std::string InstallationUUID;
  std::string AppVersion;
  std::string OSVersion;
};

bool validateGenerateQRRequest(const generateQRRequest& req);
bool validateScanQRRequest(const scanQRRequest& req);

// What a scan does once its request is checked: completes the live session filed under
// the QR id with `result`, logs it and gives 200; 404 when none is filed or live, 409
// when it is completed already.
int completeRegistration(pairing& p, std::string_view qrUUID, std::shared_ptr<const pairingResult> result);
// Ends the registration waiting under the QR id at once: it is removed and answers 408.
// False when none waits there (none filed, or completed).
bool expireRegistration(pairing& p, std::string_view qrUUID);
// The same for every waiting registration; gives their sessions.
std::vector<std::shared_ptr<pairingSession>> expireAllRegistrations(pairing& p);

// POST /api/v1/generate_qr: files a session and waits for its scan.
boost::asio::awaitable<void> handleGenerateQR(pairing& p, replyWriter& w, request& r);
// POST /api/v1/scan_qr: hands a config to the waiting registration.
boost::asio::awaitable<void> handleScanQR(pairing& p, replyWriter& w, request& r);

}  // namespace gateway
