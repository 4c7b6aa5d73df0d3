#include "pairing_registry.hpp"

namespace gateway {

void sessionRegistry::cleanupExpiredSessions(const tableLock&, instant now) {
  while (!byExpiry_.empty() && byExpiry_.top().at < now) {
    const std::string& id = byExpiry_.top().qrUUID;
    if (auto it = table_.find(id); it != table_.end() && it->second->ExpiresAt < now) table_.erase(it);
    byExpiry_.pop();
  }
}

void sessionRegistry::file(const tableLock&, std::shared_ptr<pairingSession> session) {
  byExpiry_.push({session->ExpiresAt, session->QRUUID});
  auto [it, inserted] = table_.try_emplace(session->QRUUID, session);
  if (!inserted) it->second = std::move(session);
}

std::shared_ptr<pairingSession> sessionRegistry::findLive(const tableLock&, std::string_view qrUUID) const {
  const auto it = table_.find(qrUUID);
  if (it == table_.end()) return nullptr;
  if (now_() > it->second->ExpiresAt) return nullptr;
  return it->second;
}

void sessionRegistry::removeIfSame(const tableLock&, const std::shared_ptr<pairingSession>& session) {
  const auto it = table_.find(std::string_view(session->QRUUID));
  if (it != table_.end() && it->second == session) table_.erase(it);
}

std::shared_ptr<pairingSession> sessionRegistry::filed(const tableLock&, std::string_view qrUUID) const {
  const auto it = table_.find(qrUUID);
  return it == table_.end() ? nullptr : it->second;
}

}  // namespace gateway
