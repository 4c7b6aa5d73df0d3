// Paths as the inspector's filters and fault rules name them: a canonical path, or a
// pattern in which "*" stands for any run of characters within one segment and a
// segment "**" for any number of whole segments ("/api/v1/*", "/v1/**").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

class pathPattern {
 public:
  // The pattern `text` spells; nullopt when it is neither a canonical path ("/v1/config")
  // nor a valid pattern: it must begin with "/", have no empty, "." or ".." segment but
  // the last, and use "**" only as a whole segment.
  static std::optional<pathPattern> read(std::string_view text);

  // Whether the (decoded, canonical) path is one the pattern names.
  bool matches(std::string_view path) const;
  // Whether every path that `other` matches, this matches too.
  bool covers(const pathPattern& other) const;
  // Whether it names one path only: no "*" in it.
  bool exact() const noexcept { return exact_; }
  const std::string& text() const noexcept { return text_; }

 private:
  pathPattern() = default;

  std::string text_;
  std::vector<std::string> segments_;  // split at "/", the leading one dropped
  bool exact_ = true;
};

}  // namespace gateway
