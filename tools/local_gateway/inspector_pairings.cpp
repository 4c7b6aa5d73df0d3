#include "inspector_pairings.hpp"

#include "inspector_json.hpp"
#include "inspector_query.hpp"

#include <algorithm>

namespace gateway {
namespace {

// `expires`: when its time is up as the gateway's clock counts it (for a replaced one,
// whose scan goes to the one that replaced it, when it is answered 408).
void writePairingFields(json::writer& out, const pairingSession& s, bool connected, bool replaced,
                        std::chrono::system_clock::time_point expires) {
  out.key("qr_uuid");
  writeShown(out, s.QRUUID);
  const registrationShown empty{};
  const registrationShown& shown = s.Shown ? *s.Shown : empty;
  out.key("installation_uuid");
  writeShown(out, shown.InstallationUUID);
  out.key("app_version");
  writeShown(out, shown.AppVersion);
  out.key("os_version");
  writeShown(out, shown.OSVersion);
  out.key("registered");
  out.string(rfc3339(shown.RegisteredAt));
  out.key("expires");
  out.string(rfc3339(expires));
  out.key("client_connected");
  out.boolean(connected);
  out.key("replaced");
  out.boolean(replaced);
}

std::string qrEventReply(std::string_view qrUUID, std::string_view event) {
  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("qr_uuid");
  writeShown(out, qrUUID);
  out.key("event");
  out.string(event);
  out.endObject();
  return text;
}

}  // namespace

void pairingDesk::addRoutes(apiRoutes& routes) {
  routes.add("GET", "pairings", [this](replyWriter& w, request& r, std::string_view) {
    const auto q = queryParams::read(w, r, {"limit"});
    if (!q) return;
    if (const auto limit = q->count(w, "limit", 1000, 1, 10'000)) list(w, *limit);
  });
  routes.add("POST", "pairings/{}/scan",
             apiHandler([this](replyWriter& w, request& r, std::string_view qr) { return scan(w, r, qr); }));
  routes.add("POST", "pairings/{}/expire",
             [this](replyWriter& w, request&, std::string_view qr) { expire(w, qr); });
}

// Read from the list of waiting registrations, which holds the replaced ones too: each
// is listed while its wait lasts, the others while a scan can still find them.
void pairingDesk::list(replyWriter& w, std::size_t limit) {
  struct waiting {
    std::shared_ptr<pairingSession> session;
    httpserver::peerPresence presence;
    bool replaced;
    instant ends;
  };
  std::vector<waiting> listed;
  const instant now = pairings_.sessions.now();
  {
    const tableLock hold(pairings_.mu);
    for (const waitingRegistration& r : pairings_.waiting) {
      if (listed.size() >= limit) break;
      const std::shared_ptr<pairingSession>& s = r.session(hold);
      if (!s || s->Completed || s->Expired) continue;
      const instant ends = s->Replaced ? r.deadline() : s->ExpiresAt;
      if (now > ends) continue;
      httpserver::peerPresence presence = s->Shown ? s->Shown->Presence : httpserver::peerPresence();
      listed.push_back({s, std::move(presence), s->Replaced, ends});
    }
  }
  // The rest of what is read below never changes once a session is filed.
  std::stable_sort(listed.begin(), listed.end(), [](const waiting& a, const waiting& b) { return a.ends < b.ends; });
  std::string text;
  json::writer out(text);
  out.beginArray();
  for (const waiting& x : listed) {
    out.beginObject();
    writePairingFields(out, *x.session, x.presence.connected(), x.replaced, clock_.wallTimeOf(x.ends));
    out.endObject();
  }
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

boost::asio::awaitable<void> pairingDesk::scan(replyWriter& w, request& r, std::string_view qrUUID) {
  const std::string qr(qrUUID);  // the path goes with the request's buffers
  const std::optional<std::string> body = co_await r.readBody();
  pairingResult result;
  const json::binding fields[] = {
      json::text("config", result.Config),
      json::genericObject("service_info", result.ServiceInfo),
      json::texts("supported_protocols", result.SupportedProto),
  };
  if (!body || !json::readRecord(*body, fields) || result.Config.empty() || !result.ServiceInfo ||
      !result.SupportedProto) {
    writeInspectorError(w, 400,
                        "the body must be a JSON object with config (a non-empty string), service_info (an object) "
                        "and supported_protocols (a list of strings)");
    co_return;
  }
  const int status = completeRegistration(pairings_, qr, std::make_shared<const pairingResult>(std::move(result)));
  if (status != 200) {
    writeInspectorError(w, 404, "no registration waits under this id");
    co_return;
  }
  actions_.record("scan", qrEventReply(qr, "completed"));
  writeInspectorJSON(w, 200, qrEventReply(qr, "completed"));
}

void pairingDesk::expire(replyWriter& w, std::string_view qrUUID) {
  const auto ended = expireRegistration(pairings_, qrUUID);
  if (ended.empty()) {
    writeInspectorError(w, 404, "no registration waits under this id");
    return;
  }
  // Once ended, a session is in no table, and nothing changes its Replaced any more.
  for (const auto& s : ended) publish("expired", *s, "inspector", s->Replaced);
  actions_.record("expire", qrEventReply(qrUUID, "expired"));
  writeInspectorJSON(w, 200, qrEventReply(qrUUID, "expired"));
}

std::size_t pairingDesk::expireUnder(std::string_view qrUUID, std::string_view cause) {
  const auto ended = expireRegistration(pairings_, qrUUID);
  for (const auto& s : ended) publish("expired", *s, cause, s->Replaced);
  return ended.size();
}

std::size_t pairingDesk::expireAll(std::string_view cause) {
  const auto ended = expireAllRegistrations(pairings_);
  for (const auto& s : ended) publish("expired", *s, cause, s->Replaced);
  return ended.size();
}

void pairingDesk::publish(std::string_view event, const pairingSession& s, std::string_view cause,
                          bool replaced) noexcept {
  try {
    if (!events_.active()) return;
    std::string data;
    json::writer out(data);
    out.beginObject();
    out.key("event");
    out.string(event);
    if (event == "registered") {
      writePairingFields(out, s, true, false, clock_.wallTimeOf(s.ExpiresAt));
    } else {
      out.key("qr_uuid");
      writeShown(out, s.QRUUID);
    }
    if (!cause.empty()) {
      out.key("cause");
      out.string(cause);
    }
    if (replaced) {
      out.key("replaced");
      out.boolean(true);
    }
    out.endObject();
    events_.publish("pairing", data);
  } catch (...) {
  }
}

void pairingDesk::registered(const pairingSession& s) noexcept { publish("registered", s); }
void pairingDesk::replaced(const pairingSession& s) noexcept { publish("replaced", s); }
void pairingDesk::completed(const pairingSession& s) noexcept { publish("completed", s); }
// Its registration has left the table and the list under `mu`: Replaced is settled.
void pairingDesk::timedOut(const pairingSession& s) noexcept { publish("expired", s, "timeout", s.Replaced); }

}  // namespace gateway
