// The checks a request's bytes pass before any handler sees them: its framing, its Host
// and its sizes. Pure functions of the bytes and headers, so that every rule can be
// read, and tested, on its own.
#pragma once

#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace httpserver {

// A request's head beyond this size is refused with 431. A chunked body's trailer
// section counts against the same bound, together with the head it follows.
inline constexpr std::size_t maxHeaderBytes = 64u << 10;
// A chunk-size line, extensions included, beyond this size is refused with 400.
inline constexpr std::size_t maxChunkLineBytes = 4u << 10;
// Empty lines ahead of a request line are skipped, up to this many; one more is
// refused with 400.
inline constexpr std::size_t maxEmptyLinesBeforeRequest = 8;

// Headers a server must refuse (with 400). Framing that two parties could read
// differently, the request smuggling shapes: both Transfer-Encoding and Content-Length,
// more than one of either, a transfer coding other than exactly "chunked",
// Transfer-Encoding in an HTTP/1.0 request. And an HTTP/1.1 request without exactly one
// Host header.
bool refusableHeaders(const boost::beast::http::request_header<>& head);

// True when `head`, the unread part of a request head, holds a line feed that no
// carriage return precedes at or after `from` (the bytes before it were checked
// already; the byte at from - 1 still counts as the one before). Such a head can never
// end, since its lines must end in CRLF.
bool hasBareLineFeed(std::string_view head, std::size_t from) noexcept;

// The empty line that `data` begins with, ahead of a request line.
struct emptyLine {
  std::size_t length = 0;  // 2 for CRLF, 1 for a bare LF, 0 for none
  bool undecided = false;  // `data` is a lone CR: the next byte decides
};
emptyLine leadingEmptyLine(std::string_view data) noexcept;

// Where the scan of a request's head stands between two reads of its connection.
struct headScan {
  std::size_t emptyLines = 0;  // skipped ahead of the request line
  std::size_t searched = 0;    // bytes of the head searched for its end and for bare LFs
  bool begun = false;          // the request line has begun
};

// What the scan of the bytes read so far found.
struct headVerdict {
  enum class outcome : std::uint8_t { needMore, complete, refused };
  outcome what = outcome::needMore;
  std::size_t skip = 0;    // bytes of empty lines ahead of the request line, to drop
  std::size_t length = 0;  // complete: the head's bytes after them, its empty line included
  int status = 0;          // refused: 400 or 431
  const char* reason = "";  // refused: why, as an observer is told
};

// Scans `bytes`, what the connection holds of the next request (without the `skip` of
// an earlier verdict), for the end of its head, carrying `scan` from call to call. The
// verdict is the same however the bytes came in pieces. A head is refused when it can
// never end well: more than maxEmptyLinesBeforeRequest empty lines ahead of it (400),
// a line that ends in a bare LF (400), no end within maxHeaderBytes (431). A refused
// head may still hold a malformation ahead of that, which the parser would refuse with
// 400 first.
headVerdict scanHead(std::string_view bytes, headScan& scan) noexcept;

// The length of a chunk-size line that the parser has read whole, from what it gives of
// it: `extensions` is the line's extensions, `before` the bytes ahead of them, which end
// with the line's hex digits.
std::size_t chunkLineLength(std::string_view before, std::string_view extensions) noexcept;

// The status a chunked body's unread framing is refused with, or 0 while it stays in
// bounds. `unread` is what the body's parser left unread, when it asked for more bytes
// or, with `parserStopped`, when it stopped at an error: the CRLF that ends a chunk's
// data, if it came, then a chunk-size line (400 beyond maxChunkLineBytes, ended or
// not), and after the last chunk's line its trailer section (431 beyond
// `trailerRoom`, up to the empty line that ends it or as far as it came). The same
// framing gets the same answer whether the parser waits inside it or stopped in it.
int chunkFramingRefusal(std::string_view unread, std::size_t trailerRoom, bool parserStopped = false) noexcept;

}  // namespace httpserver
