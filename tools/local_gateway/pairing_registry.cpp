#include "pairing_registry.hpp"

#include <algorithm>

namespace gateway {

void sessionRegistry::cleanupExpiredSessions(const tableLock&, instant now) {
  while (!byExpiry_.empty() && byExpiry_.front().at < now) {
    erase(table_.find(std::string_view(byExpiry_.front().filed->session->QRUUID)));
  }
}

std::shared_ptr<pairingSession> sessionRegistry::file(const tableLock&, std::shared_ptr<pairingSession> session) {
  // The order's room is made first, so that once the table holds the entry nothing can
  // fail: an entry out of the order, or with a stale place in it, would corrupt both.
  if (byExpiry_.size() == byExpiry_.capacity()) byExpiry_.reserve(std::max<std::size_t>(16, 2 * byExpiry_.capacity()));
  std::shared_ptr<pairingSession> replaced;
  if (const auto it = table_.find(std::string_view(session->QRUUID)); it != table_.end()) {
    replaced = it->second.session;
    erase(it);
  }
  const std::string_view key = session->QRUUID;
  const instant at = session->ExpiresAt;
  const auto it = table_.try_emplace(key, entry{std::move(session)}).first;
  byExpiry_.push_back({at, &it->second});
  it->second.position = byExpiry_.size() - 1;
  siftUp(byExpiry_.size() - 1);
  return replaced;
}

std::shared_ptr<pairingSession> sessionRegistry::findLive(const tableLock&, std::string_view qrUUID) const {
  const auto it = table_.find(qrUUID);
  if (it == table_.end()) return nullptr;
  if (now_() > it->second.session->ExpiresAt) return nullptr;
  return it->second.session;
}

void sessionRegistry::removeIfSame(const tableLock&, const std::shared_ptr<pairingSession>& session) {
  const auto it = table_.find(std::string_view(session->QRUUID));
  if (it != table_.end() && it->second.session == session) erase(it);
}

std::vector<std::shared_ptr<pairingSession>> sessionRegistry::waiting(const tableLock&, std::size_t limit) const {
  std::vector<std::shared_ptr<pairingSession>> out;
  for (const auto& [qr, e] : table_) {
    if (out.size() >= limit) break;
    if (!e.session->Completed) out.push_back(e.session);
  }
  return out;
}

std::shared_ptr<pairingSession> sessionRegistry::filed(const tableLock&, std::string_view qrUUID) const {
  const auto it = table_.find(qrUUID);
  return it == table_.end() ? nullptr : it->second.session;
}

// Takes the entry out of the expiry order, then out of the table.
void sessionRegistry::erase(slot it) {
  const std::size_t position = it->second.position;
  const expiry last = byExpiry_.back();
  byExpiry_.pop_back();
  if (position < byExpiry_.size()) {
    place(position, last);
    siftUp(position);
    siftDown(last.filed->position);
  }
  table_.erase(it);
}

void sessionRegistry::place(std::size_t position, expiry e) {
  byExpiry_[position] = e;
  e.filed->position = position;
}

void sessionRegistry::siftUp(std::size_t position) {
  const expiry e = byExpiry_[position];
  while (position > 0) {
    const std::size_t parent = (position - 1) / 2;
    if (!(e.at < byExpiry_[parent].at)) break;
    place(position, byExpiry_[parent]);
    position = parent;
  }
  place(position, e);
}

void sessionRegistry::siftDown(std::size_t position) {
  const expiry e = byExpiry_[position];
  const std::size_t count = byExpiry_.size();
  for (;;) {
    std::size_t child = 2 * position + 1;
    if (child >= count) break;
    if (child + 1 < count && byExpiry_[child + 1].at < byExpiry_[child].at) ++child;
    if (!(byExpiry_[child].at < e.at)) break;
    place(position, byExpiry_[child]);
    position = child;
  }
  place(position, e);
}

}  // namespace gateway
