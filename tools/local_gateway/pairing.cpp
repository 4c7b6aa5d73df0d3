#include "pairing.hpp"

#include <limits>

namespace gateway {
namespace {

constexpr std::string_view badRequest =
    "Bad Request. The payload is missing required fields or contains invalid values.";

void writePairingResult(replyWriter& w, const pairingResult& result) {
  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("config");
  out.string(result.Config);
  out.key("service_info");
  out.genericObject(result.ServiceInfo);
  out.key("supported_protocols");
  out.texts(result.SupportedProto);
  out.endObject();
  const bool encoded = out.ok();
  writeJSONText(w, 200, std::move(text), encoded);
}

// The registration's steps before and after its wait are functions of their own, so
// that the handler's frame, which stays for the whole wait, holds none of what they use.

// Builds the session (its expiry from a clock reading taken before `mu`), files it after
// the sweep and lists its wait, and logs it.
std::shared_ptr<pairingSession> fileSession(pairing& p, waitingRegistration& listed, generateQRRequest& req) {
  auto session = std::make_shared<pairingSession>();
  session->QRUUID = std::move(req.QRUUID);
  session->ExpiresAt = p.sessions.now() + p.durations.ttl;
  if (p.watch != nullptr) {
    session->Shown = std::make_unique<registrationShown>(registrationShown{
        std::move(req.InstallationUUID), std::move(req.AppVersion), std::move(req.OSVersion),
        std::chrono::system_clock::now(), {}});
  }
  std::shared_ptr<pairingSession> replaced;
  {
    const tableLock hold(p.mu);
    const instant now = p.sessions.now();
    p.sessions.cleanupExpiredSessions(hold, now);
    replaced = p.sessions.file(hold, session);
    if (replaced) replaced->Replaced = true;
    listed.list(hold, session, now + p.durations.waitLimit);
  }
  p.log.line("pairing REGISTERED uuid=%s ttl=%s", shortID(session->QRUUID), std::chrono::nanoseconds(p.durations.ttl));
  if (p.watch != nullptr) {
    if (replaced) p.watch->replaced(*replaced);
    p.watch->registered(*session);
  }
  return session;
}

// Takes the stored result, removes the session if the table still holds this very one,
// and answers.
// A session that the inspector expired fired its signal without a result: it answers
// as one whose wait ran out.
void answerRegistration(pairing& p, replyWriter& w, waitingRegistration& listed,
                        const std::shared_ptr<pairingSession>& session, bool completed) {
  std::shared_ptr<const pairingResult> result;
  bool timedOut = false;
  {
    const tableLock hold(p.mu);
    listed.unlist(hold);
    if (session->Expired) completed = false;
    if (completed) result = session->Result;
    timedOut = !completed && !session->Expired;
    p.sessions.removeIfSame(hold, session);
  }
  if (timedOut && p.watch != nullptr) p.watch->timedOut(*session);
  if (!completed) {
    // A client that meets a 408 on a connection it reuses may send the request again by
    // itself, filing the registration anew: the connection ends with this reply.
    w.closeAfterReply();
    writeMessage(w, 408, "Request Timeout: No config received within the allowed time.");
  } else if (!result) {
    writeMessage(w, 500, "Internal Server Error: Pairing completed without payload.");
  } else {
    writePairingResult(w, *result);
  }
}

// Reads and checks a registration, then builds its session, files it and logs it; the
// session, or nullptr after answering the refusal.
boost::asio::awaitable<std::shared_ptr<pairingSession>> registerSession(pairing& p, waitingRegistration& listed,
                                                                        replyWriter& w, request& r) {
  generateQRRequest req;
  const json::binding fields[] = {
      json::text("qr_uuid", req.QRUUID),
      json::text("installation_uuid", req.InstallationUUID),
      json::text("app_version", req.AppVersion),
      json::text("os_version", req.OSVersion),
  };
  if (!co_await readJSONBody(r, fields)) {
    plainTextError(w, "json", 400);
    co_return nullptr;
  }
  if (!validateGenerateQRRequest(req)) {
    writeMessage(w, 400, badRequest);
    co_return nullptr;
  }
  co_return fileSession(p, listed, req);
}

}  // namespace

bool validateGenerateQRRequest(const generateQRRequest& req) {
  return !req.QRUUID.empty() && !req.InstallationUUID.empty() && !req.AppVersion.empty() && !req.OSVersion.empty();
}

bool validateScanQRRequest(const scanQRRequest& req) {
  return !req.QRUUID.empty() && !req.Config.empty() && req.ServiceInfo.has_value() &&
         req.SupportedProto.has_value() && !req.AuthData.APIKey.empty() && !req.InstallationUUID.empty() &&
         !req.AppVersion.empty() && !req.OSVersion.empty();
}

boost::asio::awaitable<void> handleGenerateQR(pairing& p, replyWriter& w, request& r) {
  if (!requirePost(w, r)) co_return;
  waitingRegistration listed(p);
  const std::shared_ptr<pairingSession> session = co_await registerSession(p, listed, w, r);
  if (!session) co_return;
  // Nothing else is read from this connection until the reply is written.
  const httpserver::peerPresence presence = r.beginLongWait(p.durations.waitLimit);
  if (session->Shown) {
    const tableLock hold(p.mu);
    session->Shown->Presence = presence;
  }
  // The whole limit, unless a move of the clock interrupts it: then only what is left
  // until the deadline, if anything.
  bool completed = co_await session->Done.waitFor(p.durations.waitLimit);
  while (!completed) {
    const std::chrono::nanoseconds left = listed.deadline() - p.sessions.now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    completed = co_await session->Done.waitFor(left);
  }
  answerRegistration(p, w, listed, session, completed);
}

boost::asio::awaitable<void> handleScanQR(pairing& p, replyWriter& w, request& r) {
  if (!requirePost(w, r)) co_return;
  scanQRRequest req;
  const json::binding auth[] = {json::text("api_key", req.AuthData.APIKey)};
  const json::binding fields[] = {
      json::text("qr_uuid", req.QRUUID),
      json::text("config", req.Config),
      json::genericObject("service_info", req.ServiceInfo),
      json::texts("supported_protocols", req.SupportedProto),
      json::record("auth_data", auth),
      json::text("installation_uuid", req.InstallationUUID),
      json::text("app_version", req.AppVersion),
      json::text("os_version", req.OSVersion),
  };
  if (!co_await readJSONBody(r, fields)) {
    plainTextError(w, "json", 400);
    co_return;
  }
  if (!validateScanQRRequest(req)) {
    writeMessage(w, 400, badRequest);
    co_return;
  }
  if (req.AuthData.APIKey == "invalid") {
    writeJSON(w, 403, json::object{{"detail", "Forbidden: Invalid API key or unauthorized request."}});
    co_return;
  }

  // Made before `mu` is taken so that the lock covers the table work alone; nobody
  // sees it until it is stored.
  auto result = std::make_shared<const pairingResult>(
      pairingResult{std::move(req.Config), std::move(req.ServiceInfo), std::move(req.SupportedProto)});
  switch (completeRegistration(p, req.QRUUID, std::move(result))) {
    case 404: writeMessage(w, 404, "Not Found: QR session not found or expired."); break;
    case 409: writeMessage(w, 409, "Conflict: Config already submitted for this QR session."); break;
    default: writeMessage(w, 200, "OK");
  }
}

int completeRegistration(pairing& p, std::string_view qrUUID, std::shared_ptr<const pairingResult> result) {
  const std::size_t configLength = result->Config.size();
  int status = 200;
  std::shared_ptr<pairingSession> session;
  {
    const tableLock hold(p.mu);
    p.sessions.cleanupExpiredSessions(hold, p.sessions.now());
    session = p.sessions.findLive(hold, qrUUID);
    if (!session) {
      status = 404;
    } else if (session->Completed) {
      status = 409;
    } else {
      // Fired first: should that fail, the session stays as it was, for another scan.
      session->Done.fire();
      session->Result = std::move(result);
      session->Completed = true;
    }
  }
  if (status != 200) return status;
  p.log.line("pairing COMPLETED uuid=%s config_len=%d", shortID(qrUUID), configLength);
  if (p.watch != nullptr) p.watch->completed(*session);
  return status;
}

waitingRegistration::~waitingRegistration() {
  if (!session_) return;
  const tableLock hold(p_.mu);
  unlist(hold);
}

void waitingRegistration::list(const tableLock&, std::shared_ptr<pairingSession> s, instant deadline) {
  session_ = std::move(s);
  deadline_ = deadline;
  p_.waiting.push_back(*this);
}

void waitingRegistration::unlist(const tableLock&) noexcept {
  if (!session_) return;
  p_.waiting.erase(p_.waiting.iterator_to(*this));
  session_.reset();
}

std::size_t clockMoved(pairing& p) {
  const tableLock hold(p.mu);
  for (waitingRegistration& w : p.waiting) {
    try {
      w.interrupt(hold);
    } catch (...) {
      // Out of memory for its wake-up: it answers when its timer runs out, as before.
    }
  }
  return p.waiting.size();
}

namespace {

// Whether a session's registration may still be ended: neither completed nor ended.
bool endable(const pairingSession& s) noexcept { return !s.Completed && !s.Expired; }

// With `mu` held: marks the session ended, takes it out of the table (when it is the
// one filed) and wakes its registration, which then answers 408.
void expire(const tableLock& hold, pairing& p, const std::shared_ptr<pairingSession>& session) {
  session->Done.fire();  // first: should it fail, the session stays as it was
  session->Expired = true;
  p.sessions.removeIfSame(hold, session);
}

}  // namespace

// A replaced registration is in no table: only the list of waiting registrations
// reaches it. Walking that list costs one step per waiting registration, which only
// the inspector's controls pay.
std::vector<std::shared_ptr<pairingSession>> expireRegistration(pairing& p, std::string_view qrUUID) {
  std::vector<std::shared_ptr<pairingSession>> ended;
  const tableLock hold(p.mu);
  if (auto filed = p.sessions.filed(hold, qrUUID); filed && endable(*filed)) {
    ended.push_back(filed);
    expire(hold, p, filed);
  }
  for (waitingRegistration& w : p.waiting) {
    const auto& session = w.session(hold);
    if (session && session->QRUUID == qrUUID && endable(*session)) {
      ended.push_back(session);
      expire(hold, p, session);
    }
  }
  return ended;
}

std::vector<std::shared_ptr<pairingSession>> expireAllRegistrations(pairing& p) {
  const tableLock hold(p.mu);
  // Every filed session that is not completed has its registration listed, but for one
  // whose frame went without an answer (the server shutting down): both are walked.
  auto ended = p.sessions.waiting(hold, std::numeric_limits<std::size_t>::max());
  ended.reserve(ended.size() + p.waiting.size());
  for (const auto& session : ended) expire(hold, p, session);
  for (waitingRegistration& w : p.waiting) {
    const auto& session = w.session(hold);
    if (session && endable(*session)) {
      expire(hold, p, session);
      ended.push_back(session);
    }
  }
  return ended;
}

}  // namespace gateway
