#include "http/request_checks.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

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

chunkVerdict scanChunked(std::string_view bytes, chunkScan& scan) noexcept {
  using phase = chunkScan::phase;
  static constexpr std::string_view endOfBody = "\r\n\r\n";
  std::size_t at = 0;
  while (at < bytes.size()) {
    const char c = bytes[at];
    switch (scan.at) {
      case phase::sizeLine:
        if (c == '\r') {
          scan.at = phase::lineFeed;
          break;
        }
        if (++scan.length > maxChunkLineBytes) return {400, at};
        if (scan.inDigits) {
          const auto d = static_cast<unsigned char>(c);
          if (std::isxdigit(d)) {
            const std::uint64_t value = std::isdigit(d) ? d - '0' : (std::tolower(d) - 'a' + 10);
            // Past 64 bits only whether the size is zero matters: the parser refuses it.
            constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
            scan.size = scan.size > (most >> 4) ? most : scan.size * 16 + value;
            scan.digit = true;
          } else {
            scan.inDigits = false;
          }
        }
        break;
      case phase::lineFeed:
        if (c != '\n' || !scan.digit) {
          scan.at = phase::lost;
          return {};
        }
        if (scan.size == 0) {
          scan.at = phase::trailer;
          scan.length = 0;
          scan.matched = 2;  // the line's CRLF can begin the body's end
          break;
        }
        scan.at = phase::data;
        break;
      case phase::data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(scan.size, bytes.size() - at));
        scan.size -= take;
        at += take;
        if (scan.size == 0) scan.at = phase::dataCR;
        continue;
      }
      case phase::dataCR:
      case phase::dataLF:
        if (c != (scan.at == phase::dataCR ? '\r' : '\n')) {
          scan.at = phase::lost;
          return {};
        }
        if (scan.at == phase::dataCR) {
          scan.at = phase::dataLF;
        } else {
          const std::size_t room = scan.trailerRoom;
          scan = chunkScan{};
          scan.trailerRoom = room;
        }
        break;
      case phase::trailer:
        if (++scan.length > scan.trailerRoom) return {431, at};
        scan.matched = static_cast<std::uint8_t>(c == endOfBody[scan.matched] ? scan.matched + 1 : c == '\r' ? 1 : 0);
        if (scan.matched == endOfBody.size()) {
          scan.at = phase::done;
          return {};
        }
        break;
      case phase::done:
      case phase::lost:
        return {};
    }
    ++at;
  }
  return {};
}

}  // namespace httpserver
