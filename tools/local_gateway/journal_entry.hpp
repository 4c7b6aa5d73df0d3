// What the request journal keeps of one exchange of the main port, and its JSON.
#pragma once

#include "applied_fault.hpp"

#include "http/observer.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gateway {

using wallClock = std::chrono::system_clock;

// Header fields in their order, held in one block: the end offset of each name and
// each value, then the names and values one after another.
class headerList {
 public:
  headerList() = default;
  explicit headerList(std::span<const httpserver::headerField> fields);
  std::size_t size() const noexcept { return count_; }
  std::string_view name(std::size_t i) const noexcept { return piece(2 * i); }
  std::string_view value(std::size_t i) const noexcept { return piece(2 * i + 1); }

 private:
  std::uint32_t end(std::size_t i) const noexcept;
  std::string_view piece(std::size_t i) const noexcept;

  std::string block_;
  std::size_t count_ = 0;
};

// A body as kept: its first httpserver::observedBodyBytes and its whole length.
struct keptBody {
  std::string bytes;
  std::uint64_t length = 0;
};

// What the journal holds of one exchange. The parts that never change once filled are
// shared, so a copy for a listing or an event takes a few reference counts and no body.
struct journalEntry {
  struct head {
    std::uint64_t connection = 0;
    std::string peer;
    wallClock::time_point received;
    std::string method;
    std::string target;
    std::string path;
    unsigned version = 11;
    headerList headers;
  };
  struct reply {
    int status = 0;
    headerList headers;
    keptBody body;
  };

  std::uint64_t seq = 0;
  std::shared_ptr<const head> request;
  std::shared_ptr<const keptBody> requestBody;  // nullptr while nothing of it was read
  std::shared_ptr<const reply> answer;          // nullptr until a reply went out
  httpserver::exchangeState state = httpserver::exchangeState::waiting;
  std::string reason;
  bool peerConnected = true;
  std::optional<wallClock::time_point> waitingUntil;
  std::chrono::nanoseconds duration{};
  std::optional<appliedFault> fault;
};

// The exchange as the inspector's JSON object.
void writeExchange(json::writer& out, const journalEntry& x);
std::string exchangeJSON(const journalEntry& x);

}  // namespace gateway
