/*
 * Turns the raw target of a request into a decoded path and a raw query, and brings paths into
 * canonical form. parseTarget() first cuts the target down to its path and query, then splits
 * them, and decodes the path last. isCanonical() and canonicalPath() work on that decoded path and
 * must agree on what is canonical, since a redirect to a path that still fails the check would
 * loop. escapePath() and htmlEscape() prepare the result for output.
 */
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

bool percentDecode(std::string_view text, std::string& out) {
  out.clear();
  std::size_t i = 0;
  // i is the start of the text not yet copied; each round copies up to the next "%" and resumes
  // after its two digits.
  for (std::size_t at; (at = text.find('%', i)) != std::string_view::npos; i = at + 3) {
    out.append(text.substr(i, at - i));
    // Both digits must lie inside the text: "%4" has at + 2 equal to its size of 2 and fails. On
    // failure `out` keeps what was decoded so far.
    if (at + 2 >= text.size()) return false;
    const int hi = hexValue(text[at + 1]);
    const int lo = hexValue(text[at + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a "/" that later steps cannot tell from a separator in the
    // original.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  out.append(text.substr(i));
  return true;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  if (!percentDecode(text, out)) return std::nullopt;
  return out;
}

std::optional<requestTarget> parseTarget(std::string_view method, std::string_view raw) {
  requestTarget t;
  if (!parseTarget(method, raw, t)) return std::nullopt;
  return t;
}

bool parseTarget(std::string_view method, std::string_view raw, requestTarget& t) {
  // The caller may reuse `t`, so every field is reset before any return.
  t.asterisk = false;
  t.path.clear();
  t.query = {};
  t.hasQuery = false;
  if (raw == "*") {
    t.asterisk = true;
    return true;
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
    return true;
  } else {
    return false;
  }
  if (const std::size_t q = rawPath.find('?'); q != std::string_view::npos) {
    t.hasQuery = true;
    t.query = rawPath.substr(q + 1);
    rawPath = rawPath.substr(0, q);
  }
  // Decoding follows the split so that an escaped "?" stays in the path: "/a%3Fb?c" gives path
  // "/a?b" and query "c".
  return percentDecode(rawPath, t.path);
}

bool isCanonical(std::string_view path) noexcept {
  if (path.empty() || path[0] != '/') return false;
  // Look at each segment after a "/": empty (but for a final one), "." and ".." are
  // what canonicalPath would change.
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t start = i + 1;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if ((segment.empty() && !last) || segment == "." || segment == "..") return false;
    // `end` is at the next "/" or the end of the path, so each round starts on a slash. For "/a/"
    // the last round sees an empty final segment, which is allowed.
    i = end;
  }
  return true;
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
    // Slashes were skipped above, so a segment is empty only when the path ends in them.
    if (segment.empty() || segment == ".") {
    } else if (segment == "..") {
      // With nothing kept, ".." has no effect: "/../a" becomes "/a", while "/a/../b" becomes "/b".
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(segment);
    }
    i = j;
  }
  std::string out;
  // The extra byte is for the leading slash that a path written without one gains.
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
    // char may be signed; without the conversion a byte such as 0xE9 could give a negative index
    // into `hex`.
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
