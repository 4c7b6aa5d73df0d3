// The hash of the string-keyed tables: with std::equal_to<> beside it, a table keyed by
// std::string is searched with a std::string_view, and no key is copied to look it up.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace text {

struct stringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace text
