#include "http/target.hpp"

#include <vector>

namespace httpserver {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading "scheme://", or 0 when `raw` does not start with one.
std::size_t schemePrefix(std::string_view raw) {
  if (raw.empty() || !isAlpha(raw[0])) return 0;
  std::size_t i = 1;
  while (i < raw.size() && isSchemeChar(raw[i])) ++i;
  if (raw.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<requestTarget> parseTarget(std::string_view method, std::string_view raw) {
  requestTarget t;
  if (raw == "*") {
    t.asterisk = true;
    return t;
  }
  std::string_view rawPath;
  if (!raw.empty() && raw[0] == '/') {
    rawPath = raw;
  } else if (const std::size_t prefix = schemePrefix(raw); prefix != 0) {
    // Absolute form: the path starts at the first "/" after the authority; a target
    // with no path ("http://host" or "http://host?q") has an empty one.
    const std::size_t end = raw.find_first_of("/?", prefix);
    if (end == std::string_view::npos) {
      rawPath = {};
      raw = {};
    } else {
      raw = raw.substr(end);
      rawPath = raw;
    }
  } else if (method == "CONNECT" && !raw.empty()) {
    // Authority form: no path at all.
    return t;
  } else {
    return std::nullopt;
  }
  if (const std::size_t q = rawPath.find('?'); q != std::string_view::npos) {
    t.hasQuery = true;
    t.query = rawPath.substr(q + 1);
    rawPath = rawPath.substr(0, q);
  }
  auto decoded = percentDecode(rawPath);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  // Segments kept so far, as views into `path`.
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view segment = path.substr(i, j - i);
    if (segment.empty() || segment == ".") {
    } else if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(segment);
    }
    i = j;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (const std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  // The trailing slash stays only when the path was written with one ("/a/." is "/a").
  if (path.back() == '/') out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xf]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace httpserver
