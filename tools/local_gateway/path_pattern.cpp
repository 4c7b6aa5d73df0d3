#include "path_pattern.hpp"

#include "http/target.hpp"

#include <cstddef>
#include <cstdint>

namespace gateway {
namespace {

constexpr std::string_view anySegments = "**";

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  path.remove_prefix(1);  // the leading "/"
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// Whether the segment pattern `p` ("*" for any run) takes `s`. In `s`, a '*' is a
// symbol that only a '*' of `p` can take: matching one pattern against another that
// way tells whether the first covers the second. With `wildText` false, `s` is plain
// text whose '*' is an ordinary character.
bool segmentTakes(std::string_view p, std::string_view s, bool wildText) {
  // The usual greedy match with one back-tracking point: the last '*' of `p`.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si] && !(wildText && s[si] == '*')) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// The same one level up: segments of `p`, where "**" takes any run of whole segments,
// against the segments `s`, where "**" (with `wildText`) is a symbol only "**" takes.
bool segmentsTake(const std::vector<std::string>& p, const std::vector<std::string_view>& s, bool wildText) {
  // Pattern positions reachable after each prefix of `s`, as a set of flags: the
  // segments are few, and this never backtracks.
  std::vector<char> at(p.size() + 1, 0), next(p.size() + 1, 0);
  const auto closeOverAny = [&](std::vector<char>& v) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (v[i] && p[i] == anySegments) v[i + 1] = 1;
    }
  };
  at[0] = 1;
  closeOverAny(at);
  for (const std::string_view seg : s) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!at[i]) continue;
      if (p[i] == anySegments) {
        next[i] = 1;  // "**" takes this segment and may take more
      } else if (!(wildText && seg == anySegments) && segmentTakes(p[i], seg, wildText)) {
        next[i + 1] = 1;
      }
    }
    closeOverAny(next);
    at.swap(next);
  }
  return at[p.size()] != 0;
}

// segmentsTake() for a path's own text, for patterns of fewer than 64 segments: the
// positions as the bits of one word and the path's segments read in place, so that
// matching a request allocates nothing.
bool fewSegmentsTake(const std::vector<std::string>& p, std::string_view path) {
  const auto closeOverAny = [&](std::uint64_t v) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      if ((v >> i & 1u) != 0 && p[i] == anySegments) v |= std::uint64_t(1) << (i + 1);
    }
    return v;
  };
  std::uint64_t at = closeOverAny(1);
  path.remove_prefix(1);  // the leading "/"
  for (bool last = false; !last;) {
    const std::size_t slash = path.find('/');
    last = slash == std::string_view::npos;
    const std::string_view seg = path.substr(0, slash);
    if (!last) path.remove_prefix(slash + 1);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if ((at >> i & 1u) == 0) continue;
      if (p[i] == anySegments) {
        next |= std::uint64_t(1) << i;
      } else if (segmentTakes(p[i], seg, /*wildText=*/false)) {
        next |= std::uint64_t(1) << (i + 1);
      }
    }
    at = closeOverAny(next);
    if (at == 0) return false;
  }
  return (at >> p.size() & 1u) != 0;
}

}  // namespace

std::optional<pathPattern> pathPattern::read(std::string_view text) {
  if (text.empty() || text.front() != '/') return {};
  pathPattern p;
  p.text_ = text;
  const auto parts = split(text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view seg = parts[i];
    const bool last = i + 1 == parts.size();
    if ((seg.empty() && !last) || seg == "." || seg == "..") return {};
    if (seg.find('*') != std::string_view::npos) {
      p.exact_ = false;
      if (seg != anySegments && seg.find(anySegments) != std::string_view::npos) return {};
    }
    p.segments_.emplace_back(seg);
  }
  // What is left besides the stars must be a canonical path, as the router sees paths.
  if (p.exact_ && !httpserver::isCanonical(text)) return {};
  return p;
}

bool pathPattern::matches(std::string_view path) const {
  if (exact_) return path == text_;
  if (path.empty() || path.front() != '/') return false;
  if (segments_.size() < 64) return fewSegmentsTake(segments_, path);
  return segmentsTake(segments_, split(path), /*wildText=*/false);
}

bool pathPattern::covers(const pathPattern& other) const {
  std::vector<std::string_view> theirs(other.segments_.begin(), other.segments_.end());
  return segmentsTake(segments_, theirs, /*wildText=*/true);
}

}  // namespace gateway
