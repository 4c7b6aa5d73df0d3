#include "pairing.hpp"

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
// the sweep, and logs it.
std::shared_ptr<pairingSession> fileSession(pairing& p, std::string qrUUID) {
  auto session = std::make_shared<pairingSession>();
  session->QRUUID = std::move(qrUUID);
  session->ExpiresAt = p.sessions.now() + p.durations.ttl;
  {
    const tableLock hold(p.mu);
    p.sessions.cleanupExpiredSessions(hold, p.sessions.now());
    p.sessions.file(hold, session);
  }
  p.log.line("pairing REGISTERED uuid=%s ttl=%s", shortID(session->QRUUID), std::chrono::nanoseconds(p.durations.ttl));
  return session;
}

// Takes the stored result, removes the session if the table still holds this very one,
// and answers.
void answerRegistration(pairing& p, replyWriter& w, const std::shared_ptr<pairingSession>& session, bool completed) {
  std::shared_ptr<const pairingResult> result;
  {
    const tableLock hold(p.mu);
    if (completed) result = session->Result;
    p.sessions.removeIfSame(hold, session);
  }
  if (!completed) {
    writeMessage(w, 408, "Request Timeout: No config received within the allowed time.");
  } else if (!result) {
    writeMessage(w, 500, "Internal Server Error: Pairing completed without payload.");
  } else {
    writePairingResult(w, *result);
  }
}

// Reads and checks a registration, then builds its session, files it and logs it; the
// session, or nullptr after answering the refusal.
boost::asio::awaitable<std::shared_ptr<pairingSession>> registerSession(pairing& p, replyWriter& w, request& r) {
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
  co_return fileSession(p, std::move(req.QRUUID));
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
  const std::shared_ptr<pairingSession> session = co_await registerSession(p, w, r);
  if (!session) co_return;
  // Nothing else is read from this connection until the reply is written.
  r.beginLongWait(p.durations.waitLimit);
  const bool completed = co_await session->Done.waitFor(p.durations.waitLimit);
  answerRegistration(p, w, session, completed);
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
  const std::size_t configLength = req.Config.size();
  auto result = std::make_shared<const pairingResult>(
      pairingResult{std::move(req.Config), std::move(req.ServiceInfo), std::move(req.SupportedProto)});

  int status = 200;
  {
    const tableLock hold(p.mu);
    p.sessions.cleanupExpiredSessions(hold, p.sessions.now());
    const std::shared_ptr<pairingSession> session = p.sessions.findLive(hold, req.QRUUID);
    if (!session) {
      status = 404;
    } else if (session->Completed) {
      status = 409;
    } else {
      session->Result = std::move(result);
      session->Completed = true;
      session->Done.fire();
    }
  }
  switch (status) {
    case 404: writeMessage(w, 404, "Not Found: QR session not found or expired."); break;
    case 409: writeMessage(w, 409, "Conflict: Config already submitted for this QR session."); break;
    default:
      p.log.line("pairing COMPLETED uuid=%s config_len=%d", shortID(req.QRUUID), configLength);
      writeMessage(w, 200, "OK");
  }
}

}  // namespace gateway
