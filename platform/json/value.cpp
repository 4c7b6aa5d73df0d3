// json::value: copy, assignment and destruction without recursion, so that a value
// nested as deep as the reader allows never exhausts the stack.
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
  // Children that are leaves or empty containers are destroyed by the variant at a
  // bounded depth. Anything deeper is taken apart bottom-up first: walk down to a
  // container whose children hold nothing nested, empty it, and go back up. The
  // walk keeps one frame per level on the heap, never on the call stack.
  if (!hasNestedChildren(*this)) return;
  // The next child to look at: an element of an array, a member of an object (the
  // container's kind says which). Nothing is added to or moved within a container
  // while it is walked, so both stay valid.
  struct frame {
    explicit frame(value* container) : v(container), element(nullptr) {
      if (object* o = v->asObject()) {
        new (&member) object::iterator(o->begin());
      } else {
        element = v->asArray()->data();
      }
    }
    value* v;
    union {
      value* element;
      object::iterator member;
    };
  };
  static_assert(sizeof(frame) <= teardownBytesPerLevel / 3,
                "a growing stack holds its old block and its new one, up to three frames per level");
  const auto nextNested = [](frame& f) -> value* {
    if (array* a = f.v->asArray()) {
      for (value* const end = a->data() + a->size(); f.element != end;) {
        value& child = *f.element++;
        if (isNonEmptyContainer(child)) return &child;
      }
    } else {
      object& o = *f.v->asObject();
      while (f.member != o.end()) {
        value& child = (f.member++)->second;
        if (isNonEmptyContainer(child)) return &child;
      }
    }
    return nullptr;
  };
  std::vector<frame> stack;
  stack.emplace_back(this);
  while (!stack.empty()) {
    if (value* child = nextNested(stack.back())) {
      stack.emplace_back(child);
      continue;
    }
    value* done = stack.back().v;
    stack.pop_back();
    if (done != this) done->v_.emplace<null_t>();  // its children are flat by now
  }
}

}  // namespace json
