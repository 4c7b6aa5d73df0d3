// What a listener tells an observer of its exchanges (a request journal, say), and what
// the observer may ask it to do with a request before the handler runs. The HTTP layer
// knows nothing of who observes; a listener with no observer pays one pointer test per
// request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace httpserver {

struct headerField {
  std::string_view name;
  std::string_view value;
};

// The most of a request's or a reply's body an observer is shown; the length it is
// given counts all of it.
inline constexpr std::size_t observedBodyBytes = 64u << 10;

enum class exchangeState : std::uint8_t {
  waiting,   // not answered yet: its handler runs, or waits (a long-poll)
  answered,  // the reply was written whole
  refused,   // the server answered or dropped it by itself; `reason` says why
  gone,      // the peer left before the reply was written
};

// One exchange as the server knows it at the time of the call. Every view is valid
// during the call only: an observer copies what it keeps.
struct exchangeView {
  std::uint64_t connection = 0;  // the listener's id of the connection, from 1
  std::string_view peer;         // "address:port"
  std::chrono::system_clock::time_point received;  // when the request's head was whole
  std::string_view method;       // as sent; may be empty for a head that did not parse
  std::string_view target;       // as sent
  std::string_view path;         // percent-decoded, as the router sees it; empty when refused
  unsigned version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::span<const headerField> requestHeaders;  // in the order sent
  std::string_view requestBody;  // its first observedBodyBytes at most
  std::uint64_t requestBodyLength = 0;  // every byte of it read so far
  exchangeState state = exchangeState::waiting;
  std::string_view reason;       // with `refused`: what the server refused
  bool peerConnected = true;     // false once the server saw the peer leave
  // While the handler waits for something other than the connection (a long-poll):
  // the latest the wait ends.
  std::optional<std::chrono::system_clock::time_point> waitingUntil;
  int status = 0;                // 0 until answered or refused with a reply
  std::span<const headerField> replyHeaders;  // as sent, the server's own included
  std::string_view replyBody;    // its first observedBodyBytes at most
  std::uint64_t replyBodyLength = 0;
  std::chrono::nanoseconds duration{};  // from `received` to the reply's last byte
};

// What the server does with a request before its handler runs.
struct intervention {
  enum class action : std::uint8_t {
    none,    // serve it as usual
    delay,   // wait `delay`, then serve it as usual
    status,  // answer the plain-text error "<status> <reason>" with `status`; no handler runs
    reset,   // reset the connection (RST), no reply
    hang,    // no reply: read and drop what the peer sends until it goes
  };
  action what = action::none;
  std::chrono::milliseconds delay{0};
  int status = 0;  // 400 to 599, with `status`
};

// Called on the listener's I/O threads, at once for many connections: each call must be
// quick, must not block and must not throw (a failure to record is the observer's own).
class exchangeObserver {
 public:
  // A request arrived: its head was read, whether it is served or refused. Gives the key
  // of the calls that follow for it, and sets what the server is to do with it first
  // (`act` comes as action::none).
  // A request the server refuses by itself, from its head (malformed, too large, a bad
  // target, framing or Host headers it refuses), is shown with an empty `path`, and
  // `act` is not looked at: it is refused as it would be without an observer, then
  // closed as refused with its reason.
  virtual std::uint64_t opened(const exchangeView& x, intervention& act) noexcept = 0;
  // Something of it changed before its end: its body was read, its handler began a
  // long wait, its peer left during that wait.
  virtual void changed(std::uint64_t key, const exchangeView& x) noexcept = 0;
  // It ended: answered, refused or gone. No call for the key follows.
  virtual void closed(std::uint64_t key, const exchangeView& x) noexcept = 0;

 protected:
  ~exchangeObserver() = default;
};

}  // namespace httpserver
