// The free tier's config gate: rate limit and CAPTCHA challenge of POST /v1/config.
#pragma once

#include "conventions.hpp"
#include "eviction_notice.hpp"
#include "request_ledger.hpp"

#include "captcha/captcha_store.hpp"

#include <mutex>

namespace gateway {

inline constexpr std::string_view freeServiceType = "velmora-free";
inline constexpr int captchaDigits = 6;
inline constexpr int captchaWidth = 240;
inline constexpr int captchaHeight = 80;
// Live challenges the store holds at most; past it the oldest go first. Far above real
// use: a million of them take about 100 MB.
inline constexpr std::size_t maxLiveChallenges = 1'000'000;

// Told of each challenge the gate hands out (the inspector), with `mu` released.
class challengeWatch {
 public:
  virtual void issued(std::string_view id, std::string_view ledgerKey) noexcept = 0;

 protected:
  ~challengeWatch() = default;
};

// What the handler works with: the ledger under `mu`, the CAPTCHA store (never
// called with `mu` held), the log, the lines that tell of what the two budgets
// evicted, and whoever watches (nullptr: nobody).
struct configGate {
  std::mutex& mu;
  requestLedger& requests;
  captcha::store& captchas;
  logging::logger& log;
  evictionNotice& ledgerEvictions;
  evictionNotice& captchaEvictions;
  challengeWatch* watch = nullptr;
};

// The writers of the two eviction lines, for the evictionNotice of each budget.
evictionNotice::writer ledgerEvictionLine(logging::logger& log, ledgerBudget budget);
evictionNotice::writer captchaEvictionLine(logging::logger& log, std::size_t maxLive);

// A challenge as handed to the client: its id and its picture as base64 PNG.
struct challenge {
  std::string id;
  std::string image;
};

// Files a fresh six-digit challenge for the request of `ledgerKey` and draws it; tells
// of challenges evicted to make room for it.
challenge freshChallenge(configGate& gate, std::string_view ledgerKey);

// POST /v1/config.
boost::asio::awaitable<void> handleConfig(configGate& gate, replyWriter& w, request& r);

}  // namespace gateway
