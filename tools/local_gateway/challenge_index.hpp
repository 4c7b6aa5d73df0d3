// The inspector's index of the challenges the config gate handed out, newest last: what
// GET /api/captchas lists (the digits and pictures come from the store), and the
// `captcha` events of their lives.
#pragma once

#include "event_stream.hpp"
#include "gateway_clock.hpp"
#include "inspector_routes.hpp"

#include "captcha/captcha_store.hpp"
#include "text/string_hash.hpp"

#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gateway {

// The most recent challenges that GET /api/captchas lists.
inline constexpr std::size_t indexedChallenges = 1000;

// Safe to use from many threads.
class challengeIndex {
 public:
  challengeIndex(captcha::store& store, eventHub& events, const gatewayClock& gatewayTime)
      : store_(store), events_(events), clock_(gatewayTime) {}
  challengeIndex(const challengeIndex&) = delete;
  challengeIndex& operator=(const challengeIndex&) = delete;

  // GET /api/captchas, GET /api/captchas/{id} and POST /api/captchas/{id}/expire.
  void addRoutes(apiRoutes& routes);

  // The gate handed out a challenge for the request of `ledgerKey`.
  void issued(std::string_view id, std::string_view ledgerKey) noexcept;
  // Ends the live challenges listed as issued for `ledgerKey` (a reset scoped to one
  // installation), told with `cause`; gives how many it ended.
  std::size_t endIssuedTo(std::string_view ledgerKey, std::string_view cause);
  // The store removed one, for the reason given.
  void removed(std::string_view id, captcha::removal why) noexcept;

 private:
  struct entry {
    std::string id;
    std::string ledgerKey;
    std::chrono::system_clock::time_point issued;
    instant issuedAt;  // on the gateway's clock, which the store's age counts on
  };

  void list(replyWriter& w);
  void show(replyWriter& w, std::string_view id);
  void expire(replyWriter& w, std::string_view id);
  // When the store's purge takes it, as the wall clock will read then.
  std::chrono::system_clock::time_point expiresAt(const entry& c) const {
    return clock_.wallTimeOf(c.issuedAt + captcha::store::maxAge);
  }

  captcha::store& store_;
  eventHub& events_;
  const gatewayClock& clock_;
  std::mutex mu_;
  std::list<entry> index_;  // oldest first
  std::unordered_map<std::string_view, std::list<entry>::iterator, text::stringHash, std::equal_to<>> byID_;
};

}  // namespace gateway
