#include "http/request_checks.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>

namespace httpserver {

namespace bhttp = boost::beast::http;

bool refusableHeaders(const bhttp::request_header<>& head) {
  std::size_t transferEncodings = 0;
  std::size_t contentLengths = 0;
  std::size_t hosts = 0;
  bool chunkedOnly = true;
  for (const auto& field : head) {
    switch (field.name()) {
      case bhttp::field::transfer_encoding:
        ++transferEncodings;
        chunkedOnly = chunkedOnly && boost::beast::iequals(field.value(), "chunked");
        break;
      case bhttp::field::content_length: ++contentLengths; break;
      case bhttp::field::host: ++hosts; break;
      default: break;
    }
  }
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return true;
  if (transferEncodings == 0) return contentLengths > 1;
  return contentLengths > 0 || transferEncodings > 1 || !chunkedOnly || head.version() < 11;
}

bool hasBareLineFeed(std::string_view head, std::size_t from) noexcept {
  for (std::size_t i = head.find('\n', from); i != std::string_view::npos; i = head.find('\n', i + 1)) {
    if (i == 0 || head[i - 1] != '\r') return true;
  }
  return false;
}

emptyLine leadingEmptyLine(std::string_view data) noexcept {
  if (data.starts_with('\n')) return {1, false};
  if (data.starts_with("\r\n")) return {2, false};
  return {0, data == "\r"};
}

headVerdict scanHead(std::string_view bytes, headScan& scan) noexcept {
  using outcome = headVerdict::outcome;
  headVerdict verdict;
  // Empty lines ahead of the request line are skipped, as some clients send one after
  // a body; the parser would refuse the first of them as a malformed method.
  while (!scan.begun && verdict.skip < bytes.size()) {
    const emptyLine line = leadingEmptyLine(bytes.substr(verdict.skip));
    if (line.undecided) return verdict;
    if (line.length == 0) {
      scan.begun = true;
      break;
    }
    if (++scan.emptyLines > maxEmptyLinesBeforeRequest) {
      verdict.what = outcome::refused;
      verdict.status = 400;
      verdict.reason = "malformed request head";
      return verdict;
    }
    verdict.skip += line.length;
  }
  if (!scan.begun) return verdict;
  // Only the first maxHeaderBytes bytes can hold a head that is served.
  const std::string_view head = bytes.substr(verdict.skip, maxHeaderBytes);
  const std::size_t from = scan.searched;
  const std::size_t end = head.find("\r\n\r\n", from < 3 ? 0 : from - 3);
  scan.searched = end == std::string_view::npos ? head.size() : end + 4;
  if (hasBareLineFeed(head.substr(0, scan.searched), from)) {
    verdict.what = outcome::refused;
    verdict.status = 400;
    verdict.reason = "malformed request head";
  } else if (end != std::string_view::npos) {
    verdict.what = outcome::complete;
    verdict.length = end + 4;
  } else if (head.size() == maxHeaderBytes) {
    verdict.what = outcome::refused;
    verdict.status = 431;
    verdict.reason = "request head too large";
  }
  return verdict;
}

std::size_t chunkLineLength(std::string_view before, std::string_view extensions) noexcept {
  std::size_t digits = 0;
  while (digits < before.size() && std::isxdigit(static_cast<unsigned char>(before[before.size() - 1 - digits]))) {
    ++digits;
  }
  return digits + extensions.size();
}

namespace {

// A chunk-size line whose size is zero: the last chunk's.
bool isLastChunkLine(std::string_view line) noexcept {
  const std::size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
  return digits > 0 && line.find_first_not_of('0') >= digits;
}

}  // namespace

int chunkFramingRefusal(std::string_view unread, std::size_t trailerRoom, bool parserStopped) noexcept {
  // The CRLF that ends the previous chunk's data: no chunk-size line begins with a CR.
  if (unread.starts_with("\r\n")) unread.remove_prefix(2);
  // A line's first CR ends it (or makes it malformed): it is no byte of the line.
  const std::size_t cr = unread.find('\r');
  if ((cr == std::string_view::npos ? unread.size() : cr) > maxChunkLineBytes) return 400;
  const bool lineEnded = cr != std::string_view::npos && cr + 1 < unread.size() && unread[cr + 1] == '\n';
  if (!lineEnded) return 0;
  // A line that ended, and at which the parser still waits, can only be the last
  // chunk's; one at which it stopped is the last chunk's when its size is zero.
  if (parserStopped && !isLastChunkLine(unread.substr(0, cr))) return 0;
  const std::size_t eom = unread.find("\r\n\r\n", cr);
  const std::size_t trailerEnd = eom == std::string_view::npos ? unread.size() : eom + 4;
  return trailerEnd - (cr + 2) > trailerRoom ? 431 : 0;
}

}  // namespace httpserver
