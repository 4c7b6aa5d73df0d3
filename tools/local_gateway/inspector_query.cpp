#include "inspector_query.hpp"

#include "inspector_json.hpp"

#include "http/target.hpp"
#include "text/whole_number.hpp"

#include <algorithm>

namespace gateway {

std::optional<queryParams> queryParams::read(replyWriter& w, const request& r,
                                             std::initializer_list<std::string_view> known) {
  queryParams q;
  std::string_view rest = r.query();
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const auto name = httpserver::percentDecode(pair.substr(0, eq));
    const auto value = httpserver::percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) {
      writeInspectorError(w, 400, "badly encoded query parameter");
      return {};
    }
    // A name from outside is shown cut short: nothing a client sends makes the reply big.
    const std::string shown = name->size() > 64 ? name->substr(0, 64) + "…" : *name;
    if (std::find(known.begin(), known.end(), *name) == known.end()) {
      std::string taken;
      for (const std::string_view k : known) taken += (taken.empty() ? "" : ", ") + std::string(k);
      writeInspectorError(w, 400,
                          "unknown query parameter " + shown + (known.size() == 0 ? std::string(" (this path takes none)")
                                                                                  : " (this path takes " + taken + ")"));
      return {};
    }
    if (q.get(*name)) {
      writeInspectorError(w, 400, "query parameter " + shown + " given twice");
      return {};
    }
    q.params_.emplace_back(std::move(*name), std::move(*value));
  }
  return q;
}

std::optional<std::string_view> queryParams::get(std::string_view name) const noexcept {
  for (const auto& [n, v] : params_) {
    if (n == name) return std::string_view(v);
  }
  return {};
}

std::optional<std::uint64_t> queryParams::count(replyWriter& w, std::string_view name, std::uint64_t fallback,
                                                std::uint64_t low, std::uint64_t high) const {
  const auto given = get(name);
  if (!given) return fallback;
  const auto n = text::wholeNumber(*given, low, high);
  if (!n) {
    writeInspectorError(w, 400,
                        std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high));
  }
  return n;
}

}  // namespace gateway
