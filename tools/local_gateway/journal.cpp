#include "journal.hpp"

#include <algorithm>
#include <utility>

namespace gateway {
namespace {

std::shared_ptr<const keptBody> copyBody(std::string_view kept, std::uint64_t length) {
  return std::make_shared<const keptBody>(keptBody{std::string(kept), length});
}

std::shared_ptr<const journalEntry::reply> copyReply(const httpserver::exchangeView& x) {
  return std::make_shared<const journalEntry::reply>(
      journalEntry::reply{x.status, headerList(x.replyHeaders), keptBody{std::string(x.replyBody), x.replyBodyLength}});
}

// Whether the view shows a reply that went out (or its head, for a peer that left
// halfway through it).
bool hasReply(const httpserver::exchangeView& x) { return x.status != 0; }

}  // namespace

journal::journal(std::size_t maxExchanges, std::size_t maxBodyBytes)
    : maxBodyBytes_(maxBodyBytes), slots_(std::max<std::size_t>(maxExchanges, 1)) {}

std::size_t journal::bytesOf(const journalEntry& x) noexcept {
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
      journalEntry gone;  // freed once the slot's lock is released
      slot& s = slotOf(evictFrom_);
      const std::lock_guard<std::mutex> hold(s.mu);
      if (s.record.seq != evictFrom_) continue;
      bodyBytes_.fetch_sub(static_cast<std::int64_t>(bytesOf(s.record)));
      gone = std::exchange(s.record, journalEntry{});
      evicted = true;
    }
    if (!evicted) return;  // what is over the budget is not filed yet
  }
}

std::uint64_t journal::open(const httpserver::exchangeView& x, const std::optional<appliedFault>& fault,
                            journalEntry* copy) {
  journalEntry r;
  r.request = std::make_shared<const journalEntry::head>(journalEntry::head{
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

bool journal::update(std::uint64_t seq, const httpserver::exchangeView& x, journalEntry* copy) {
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
  std::shared_ptr<const journalEntry::reply> answer = hasReply(x) ? copyReply(x) : nullptr;
  {
    const std::lock_guard<std::mutex> hold(s.mu);
    journalEntry& r = s.record;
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

std::vector<journalEntry> journal::list(std::uint64_t after, std::size_t limit) const {
  std::vector<journalEntry> out;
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
    journalEntry gone;  // freed once the slot's lock is released
    const std::lock_guard<std::mutex> hold(s.mu);
    if (s.record.seq == 0) continue;
    ++removed;
    bodyBytes_.fetch_sub(static_cast<std::int64_t>(bytesOf(s.record)));
    gone = std::exchange(s.record, journalEntry{});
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
