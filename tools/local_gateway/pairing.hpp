// QR pairing: the registration long-poll and the scan that completes it.
#pragma once

#include "conventions.hpp"
#include "pairing_registry.hpp"

#include <boost/intrusive/list.hpp>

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
  // Its wait ran out: answered 408. A replaced one too, its Replaced set.
  virtual void timedOut(const pairingSession& s) noexcept = 0;

 protected:
  ~pairingWatch() = default;
};

struct pairing;

// A registration whose wait has not ended, listed so that a move of the clock reaches
// it: replaced and swept ones too, which no table holds any more. One lives in the
// frame of each registration (which never moves) and is listed, under `mu`, from its
// filing to its answer; a frame destroyed without being resumed takes it off the list.
// Its deadline is the wait limit counted from the filing on the sessions' clock, so
// that a move of the clock at any time after the filing shortens the wait.
class waitingRegistration : public boost::intrusive::list_base_hook<> {
 public:
  explicit waitingRegistration(pairing& p) noexcept : p_(p) {}
  ~waitingRegistration();
  waitingRegistration(const waitingRegistration&) = delete;
  waitingRegistration& operator=(const waitingRegistration&) = delete;

  void list(const tableLock&, std::shared_ptr<pairingSession> s, instant deadline);
  void unlist(const tableLock&) noexcept;
  // Set once listed, never changed.
  instant deadline() const noexcept { return deadline_; }
  // The session it waits for; nullptr once it is no longer listed.
  const std::shared_ptr<pairingSession>& session(const tableLock&) const noexcept { return session_; }
  // Ends its wait early, so that it reads the clock again. With `mu` held.
  void interrupt(const tableLock&) { session_->Done.interrupt(); }

 private:
  pairing& p_;
  std::shared_ptr<pairingSession> session_;  // while listed
  instant deadline_{};
};

// What the handlers work with: the session table under `mu`, the log, whoever watches
// (nullptr: nobody), and the registrations waiting (under `mu`).
struct pairing {
  std::mutex& mu;
  sessionRegistry& sessions;
  logging::logger& log;
  pairingDurations durations;
  pairingWatch* watch = nullptr;
  boost::intrusive::list<waitingRegistration, boost::intrusive::constant_time_size<true>> waiting{};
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
// Ends every registration waiting under the QR id at once, the one filed there and any
// it replaced: they are removed and answer 408. Gives their sessions; none when nothing
// waits there (none filed, or completed).
std::vector<std::shared_ptr<pairingSession>> expireRegistration(pairing& p, std::string_view qrUUID);
// The same for every waiting registration, replaced ones included.
std::vector<std::shared_ptr<pairingSession>> expireAllRegistrations(pairing& p);

// For a clock that moved ahead: every waiting registration reads it again, so that one
// whose wait limit has passed answers 408 at once, as its timer would, and the others
// wait what is left of their limit. Gives how many were waiting.
std::size_t clockMoved(pairing& p);

// POST /api/v1/generate_qr: files a session and waits for its scan.
boost::asio::awaitable<void> handleGenerateQR(pairing& p, replyWriter& w, request& r);
// POST /api/v1/scan_qr: hands a config to the waiting registration.
boost::asio::awaitable<void> handleScanQR(pairing& p, replyWriter& w, request& r);

}  // namespace gateway
