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

// Where the check of a chunked body's framing stands. The check runs ahead of the
// parser, over each byte once, and bounds what the parser holds back until a piece of
// framing came whole: a chunk-size line and the trailer section.
struct chunkScan {
  enum class phase : std::uint8_t {
    sizeLine,  // a chunk-size line, up to its CR
    lineFeed,  // the LF after that CR
    data,      // a chunk's data
    dataCR,    // the CRLF after a chunk's data
    dataLF,
    trailer,   // after the last chunk's line, up to the empty line that ends the body
    done,      // the body ended
    lost,      // framing the parser refuses by itself: nothing more is checked
  };
  phase at = phase::sizeLine;
  std::size_t trailerRoom = 0;  // what the request's head left of maxHeaderBytes
  std::uint64_t size = 0;       // sizeLine: the chunk's size so far; data: bytes still to come
  std::size_t length = 0;       // sizeLine: the line's bytes so far; trailer: the section's
  bool digit = false;           // sizeLine: a hex digit came
  bool inDigits = true;         // sizeLine: no byte other than a hex digit came yet
  std::uint8_t matched = 0;     // trailer: how much of CRLF CRLF ends what came
};

struct chunkVerdict {
  int status = 0;       // 400 or 431 once a bound is passed, else 0
  std::size_t at = 0;   // refused: the byte of the scanned bytes that passed it
};

// Scans `bytes`, the next bytes of a chunked body, carrying `scan` from call to call. A
// chunk-size line beyond maxChunkLineBytes, counted up to its first CR, is refused with
// 400; a trailer section beyond scan.trailerRoom, its empty line included, with 431.
// The verdict is the same however the bytes came in pieces, and no byte after the
// body's end is looked at. A parser given only the bytes ahead of `at` cannot have
// read the piece of framing that passed the bound.
chunkVerdict scanChunked(std::string_view bytes, chunkScan& scan) noexcept;

}  // namespace httpserver
