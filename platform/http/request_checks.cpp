#include "http/request_checks.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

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

int chunkFramingRefusal(std::string_view unread, std::size_t trailerRoom) noexcept {
  // The CRLF that ends the previous chunk's data: no chunk-size line begins with a CR.
  if (unread.starts_with("\r\n")) unread.remove_prefix(2);
  const std::size_t lineEnd = unread.find("\r\n");
  const std::size_t lineBytes = lineEnd == std::string_view::npos ? unread.size() : lineEnd;
  if (lineBytes > maxChunkLineBytes) return 400;
  // A chunk-size line that ended and still waits can only be the last chunk's: what
  // follows it is the trailer section.
  if (lineEnd != std::string_view::npos && unread.size() - (lineEnd + 2) > trailerRoom) return 431;
  return 0;
}

}  // namespace httpserver
