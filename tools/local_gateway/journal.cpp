#include "journal.hpp"

#include <algorithm>
#include <utility>

namespace gateway {
namespace {

// Whether the view shows a reply that went out (or its head, for a peer that left
// halfway through it).
bool hasReply(const httpserver::exchangeView& x) { return x.status != 0; }

journalEntry entryOf(const httpserver::exchangeView& x, const std::optional<appliedFault>& fault,
                     const appliedNetwork& network) {
  journalEntry e;
  e.request = keptHead(x);
  if (x.requestBodyLength > 0) e.requestBody = keptRequest(x.requestBody, x.requestBodyLength);
  if (hasReply(x)) e.answer = keptReply(x);
  e.reason = keptReason(x.reason);
  e.state = x.state;
  e.peerConnected = x.peerConnected;
  e.waitingUntil = x.waitingUntil;
  e.duration = x.duration;
  if (fault) e.fault = std::make_shared<const appliedFault>(*fault);
  e.network = network;
  return e;
}

}  // namespace

journal::ticket::ticket(ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), seq_(std::exchange(other.seq_, 0)) {}

journal::ticket& journal::ticket::operator=(ticket&& other) noexcept {
  if (this != &other) {
    ticket dropped(std::move(*this));
    owner_ = std::exchange(other.owner_, nullptr);
    seq_ = std::exchange(other.seq_, 0);
  }
  return *this;
}

journal::ticket::~ticket() {
  if (owner_ == nullptr) return;
  journalEntry none;
  none.seq = seq_;
  owner_->place(std::move(none), nullptr);
}

journal::journal(std::size_t maxExchanges, std::size_t maxBytes)
    : maxBytes_(maxBytes), slots_(std::max<std::size_t>(maxExchanges, 1)) {}

journal::ticket journal::number() noexcept { return ticket(this, lastSeq_.fetch_add(1) + 1); }

std::uint64_t journal::open(const httpserver::exchangeView& x, const std::optional<appliedFault>& fault,
                            journalEntry* copy, const appliedNetwork& network) {
  // Everything that allocates comes before the exchange takes its place, so that
  // readers wait at it for as short a time as can be.
  journalEntry e = entryOf(x, fault, network);
  return fileAt(number(), std::move(e), copy);
}

std::uint64_t journal::file(ticket t, const httpserver::exchangeView& x, const std::optional<appliedFault>& fault,
                            journalEntry* copy, const appliedNetwork& network) {
  if (t.owner_ != this) return 0;
  return fileAt(std::move(t), entryOf(x, fault, network), copy);
}

std::uint64_t journal::record(std::shared_ptr<const inspectorAction> action, journalEntry* copy) noexcept {
  if (!action) return 0;
  journalEntry e;
  e.action = std::move(action);
  e.state = httpserver::exchangeState::answered;
  return fileAt(number(), std::move(e), copy);
}

std::uint64_t journal::fileAt(ticket t, journalEntry&& e, journalEntry* copy) noexcept {
  const std::uint64_t seq = std::exchange(t.seq_, 0);
  t.owner_ = nullptr;
  e.seq = seq;
  return place(std::move(e), copy) ? seq : 0;
}

bool journal::place(journalEntry&& e, journalEntry* copy) noexcept {
  const std::uint64_t seq = e.seq;
  const bool filing = e.request != nullptr || e.action != nullptr;
  const std::size_t bytes = filing ? gateway::keptBytes(e) : 0;
  journalEntry replaced;  // freed once the slot's lock is released
  bool placed = false;
  {
    slot& s = slotOf(seq);
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.done.load() < seq) {
      replaced = std::exchange(s.entry, filing ? std::move(e) : journalEntry{});
      keptBytes_.fetch_add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(s.bytes));
      s.bytes = bytes;
      if (filing && copy != nullptr) *copy = s.entry;
      s.done.store(seq);
      placed = filing;
    }
  }
  advance();
  keepWithinBound();
  return placed;
}

void journal::advance() noexcept {
  std::uint64_t w = watermark_.load();
  bool raised = false;
  // A slot done with a newer seq than w + 1 also lets the watermark past w + 1: that
  // one is out of the window and will not be filed.
  while (slotOf(w + 1).done.load() >= w + 1) {
    if (watermark_.compare_exchange_weak(w, w + 1)) {
      ++w;
      raised = true;
    }
  }
  if (!raised) return;
  if (journalListener* l = listener_.load()) l->filed(w);
}

std::uint64_t journal::oldestKept(std::uint64_t watermark) const noexcept {
  const std::uint64_t window = slots_.size();
  return std::max(evictFrom_.load(), watermark >= window ? watermark - window + 1 : 1);
}

void journal::keepWithinBound() noexcept {
  const auto over = [&] { return keptBytes_.load() > static_cast<std::int64_t>(maxBytes_); };
  while (over()) {
    const std::uint64_t w = latest();
    const std::uint64_t low = oldestKept(w);
    std::uint64_t from = evictFrom_.load();
    if (from < low) {
      evictFrom_.compare_exchange_weak(from, low);
      continue;
    }
    // What is over the bound lies past the watermark: whoever raises it comes here next.
    if (from > w) return;
    if (!evictFrom_.compare_exchange_weak(from, from + 1)) continue;
    journalEntry gone;  // freed once the slot's lock is released
    slot& s = slotOf(from);
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.entry.seq != from) continue;
    keptBytes_.fetch_sub(static_cast<std::int64_t>(s.bytes));
    s.bytes = 0;
    gone = std::exchange(s.entry, journalEntry{});
  }
}

