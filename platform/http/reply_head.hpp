// The head of a reply as the server writes it: the status line, the handler's headers
// but those of the message's framing, which the server writes itself, and the Date.
#pragma once

#include "http/exchange.hpp"

#include <boost/beast/core/string.hpp>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace httpserver::detail {

// The Date header's value, formatted at most once per second per thread.
inline std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    last = now;
  }
  return {text, length};
}

// Writes a head into a string sized once for all of it: one head per request, built
// from a dozen short pieces, is on every request's path.
class headText {
 public:
  // `most`: the head's length at most.
  headText(std::string& out, std::size_t most) : out_(out) {
    out_.resize(most);
    at_ = out_.data();
  }
  ~headText() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }
  headText(const headText&) = delete;
  headText& operator=(const headText&) = delete;

  headText& operator<<(std::string_view text) noexcept {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
    return *this;
  }
  headText& operator<<(std::uint64_t v) noexcept {
    at_ = std::to_chars(at_, at_ + 20, v).ptr;
    return *this;
  }

 private:
  std::string& out_;
  char* at_;
};

// Whether a header of the handler's is one of the message's framing, which the server
// writes itself.
inline bool framingHeader(std::string_view name) noexcept {
  return boost::beast::iequals(name, "Content-Length") || boost::beast::iequals(name, "Connection") ||
         boost::beast::iequals(name, "Transfer-Encoding");
}

// The bytes of the status line, `w`'s headers and the Date, at most.
inline std::size_t headBytes(const replyWriter& w) noexcept {
  std::size_t size = 64 + reasonPhrase(w.status()).size() + httpDate().size();
  for (const auto& h : w.headers()) size += h.name.size() + h.value.size() + 4;
  return size;
}

// Writes the status line, `w`'s headers but those of the framing, and the Date.
inline void beginHead(headText& head, const replyWriter& w) {
  const int status = w.status();
  head << "HTTP/1.1 " << static_cast<std::uint64_t>(status) << " " << reasonPhrase(status) << "\r\n";
  for (const auto& h : w.headers()) {
    if (!framingHeader(h.name)) head << h.name << ": " << h.value << "\r\n";
  }
  head << "Date: " << httpDate() << "\r\n";
}

// The head of a whole reply of `bodyBytes`: its length, and whether the connection
// stays open as the request's version says it.
inline void wholeHead(std::string& out, const replyWriter& w, std::uint64_t bodyBytes, unsigned version,
                      bool close) {
  headText head(out, headBytes(w) + 64);
  beginHead(head, w);
  head << "Content-Length: " << bodyBytes << "\r\n";
  if (close && version >= 11) head << "Connection: close\r\n";
  if (!close && version < 11) head << "Connection: keep-alive\r\n";
  head << "\r\n";
}

// The head of a streamed reply: chunked for HTTP/1.1, and the connection closes after it.
inline void streamedHead(std::string& out, const replyWriter& w, unsigned version) {
  headText head(out, headBytes(w) + 64);
  beginHead(head, w);
  if (version >= 11) head << "Transfer-Encoding: chunked\r\nConnection: close\r\n";
  head << "\r\n";
}

}  // namespace httpserver::detail
