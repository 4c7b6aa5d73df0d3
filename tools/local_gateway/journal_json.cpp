#include "journal_entry.hpp"

#include "inspector_json.hpp"

namespace gateway {

namespace {

using httpserver::exchangeState;
using httpserver::intervention;

void writeHeaders(json::writer& out, const headerList& h) {
  out.beginArray();
  for (std::size_t i = 0; i < h.size(); ++i) {
    out.beginArray();
    out.string(h.name(i));
    out.string(h.value(i));
    out.endArray();
  }
  out.endArray();
}


}  // namespace

// The rule's action, as the HTTP layer was asked for it.
std::string_view actionName(const intervention& act) noexcept {
  switch (act.what) {
    case intervention::action::delay: return "delay";
    case intervention::action::status: return "status";
    case intervention::action::reset: return "reset";
    case intervention::action::hang: return "hang";
    case intervention::action::garbage: return "garbage";
    case intervention::action::empty: return "empty";
    case intervention::action::none: break;
  }
  if (act.replyRate != 0) return "throttle";
  if (act.cutAfter) return "cut";
  return "none";
}

void writeFault(json::writer& out, const appliedFault& f, std::string_view reason) {
  const intervention& act = f.act;
  const std::string_view action = actionName(act);
  const auto number = [&](std::string_view key, std::uint64_t n) {
    out.key(key);
    out.number(static_cast<double>(n));
  };
  out.beginObject();
  number("id", f.id);
  out.key("action");
  out.string(action);
  // The delay as the rule gave it, and with a jitter the one drawn for this exchange.
  if (f.ms || action == "delay") number("ms", static_cast<std::uint64_t>((f.ms ? *f.ms : act.delay).count()));
  if (f.jitter.count() > 0) {
    number("jitter_ms", static_cast<std::uint64_t>(f.jitter.count()));
    number("delay_ms", static_cast<std::uint64_t>(act.delay.count()));
  }
  if (act.what == intervention::action::status) number("status", static_cast<std::uint64_t>(act.status));
  if (action == "throttle") {
    number("rate", act.replyRate);
    out.key("request");
    out.boolean(act.bodyRate != 0);
  }
  if (act.cutAfter) {
    number("after", *act.cutAfter);
    // The reply stops exactly there, when it is that long.
    if (reason == "reply cut by a fault") number("cut_at", *act.cutAfter);
  }
  out.endObject();
}

std::string_view stateName(exchangeState s) noexcept {
  switch (s) {
    case exchangeState::waiting: return "waiting";
    case exchangeState::answered: return "answered";
    case exchangeState::refused: return "refused";
    case exchangeState::gone: return "gone";
  }
  return "waiting";
}

void writeExchange(json::writer& out, const journalEntry& x) {
  const journalEntry::head& h = *x.request;
  out.beginObject();
  out.key("seq");
  out.number(static_cast<double>(x.seq));
  out.key("connection");
  out.number(static_cast<double>(h.connection));
  out.key("peer");
  out.string(h.peer);
  out.key("received");
  out.string(rfc3339(h.received));
  out.key("method");
  out.string(h.method);
  out.key("target");
  out.string(h.target);
  out.key("path");
  out.string(h.path());
  out.key("version");
  out.string(h.version == 10 ? "HTTP/1.0" : "HTTP/1.1");
  out.key("request_headers");
  writeHeaders(out, h.headers);
  out.key("request_body");
  if (x.requestBody) {
    writeBody(out, x.requestBody->body.bytes, x.requestBody->body.length);
  } else {
    writeBody(out, {}, 0);
  }
  out.key("state");
  out.string(stateName(x.state));
  out.key("reason");
  if (x.state == exchangeState::refused) {
    out.string(x.reasonText());
  } else {
    out.null();
  }
  out.key("status");
  if (x.answer) {
    out.number(x.answer->status);
  } else {
    out.null();
  }
  out.key("reply_headers");
  writeHeaders(out, x.answer ? x.answer->headers : headerList());
  out.key("reply_body");
  if (x.answer) {
    writeBody(out, x.answer->body.bytes, x.answer->body.length);
  } else {
    writeBody(out, {}, 0);
  }
  out.key("duration_us");
  if (x.state == exchangeState::waiting) {
    out.null();
  } else {
    out.number(static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(x.duration).count()));
  }
  out.key("wait_until");
  if (x.waitingUntil && x.state == exchangeState::waiting) {
    out.string(rfc3339(*x.waitingUntil));
  } else {
    out.null();
  }
  out.key("client_connected");
  out.boolean(x.peerConnected);
  out.key("fault");
  if (x.fault) {
    writeFault(out, *x.fault, x.reasonText());
  } else {
    out.null();
  }
  out.key("network");
  if (x.network.condition) {
    writeAppliedNetwork(out, x.network);
  } else {
    out.null();
  }
  out.endObject();
}

std::string exchangeJSON(const journalEntry& x) {
  std::string text;
  json::writer out(text);
  writeExchange(out, x);
  return text;
}

void appendEntryJSON(std::string& out, const journalEntry& x) {
  if (!x.isAction()) {
    json::writer w(out);
    writeExchange(w, x);
    return;
  }
  // By hand around the detail, which its maker encoded already.
  const inspectorAction& a = *x.action;
  out += "{\"seq\":";
  json::appendNumber(out, static_cast<double>(x.seq));
  out += ",\"kind\":\"action\",\"action\":";
  json::appendQuoted(out, a.name);
  out += ",\"at\":\"";
  out += rfc3339(a.at);
  out += "\",\"detail\":";
  out += a.detail.empty() ? std::string_view("{}") : std::string_view(a.detail);
  out += '}';
}

}  // namespace gateway
