// Which entries of the journal a query of the inspector's takes: the filters of
// GET /api/exchanges, of its count and of its HAR, all optional and combined with AND.
#pragma once

#include "conventions.hpp"
#include "inspector_query.hpp"
#include "journal.hpp"
#include "path_pattern.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// The query parameters that name filters.
inline constexpr std::string_view filterParams[] = {"kind", "method", "path", "status",
                                                    "state", "installation", "qr", "text"};
// The longest `text` a filter takes: every entry it looks at is searched for it.
inline constexpr std::size_t maxFilterText = 1024;

class exchangeFilter {
 public:
  // The filters among `q`'s parameters; nullopt, after answering 400 naming the
  // parameter, when one has a value it does not take. Each but `text` takes several
  // values split by "|" (any of them passes) and a leading "!" (any other passes).
  static std::optional<exchangeFilter> read(replyWriter& w, const queryParams& q);
  // Exchanges and actions alike, all of them (a filter made otherwise takes every
  // exchange and no action).
  static exchangeFilter everything() noexcept {
    exchangeFilter f;
    f.actions_ = true;
    return f;
  }

  // Whether the entry passes the filters whose verdict never changes once it is filed
  // (kind, method, path): quick, for a journal scan under the entry's lock.
  bool takesFixed(const journalEntry& e) const;
  // Whether it passes them all.
  bool takes(const journalEntry& e) const;

  // Whether `state` is among the filters: then a wait counts what it names, and
  // otherwise settled exchanges alone.
  bool namesState() const noexcept { return !states_.empty(); }
  bool takesKind(bool action) const noexcept { return action ? actions_ : exchanges_; }
  // The same filters for one kind of entry alone (false: exchanges; true: actions).
  exchangeFilter onlyKind(bool action) const;

 private:
  // The values one parameter takes: any of `values`, or any other with `negated`.
  template <class T>
  struct choice {
    std::vector<T> values;
    bool negated = false;
    bool empty() const noexcept { return values.empty(); }
    template <class Pred>
    bool takes(Pred&& is) const {
      bool any = false;
      for (const T& v : values) {
        if (is(v)) {
          any = true;
          break;
        }
      }
      return any != negated;
    }
  };
  // A status code, a class ("4xx": 4) or "none" (0: no reply sent).
  struct statusChoice {
    int code = 0;
    int hundreds = 0;
  };

  bool exchangeFiltersGiven() const noexcept;
  bool takesExchange(const journalEntry& e) const;
  bool takesText(const journalEntry& e) const;

  bool exchanges_ = true;
  bool actions_ = false;
  choice<std::string> methods_;
  choice<pathPattern> paths_;
  choice<statusChoice> statuses_;
  choice<httpserver::exchangeState> states_;
  choice<std::string> installations_;
  choice<std::string> qrs_;
  std::string text_;  // lower case (ASCII)
};

// Whether `needle` (lower case, ASCII) occurs in `hay`, ASCII letters compared ignoring
// case.
bool containsFolded(std::string_view hay, std::string_view needle);

}  // namespace gateway
