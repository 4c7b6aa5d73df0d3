#include "journal.hpp"

#include "inspector_json.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace gateway {

headerList::headerList(std::span<const httpserver::headerField> fields) : count_(fields.size()) {
  const std::size_t offsets = 2 * fields.size() * sizeof(std::uint32_t);
  std::size_t total = offsets;
  for (const auto& f : fields) total += f.name.size() + f.value.size();
  block_.resize(offsets);
  block_.reserve(total);
  std::uint32_t at = 0;
  std::size_t i = 0;
  const auto note = [&](std::size_t length) {
    at += static_cast<std::uint32_t>(length);
    std::memcpy(block_.data() + i++ * sizeof at, &at, sizeof at);
  };
  for (const auto& f : fields) {
    block_.append(f.name);
    note(f.name.size());
    block_.append(f.value);
    note(f.value.size());
  }
}

std::uint32_t headerList::end(std::size_t i) const noexcept {
  std::uint32_t at = 0;
  std::memcpy(&at, block_.data() + i * sizeof at, sizeof at);
  return at;
}

std::string_view headerList::piece(std::size_t i) const noexcept {
  const std::size_t base = 2 * count_ * sizeof(std::uint32_t);
  const std::uint32_t begin = i == 0 ? 0 : end(i - 1);
  return std::string_view(block_).substr(base + begin, end(i) - begin);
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
    case intervention::action::garbage: out.string("garbage"); break;
    case intervention::action::empty: out.string("empty"); break;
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
    : maxBodyBytes_(maxBodyBytes), slots_(std::max<std::size_t>(maxExchanges, 1)) {}

std::size_t journal::bytesOf(const exchangeRecord& x) noexcept {
  return (x.requestBody ? x.requestBody->bytes.size() : 0) + (x.answer ? x.answer->body.bytes.size() : 0);
}

void journal::keepWithinBudget() {
  const auto over = [&] { return bodyBytes_.load() > static_cast<std::int64_t>(maxBodyBytes_); };
  while (over()) {
    // Whoever holds the turn looks again once it has let go, so a thread that finds it
    // taken may leave the work to it.
    const std::unique_lock<std::mutex> turn(evicting_, std::try_to_lock);
    if (!turn.owns_lock()) return;
    const std::uint64_t last = latest();
    const std::uint64_t window = slots_.size();
    if (last >= window) evictFrom_ = std::max(evictFrom_, last - window + 1);
    bool evicted = false;
    for (; evictFrom_ <= last && over(); ++evictFrom_) {
      exchangeRecord gone;  // freed once the slot's lock is released
      slot& s = slotOf(evictFrom_);
      const std::lock_guard<std::mutex> hold(s.mu);
      if (s.record.seq != evictFrom_) continue;
      bodyBytes_.fetch_sub(static_cast<std::int64_t>(bytesOf(s.record)));
      gone = std::exchange(s.record, exchangeRecord{});
      evicted = true;
    }
    if (!evicted) return;  // what is over the budget is not filed yet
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
  r.seq = lastSeq_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::uint64_t seq = r.seq;
  {
    slot& s = slotOf(seq);
    const std::lock_guard<std::mutex> hold(s.mu);
    // A newer exchange that got here first keeps the slot: this one is already out of
    // the window.
    if (s.record.seq > seq) return seq;
    bodyBytes_.fetch_add(static_cast<std::int64_t>(bytesOf(r)) - static_cast<std::int64_t>(bytesOf(s.record)));
    std::swap(s.record, r);  // r now holds the one it replaced, freed below
    if (copy != nullptr) *copy = s.record;
  }
  keepWithinBudget();
  return seq;
}

bool journal::update(std::uint64_t seq, const httpserver::exchangeView& x, exchangeRecord* copy) {
  if (seq == 0) return false;
  slot& s = slotOf(seq);
  // What changed is copied before the lock is taken for the filing. A body is looked at
  // first, so that one already kept is not copied again.
  bool bodyChanged = false;
  if (x.requestBodyLength > 0) {
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.record.seq != seq) return false;
    bodyChanged = !s.record.requestBody || s.record.requestBody->length != x.requestBodyLength;
  }
  std::shared_ptr<const keptBody> body = bodyChanged ? copyBody(x.requestBody, x.requestBodyLength) : nullptr;
  std::shared_ptr<const exchangeRecord::reply> answer = hasReply(x) ? copyReply(x) : nullptr;
  {
    const std::lock_guard<std::mutex> hold(s.mu);
    exchangeRecord& r = s.record;
    if (r.seq != seq) return false;
    const std::size_t before = bytesOf(r);
    if (body) std::swap(r.requestBody, body);
    if (answer) std::swap(r.answer, answer);
    r.state = x.state;
    if (r.reason != x.reason) r.reason = x.reason;
    r.peerConnected = x.peerConnected;
    r.waitingUntil = x.waitingUntil;
    r.duration = x.duration;
    bodyBytes_.fetch_add(static_cast<std::int64_t>(bytesOf(r)) - static_cast<std::int64_t>(before));
    if (copy != nullptr) *copy = r;
  }
  keepWithinBudget();
  return true;
}

std::vector<exchangeRecord> journal::list(std::uint64_t after, std::size_t limit) const {
  std::vector<exchangeRecord> out;
  const std::uint64_t last = latest();
  const std::uint64_t window = slots_.size();
  std::uint64_t seq = std::max<std::uint64_t>(after, last >= window ? last - window : 0) + 1;
  for (; seq <= last && out.size() < limit; ++seq) {
    const slot& s = slotOf(seq);
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.record.seq == seq) out.push_back(s.record);
  }
  return out;
}

std::size_t journal::clear() {
  std::size_t removed = 0;
  for (slot& s : slots_) {
    exchangeRecord gone;  // freed once the slot's lock is released
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.record.seq == 0) continue;
    ++removed;
    bodyBytes_.fetch_sub(static_cast<std::int64_t>(bytesOf(s.record)));
    gone = std::exchange(s.record, exchangeRecord{});
  }
  return removed;
}

std::size_t journal::size() const {
  std::size_t n = 0;
  for (const slot& s : slots_) {
    const std::lock_guard<std::mutex> hold(s.mu);
    n += s.record.seq != 0 ? 1 : 0;
  }
  return n;
}

}  // namespace gateway
