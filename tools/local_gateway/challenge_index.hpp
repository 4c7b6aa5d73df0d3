// The inspector's index of the challenges the config gate handed out, newest last: what
// GET /api/captchas lists (the digits and pictures come from the store), and the
// `captcha` events of their lives.
#pragma once

#include "event_stream.hpp"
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
  challengeIndex(captcha::store& store, eventHub& events) : store_(store), events_(events) {}
  challengeIndex(const challengeIndex&) = delete;
  challengeIndex& operator=(const challengeIndex&) = delete;

  // GET /api/captchas and GET /api/captchas/{id}.
  void addRoutes(apiRoutes& routes);

  // The gate handed out a challenge for the request of `ledgerKey`.
  void issued(std::string_view id, std::string_view ledgerKey) noexcept;
  // The store removed one, for the reason given.
  void removed(std::string_view id, captcha::removal why) noexcept;

 private:
  struct entry {
    std::string id;
    std::string ledgerKey;
    std::chrono::system_clock::time_point issued;
  };

  void list(replyWriter& w);
  void show(replyWriter& w, std::string_view id);

  captcha::store& store_;
  eventHub& events_;
  std::mutex mu_;
  std::list<entry> index_;  // oldest first
  std::unordered_map<std::string_view, std::list<entry>::iterator, text::stringHash, std::equal_to<>> byID_;
};

}  // namespace gateway
