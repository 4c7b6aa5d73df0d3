#include "journal.hpp"

#include "inspector_json.hpp"

#include <algorithm>

namespace gateway {

headerList::headerList(std::span<const httpserver::headerField> fields) {
  std::size_t total = 0;
  for (const auto& f : fields) total += f.name.size() + f.value.size();
  text_.reserve(total);
  ends_.reserve(2 * fields.size());
  for (const auto& f : fields) {
    text_.append(f.name);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    text_.append(f.value);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
}

namespace {

using httpserver::exchangeState;
using httpserver::intervention;

std::string_view stateName(exchangeState s) {
  switch (s) {
    case exchangeState::waiting: return "waiting";
    case exchangeState::answered: return "answered";
    case exchangeState::refused: return "refused";
    case exchangeState::gone: return "gone";
  }
  return "waiting";
}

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

void writeFault(json::writer& out, const appliedFault& f) {
  out.beginObject();
  out.key("id");
  out.number(static_cast<double>(f.id));
  out.key("action");
  switch (f.act.what) {
    case intervention::action::delay:
      out.string("delay");
      out.key("ms");
      out.number(static_cast<double>(f.act.delay.count()));
      break;
    case intervention::action::status:
      out.string("status");
      out.key("status");
      out.number(f.act.status);
      break;
    case intervention::action::reset: out.string("reset"); break;
    case intervention::action::hang: out.string("hang"); break;
    case intervention::action::none: out.string("none"); break;
  }
  out.endObject();
}

std::shared_ptr<const keptBody> copyBody(std::string_view kept, std::uint64_t length) {
  return std::make_shared<const keptBody>(keptBody{std::string(kept), length});
}

std::shared_ptr<const exchangeRecord::reply> copyReply(const httpserver::exchangeView& x) {
  return std::make_shared<const exchangeRecord::reply>(
      exchangeRecord::reply{x.status, headerList(x.replyHeaders), keptBody{std::string(x.replyBody), x.replyBodyLength}});
}

// Whether the view shows a reply that went out (or its head, for a peer that left
// halfway through it).
bool hasReply(const httpserver::exchangeView& x) { return x.status != 0; }

}  // namespace

void writeExchange(json::writer& out, const exchangeRecord& x) {
  const exchangeRecord::head& h = *x.request;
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
  out.string(h.path);
  out.key("version");
  out.string(h.version == 10 ? "HTTP/1.0" : "HTTP/1.1");
  out.key("request_headers");
  writeHeaders(out, h.headers);
  out.key("request_body");
  if (x.requestBody) {
    writeBody(out, x.requestBody->bytes, x.requestBody->length);
  } else {
    writeBody(out, {}, 0);
  }
  out.key("state");
  out.string(stateName(x.state));
  out.key("reason");
  if (x.state == exchangeState::refused) {
    out.string(x.reason);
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
    writeFault(out, *x.fault);
  } else {
    out.null();
  }
  out.endObject();
}

std::string exchangeJSON(const exchangeRecord& x) {
  std::string text;
  json::writer out(text);
  writeExchange(out, x);
  return text;
}

journal::journal(std::size_t maxExchanges, std::size_t maxBodyBytes)
    : maxExchanges_(std::max<std::size_t>(maxExchanges, 1)), maxBodyBytes_(maxBodyBytes) {}

std::size_t journal::bytesOf(const exchangeRecord& x) noexcept {
  return (x.requestBody ? x.requestBody->bytes.size() : 0) + (x.answer ? x.answer->body.bytes.size() : 0);
}

void journal::keepWithinBudget() {
  while (!records_.empty() && (records_.size() > maxExchanges_ || bodyBytes_ > maxBodyBytes_)) {
    bodyBytes_ -= bytesOf(records_.front());
    records_.pop_front();
  }
}

std::uint64_t journal::open(const httpserver::exchangeView& x, const std::optional<appliedFault>& fault,
                            exchangeRecord* copy) {
  exchangeRecord r;
  r.request = std::make_shared<const exchangeRecord::head>(exchangeRecord::head{
      x.connection, std::string(x.peer), x.received, std::string(x.method), std::string(x.target),
      std::string(x.path), x.version, headerList(x.requestHeaders)});
  if (x.requestBodyLength > 0) r.requestBody = copyBody(x.requestBody, x.requestBodyLength);
  if (hasReply(x)) r.answer = copyReply(x);
  r.state = x.state;
  r.reason = x.reason;
  r.peerConnected = x.peerConnected;
  r.waitingUntil = x.waitingUntil;
  r.duration = x.duration;
  r.fault = fault;

  const std::lock_guard<std::mutex> hold(mu_);
  r.seq = ++lastSeq_;
  bodyBytes_ += bytesOf(r);
  if (copy != nullptr) *copy = r;
  records_.push_back(std::move(r));
  keepWithinBudget();
  return lastSeq_;
}

bool journal::update(std::uint64_t seq, const httpserver::exchangeView& x, exchangeRecord* copy) {
  // What changed is copied before the lock is taken for the filing; a body already
  // kept is not copied again.
  bool bodyChanged = false;
  {
    const std::lock_guard<std::mutex> hold(mu_);
    if (records_.empty() || seq < records_.front().seq || seq > records_.back().seq) return false;
    const exchangeRecord& r = records_[seq - records_.front().seq];
    bodyChanged = r.requestBody ? r.requestBody->length != x.requestBodyLength : x.requestBodyLength > 0;
  }
  std::shared_ptr<const keptBody> body = bodyChanged ? copyBody(x.requestBody, x.requestBodyLength) : nullptr;
  std::shared_ptr<const exchangeRecord::reply> answer = hasReply(x) ? copyReply(x) : nullptr;

  const std::lock_guard<std::mutex> hold(mu_);
  if (records_.empty() || seq < records_.front().seq || seq > records_.back().seq) return false;
  exchangeRecord& r = records_[seq - records_.front().seq];
  const std::size_t before = bytesOf(r);
  if (body) r.requestBody = std::move(body);
  if (answer) r.answer = std::move(answer);
  r.state = x.state;
  r.reason = x.reason;
  r.peerConnected = x.peerConnected;
  r.waitingUntil = x.waitingUntil;
  r.duration = x.duration;
  bodyBytes_ = bodyBytes_ - before + bytesOf(r);
  if (copy != nullptr) *copy = r;
  keepWithinBudget();
  return true;
}

std::vector<exchangeRecord> journal::list(std::uint64_t after, std::size_t limit) const {
  std::vector<exchangeRecord> out;
  const std::lock_guard<std::mutex> hold(mu_);
  if (records_.empty()) return out;
  const std::uint64_t first = records_.front().seq;
  std::size_t index = after < first ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(after - first + 1, records_.size()));
  out.reserve(std::min(limit, records_.size() - index));
  for (; index < records_.size() && out.size() < limit; ++index) out.push_back(records_[index]);
  return out;
}

std::size_t journal::clear() {
  std::deque<exchangeRecord> gone;
  {
    const std::lock_guard<std::mutex> hold(mu_);
    gone.swap(records_);
    bodyBytes_ = 0;
  }
  return gone.size();  // freed outside the lock
}

std::uint64_t journal::latest() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return lastSeq_;
}

std::size_t journal::size() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return records_.size();
}

std::size_t journal::bodyBytes() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return bodyBytes_;
}

}  // namespace gateway
