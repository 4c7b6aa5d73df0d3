// Deep equality of JSON values, for tests that hold what was read against what was
// meant. In namespace json, so that comparing objects, optionals and vectors of values
// finds it.
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace json {

// Same kinds all the way down, numbers equal as doubles, members under equal names in
// the same order. Walks without recursion: a value may be nested as deep as the
// reader allows.
inline bool operator==(const value& a, const value& b) {
  std::vector<std::pair<const value*, const value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case value::kind::null:
        break;
      case value::kind::boolean:
        if (*x->asBool() != *y->asBool()) return false;
        break;
      case value::kind::number:
        if (*x->asNumber() != *y->asNumber()) return false;
        break;
      case value::kind::string:
        if (*x->asString() != *y->asString()) return false;
        break;
      case value::kind::array: {
        const array& xa = *x->asArray();
        const array& ya = *y->asArray();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) pending.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case value::kind::object: {
        const object& xo = *x->asObject();
        const object& yo = *y->asObject();
        if (xo.size() != yo.size()) return false;
        for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          pending.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace json