bool journal::update(std::uint64_t seq, const httpserver::exchangeView& x, journalEntry* copy,
                     const bodyDecision* decided) {
  if (seq == 0) return false;
  slot& s = slotOf(seq);
  // What changed is made before the lock is taken for the filing. A body and a reason
  // are looked at first, so that ones already kept are not copied again.
  bool bodyChanged = false;
  bool reasonChanged = false;
  if (x.requestBodyLength > 0 || !x.reason.empty()) {
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.entry.seq != seq || s.entry.isAction()) return false;
    const keptRequestBody* body = s.entry.requestBody.get();
    bodyChanged = x.requestBodyLength > 0 && (body == nullptr || body->body.length != x.requestBodyLength);
    reasonChanged = s.entry.reasonText() != x.reason;
  }
  std::shared_ptr<const keptRequestBody> body = nullptr;
  if (bodyChanged) body = decided && decided->body ? decided->body : keptRequest(x.requestBody, x.requestBodyLength);
  std::shared_ptr<const appliedFault> fault =
      decided && decided->fault ? std::make_shared<const appliedFault>(*decided->fault) : nullptr;
  std::shared_ptr<const journalEntry::reply> answer = hasReply(x) ? keptReply(x) : nullptr;
  std::shared_ptr<const std::string> reason = reasonChanged ? keptReason(x.reason) : nullptr;
  {
    // Nothing from here on can fail.
    const std::lock_guard<std::mutex> hold(s.mu);
    journalEntry& e = s.entry;
    if (e.seq != seq || e.isAction()) return false;
    if (body) std::swap(e.requestBody, body);
    if (answer) std::swap(e.answer, answer);
    if (reasonChanged) std::swap(e.reason, reason);
    if (fault) std::swap(e.fault, fault);
    if (decided && decided->network) e.network = *decided->network;
    e.state = x.state;
    e.peerConnected = x.peerConnected;
    e.waitingUntil = x.waitingUntil;
    e.duration = x.duration;
    const std::size_t bytes = gateway::keptBytes(e);
    keptBytes_.fetch_add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(s.bytes));
    s.bytes = bytes;
    if (copy != nullptr) *copy = e;
  }
  if (journalListener* l = listener_.load()) l->changed(seq);
  keepWithinBound();
  return true;
}

std::optional<appliedNetwork> journal::networkOf(std::uint64_t seq) const {
  if (seq == 0) return std::nullopt;
  const slot& s = slotOf(seq);
  const std::lock_guard<std::mutex> hold(s.mu);
  if (s.entry.seq != seq || s.entry.isAction() || !s.entry.network.condition) return std::nullopt;
  return s.entry.network;
}

template <class Visit>
void journal::visit(journalRange& range, std::size_t limit, const journalFilter& match, Visit&& take) const {
  const std::uint64_t w = latest();
  const std::uint64_t low = std::max(oldestKept(w), range.after + 1);
  const std::uint64_t high = range.before == 0 ? 0 : std::min(w, range.before - 1);
  std::size_t taken = 0;
  const auto look = [&](std::uint64_t seq) {
    const slot& s = slotOf(seq);
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.entry.seq != seq || (match && !match(s.entry))) return;
    take(s.entry);
    ++taken;
  };
  if (!range.newestFirst) {
    std::uint64_t seq = low;
    for (; seq <= high && taken < limit; ++seq) look(seq);
    range.after = std::max(range.after, seq - 1);
  } else {
    std::uint64_t seq = high;
    for (; seq >= low && taken < limit; --seq) look(seq);
    range.before = std::min(range.before, seq + 1);
  }
}

std::vector<journalEntry> journal::scan(journalRange& range, std::size_t limit, const journalFilter& match) const {
  std::vector<journalEntry> out;
  visit(range, limit, match, [&](const journalEntry& e) { out.push_back(e); });
  return out;
}

std::size_t journal::count(const journalRange& range, const journalFilter& match) const {
  journalRange rest = range;
  std::size_t n = 0;
  visit(rest, std::numeric_limits<std::size_t>::max(), match, [&](const journalEntry&) { ++n; });
  return n;
}

std::vector<journalEntry> journal::list(std::uint64_t after, std::size_t limit) const {
  journalRange range{after};
  return scan(range, limit);
}

std::size_t journal::clear() {
  std::size_t removed = 0;
  for (slot& s : slots_) {
    journalEntry gone;  // freed once the slot's lock is released
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.entry.seq == 0) continue;
    if (!s.entry.isAction()) ++removed;
    keptBytes_.fetch_sub(static_cast<std::int64_t>(s.bytes));
    s.bytes = 0;
    gone = std::exchange(s.entry, journalEntry{});
  }
  return removed;
}

std::size_t journal::removeIf(const journalFilter& match) {
  std::size_t removed = 0;
  for (slot& s : slots_) {
    journalEntry gone;  // freed once the slot's lock is released
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.entry.seq == 0 || s.entry.isAction() || !match(s.entry)) continue;
    ++removed;
    keptBytes_.fetch_sub(static_cast<std::int64_t>(s.bytes));
    s.bytes = 0;
    gone = std::exchange(s.entry, journalEntry{});
  }
  return removed;
}

std::size_t journal::size() const {
  std::size_t n = 0;
  for (const slot& s : slots_) {
    const std::lock_guard<std::mutex> hold(s.mu);
    n += s.entry.seq != 0 ? 1 : 0;
  }
  return n;
}

}  // namespace gateway
