// json::value: copy, assignment and destruction without recursion, so that a value
// nested as deep as the reader allows never exhausts the stack.
#include <algorithm>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace json {

namespace {

bool isContainer(const value& v) noexcept {
  return v.type() == value::kind::array || v.type() == value::kind::object;
}

bool isNonEmptyContainer(const value& v) noexcept {
  if (const array* a = v.asArray()) return !a->empty();
  if (const object* o = v.asObject()) return !o->empty();
  return false;
}

bool hasNestedChildren(const value& v) noexcept {
  if (const array* a = v.asArray()) {
    for (const value& child : *a) {
      if (isNonEmptyContainer(child)) return true;
    }
  } else if (const object* o = v.asObject()) {
    for (const auto& member : *o) {
      if (isNonEmptyContainer(member.second)) return true;
    }
  }
  return false;
}

}  // namespace

value::value(const value& other) {
  if (!isContainer(other)) {
    v_ = other.v_;
    return;
  }
  // Each pending entry is a container still to be copied into an empty slot that
  // already sits at its final place (array storage is reserved up front, map nodes
  // never move), so the pointers stay valid while siblings are added.
  std::vector<std::pair<const value*, value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [src, dst] = pending.back();
    pending.pop_back();
    if (const array* a = src->asArray()) {
      array& copy = dst->v_.emplace<array>();
      copy.reserve(a->size());
      for (const value& e : *a) {
        if (isContainer(e)) {
          copy.emplace_back();
          pending.emplace_back(&e, &copy.back());
        } else {
          copy.emplace_back(e);
        }
      }
    } else {
      const object& o = *src->asObject();
      object& copy = dst->v_.emplace<object>();
      for (const auto& [k, e] : o) {
        auto it = copy.emplace_hint(copy.end(), k, value());
        if (isContainer(e)) {
          pending.emplace_back(&e, &it->second);
        } else {
          it->second.v_ = e.v_;
        }
      }
    }
  }
}

value::value(value&& other) noexcept = default;

value& value::operator=(const value& other) {
  if (this != &other) {
    value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

value& value::operator=(value&& other) noexcept {
  if (this != &other) {
    // Keep the old content alive until the new one is in place: `other` may be part
    // of it. It is then destroyed (without recursion) when `old` goes.
    value old(std::move(*this));
    v_ = std::move(other.v_);
  }
  return *this;
}

value::~value() {
  // Children that are leaves or flat containers are destroyed by the variant at a
  // bounded depth. Anything deeper is taken apart from the last child on: a child that
  // is a non-empty container is entered, any other is removed. Nothing is allocated
  // (running out of memory here would end the process): the way back up is kept in a
  // fixed ring on the stack, and once the ring has forgotten a level the walk starts
  // again from the top, where the containers emptied so far are found last and removed.
  if (!hasNestedChildren(*this)) return;
  constexpr std::size_t remembered = 256;
  value* up[remembered];
  std::size_t depth = 0;  // levels entered below `this` that the ring still holds
  std::size_t top = 0;    // where the ring's next entry goes
  value* at = this;
  for (;;) {
    value* last = nullptr;
    if (array* a = at->asArray(); a != nullptr && !a->empty()) {
      last = &a->back();
    } else if (object* o = at->asObject(); o != nullptr && !o->empty()) {
      last = &std::prev(o->end())->second;
    }
    if (last != nullptr && isNonEmptyContainer(*last)) {
      up[top] = at;
      top = (top + 1) % remembered;
      depth = std::min(depth + 1, remembered);
      at = last;
      continue;
    }
    if (last != nullptr) {
      // A leaf or an empty container: destroyed without going deeper.
      if (array* a = at->asArray()) {
        a->pop_back();
      } else {
        object& o = *at->asObject();
        o.erase(std::prev(o.end()));
      }
      continue;
    }
    // `at` is empty now: back to its container, which removes it next.
    if (at == this) return;
    if (depth == 0) {
      at = this;
      continue;
    }
    top = (top + remembered - 1) % remembered;
    --depth;
    at = up[top];
  }
}

}  // namespace json
