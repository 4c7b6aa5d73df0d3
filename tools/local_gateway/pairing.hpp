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

// What the handlers work with: the session table under `mu`, and the log.
struct pairing {
  std::mutex& mu;
  sessionRegistry& sessions;
  logging::logger& log;
  pairingDurations durations;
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

// POST /api/v1/generate_qr: files a session and waits for its scan.
boost::asio::awaitable<void> handleGenerateQR(pairing& p, replyWriter& w, request& r);
// POST /api/v1/scan_qr: hands a config to the waiting registration.
boost::asio::awaitable<void> handleScanQR(pairing& p, replyWriter& w, request& r);

}  // namespace gateway
