// An exchange observer that keeps a copy of every call it gets, for tests to wait on
// and look at, and that answers opened() with what a test tells it.
#pragma once

#include "http/observer.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using fieldList = std::vector<std::pair<std::string, std::string>>;

// An exchangeView, copied.
struct seenExchange {
  std::uint64_t connection = 0;
  std::string peer;
  std::chrono::system_clock::time_point received;
  std::string method, target, path;
  unsigned version = 0;
  fieldList requestHeaders;
  std::string requestBody;
  std::uint64_t requestBodyLength = 0;
  httpserver::exchangeState state{};
  std::string reason;
  bool peerConnected = true;
  std::optional<std::chrono::system_clock::time_point> waitingUntil;
  int status = 0;
  fieldList replyHeaders;
  std::string replyBody;
  std::uint64_t replyBodyLength = 0;
  std::chrono::nanoseconds duration{};
  httpserver::exchangeView::faultEffects fault;

  // The first value of a reply header of that exact name; "" when none.
  std::string replyHeader(const std::string& name) const {
    for (const auto& [n, v] : replyHeaders) {
      if (n == name) return v;
    }
    return {};
  }
};

inline fieldList copyFields(std::span<const httpserver::headerField> fields) {
  fieldList out;
  for (const auto& f : fields) out.emplace_back(f.name, f.value);
  return out;
}

inline seenExchange copyView(const httpserver::exchangeView& x) {
  return {x.connection, std::string(x.peer), x.received, std::string(x.method), std::string(x.target),
          std::string(x.path), x.version, copyFields(x.requestHeaders), std::string(x.requestBody),
          x.requestBodyLength, x.state, std::string(x.reason), x.peerConnected, x.waitingUntil, x.status,
          copyFields(x.replyHeaders), std::string(x.replyBody), x.replyBodyLength, x.duration, x.fault};
}

class exchangeRecorder final : public httpserver::exchangeObserver {
 public:
  enum class kind { opened, changed, closed, bodyArrived };
  struct call {
    kind what;
    std::uint64_t key;
    seenExchange x;
  };

  // What opened() asks for, given the request; none unless set. Set before serving.
  std::function<httpserver::intervention(const seenExchange&)> decide;
  // What bodyArrived() asks for, given the request with its body; none unless set.
  std::function<httpserver::intervention(const seenExchange&)> decideWithBody;

  std::uint64_t opened(const httpserver::exchangeView& x, httpserver::intervention& act) noexcept override {
    seenExchange copy = copyView(x);
    if (decide) act = decide(copy);
    const std::lock_guard hold(mu_);
    const std::uint64_t key = ++keys_;
    calls_.push_back({kind::opened, key, std::move(copy)});
    changed_.notify_all();
    return key;
  }
  void changed(std::uint64_t key, const httpserver::exchangeView& x) noexcept override { add(kind::changed, key, x); }
  void closed(std::uint64_t key, const httpserver::exchangeView& x) noexcept override { add(kind::closed, key, x); }
  void bodyArrived(std::uint64_t key, const httpserver::exchangeView& x,
                   httpserver::intervention& act) noexcept override {
    if (decideWithBody) act = decideWithBody(copyView(x));
    add(kind::bodyArrived, key, x);
  }

  // Waits until `n` closed() calls have come (at most `limit`); every call so far.
  std::vector<call> waitClosed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(mu_);
    changed_.wait_for(hold, limit, [&] { return count(kind::closed) >= n; });
    return calls_;
  }
  // Waits until a call of `what` has come for `key` (at most `limit`).
  bool waitFor(kind what, std::uint64_t key, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(mu_);
    return changed_.wait_for(hold, limit, [&] {
      for (const auto& c : calls_) {
        if (c.what == what && c.key == key) return true;
      }
      return false;
    });
  }
  std::vector<call> calls() {
    const std::lock_guard hold(mu_);
    return calls_;
  }

 private:
  void add(kind what, std::uint64_t key, const httpserver::exchangeView& x) {
    seenExchange copy = copyView(x);
    const std::lock_guard hold(mu_);
    calls_.push_back({what, key, std::move(copy)});
    changed_.notify_all();
  }
  std::size_t count(kind what) const {
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.what == what ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t keys_ = 0;
  std::vector<call> calls_;
};

// The calls for one key, in order.
inline std::vector<exchangeRecorder::call> callsOf(const std::vector<exchangeRecorder::call>& all, std::uint64_t key) {
  std::vector<exchangeRecorder::call> out;
  for (const auto& c : all) {
    if (c.key == key) out.push_back(c);
  }
  return out;
}

}  // namespace testing_support
