// What an observed connection keeps of the exchange it serves, and its calls to the
// listener's observer. Only the connections of a listener with an observer have one;
// it copies what it shows, so that it depends on no buffer of the connection's.
#pragma once

#include "http/exchange.hpp"
#include "http/observer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver::detail {

class exchangeRecord {
 public:
  exchangeRecord(exchangeObserver& observer, std::uint64_t connection, std::string peer);
  exchangeRecord(const exchangeRecord&) = delete;
  exchangeRecord& operator=(const exchangeRecord&) = delete;

  // A request's head was read: begin() and a header() per field, in the order sent,
  // then open(), which gives what the observer asks the server to do first.
  void begin(std::string_view method, std::string_view target, std::string_view path, unsigned version);
  void header(std::string_view name, std::string_view value);
  intervention open();

  // Bytes of the request's body as they are read.
  void requestBody(std::string_view bytes);
  // The handler's read of the body has ended.
  void bodyRead();
  // While held, the end of a body's read is not told: the body is read for the
  // observer's decision, which decide() then asks for (or, for a body not read whole,
  // a bodyRead() after the hold).
  void holdBodyRead(bool held) noexcept { bodyHeld_ = held; }
  intervention decide();
  // The handler begins a wait for something other than the connection.
  void longWait(std::chrono::system_clock::time_point until);
  // The peer left during that wait.
  void peerLeft();

  // What an intervention did to the exchange: it held it, paced it, cut its reply
  // after `at` bytes. Shown at the next call to the observer.
  void delayed(std::chrono::milliseconds by) noexcept { view_.fault.delayed = by; }
  void paced(std::uint64_t replyRate, std::uint64_t bodyRate) noexcept {
    view_.fault.replyRate = replyRate;
    view_.fault.bodyRate = bodyRate;
  }
  void cut(std::uint64_t at) noexcept { view_.fault.cutAt = at; }

  // The reply's head as written (status line and header fields), and its body, or the
  // next piece of a streamed one.
  void replyHead(int status, std::string_view head);
  void replyBody(std::string_view bytes);

  // The exchange ends: the reply was written whole, or the server refused the request
  // by itself, or the peer left first. Nothing happens when no exchange is open.
  void answered();
  void refused(std::string_view reason);
  void gone(std::string_view reason = {});

  bool isOpen() const noexcept { return open_; }

 private:
  void close(exchangeState state, std::string_view reason);
  void giveBackLargeRoom() noexcept;
  void appendCapped(std::string& into, std::uint64_t& length, std::string_view bytes);

  exchangeObserver& observer_;
  std::string peer_;
  std::uint64_t key_ = 0;
  bool open_ = false;
  bool bodyHeld_ = false;
  std::chrono::steady_clock::time_point start_;
  exchangeView view_;
  // The view's strings: method, target and path, then each header's name and value,
  // one after another; the fields' offsets into it.
  std::string head_;
  struct span {
    std::uint32_t at;
    std::uint32_t size;
  };
  std::vector<span> spans_;
  std::vector<headerField> requestHeaders_;
  std::string requestBody_;
  std::string replyHead_;
  std::vector<headerField> replyHeaders_;
  std::string replyBody_;
};

}  // namespace httpserver::detail
