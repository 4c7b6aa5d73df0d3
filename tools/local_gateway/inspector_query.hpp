// The query of an inspector API request: its parameters, each named by the route that
// takes it, so that a parameter nobody takes is refused rather than ignored.
#pragma once

#include "conventions.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway {

class queryParams {
 public:
  // The request's parameters, percent-decoded ("+" stays "+"). Answers 400, naming the
  // parameter, and gives nullopt when one is not among `known`, is given twice, or is
  // badly encoded.
  static std::optional<queryParams> read(replyWriter& w, const request& r, std::initializer_list<std::string_view> known);

  // The parameter's value; nullopt when it is absent.
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  // A whole number: `fallback` when absent; nullopt, after answering 400, when it is not
  // a whole number in [low, high].
  std::optional<std::uint64_t> count(replyWriter& w, std::string_view name, std::uint64_t fallback, std::uint64_t low,
                                     std::uint64_t high) const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace gateway
