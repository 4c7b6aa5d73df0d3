// Exchanges as the main port's listener shows them to the journal, for the journal's
// tests. The views point at the caller's strings, as the listener's do at its buffers.
#pragma once

#include "journal.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace journal_views {

inline const gateway::wallClock::time_point someTime{std::chrono::milliseconds(1797896401123)};  // 2026-12-21T23:40:01.123Z

inline httpserver::exchangeView withBody(std::string_view body) {
  httpserver::exchangeView x;
  x.connection = 7;
  x.peer = "127.0.0.1:5000";
  x.received = someTime;
  x.method = "POST";
  x.target = "/v1/config";
  x.path = "/v1/config";
  x.requestBody = body;
  x.requestBodyLength = body.size();
  return x;
}

// The same exchange answered 200 with `reply`.
inline httpserver::exchangeView answered(httpserver::exchangeView x, std::string_view reply) {
  x.state = httpserver::exchangeState::answered;
  x.status = 200;
  x.replyBody = reply;
  x.replyBodyLength = reply.size();
  return x;
}

inline std::vector<std::uint64_t> seqs(const std::vector<gateway::journalEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.seq);
  return out;
}

// The bytes that the entries kept count against their journal's bound.
inline std::size_t bytesOf(const std::vector<gateway::journalEntry>& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += gateway::keptBytes(e);
  return n;
}

}  // namespace journal_views
