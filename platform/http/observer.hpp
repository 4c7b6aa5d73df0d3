// What a listener tells an observer of its exchanges (a request journal, say), and what
// the observer may ask it to do with a request before the handler runs. The HTTP layer
// knows nothing of who observes; a listener with no observer pays one pointer test per
// request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // What an observer's intervention did to it, so far (see intervention).
  struct faultEffects {
    std::chrono::milliseconds delayed{0};  // held that long before anything else
    std::uint64_t replyRate = 0;  // its reply went out at this many bytes per second (0: unpaced)
    std::uint64_t bodyRate = 0;   // its body was read at this many bytes per second (0: unpaced)
    std::optional<std::uint64_t> cutAt = std::nullopt;  // its reply stopped after this many bytes
  } fault;
};

// A reply an observer has the server give in the handler's place: a status's body (the
// program's JSON, say) and headers, or a fault's non-HTTP bytes. Shared, so that the
// exchanges a rule applies to take no copy of it.
struct cannedReply {
  std::string contentType;  // with a body; "text/plain; charset=utf-8" when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Retry-After, say
};

// What the server does with a request before its handler runs, in this order: wait
// `delay`, then carry out `what`; the pacing and the cut apply to whatever reply then
// goes out, and to the reading of the request's body. None of it costs anything when
// nothing is asked (no allocation: `reply` is shared, the rest plain values).
struct intervention {
  enum class action : std::uint8_t {
    none,     // serve it as usual
    delay,    // the same (the name of a delay alone)
    status,   // answer `status` with `reply`'s body and headers, else the plain-text error
              // "<status> <reason>"; no handler runs
    reset,    // reset the connection (RST), no reply
    hang,     // no reply: read and drop what the peer sends until it goes
    garbage,  // answer bytes that are not HTTP (`reply`'s body, else some of the
              // server's own), then close; no handler runs
    empty,    // close the connection (FIN) with no reply at all; no handler runs
  };
  action what = action::none;
  // Waited before the action, whatever it is: a rule's delay, a port's latency or both
  // (the observer adds them and draws any jitter).
  std::chrono::milliseconds delay{0};
  int status = 0;  // 400 to 599, with `status`
  std::shared_ptr<const cannedReply> reply = nullptr;  // with `status` or `garbage`
  // The reply's bytes, head and body, go out at this many bytes per second, in pieces
  // of a tenth of a second's worth (1 to 64 KiB); 0: as fast as the peer takes them.
  std::uint64_t replyRate = 0;
  // The request's body is read at this many bytes per second at most; 0: as it comes.
  std::uint64_t bodyRate = 0;
  // The reply stops after this many of its bytes (head or body), and the connection
  // closes.
  std::optional<std::uint64_t> cutAfter = std::nullopt;
  // The observer decides once it has seen the request's body: the server reads the body
  // first, as a handler does (the same bounds, "100 Continue" when asked), then asks
  // the observer again (exchangeObserver::bodyArrived), and the handler is given the
  // body already read. Of this intervention only `bodyRate` is looked at, for that read.
  bool decideAfterBody = false;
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
  // The body of a request whose intervention asked to decide after it was read whole,
  // in place of the changed() call for it: sets what the server is to do with the
  // request now (`act` comes as action::none). A body that could not be read whole (too
  // large, badly framed, its peer gone) is told by changed() as usual, and the request
  // goes on with no intervention.
  virtual void bodyArrived(std::uint64_t key, const exchangeView& x, intervention& act) noexcept {
    (void)key;
    (void)x;
    (void)act;
  }

 protected:
  ~exchangeObserver() = default;
};

}  // namespace httpserver
