// Helpers shared by the JSON tests.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pthread.h>

#include "json/json.hpp"

namespace jsontest {

// What readObject makes of `body`: "fail", "absent" (top-level null) or the object
// written back compactly.
inline std::string readAsText(std::string_view body) {
  std::optional<json::object> out;
  if (!json::readObject(body, out)) return "fail";
  if (!out) return "absent";
  std::string text;
  json::writer w(text);
  w.genericObject(out);
  return text;
}

// The JSON text of `depth` nested arrays as the value of member "v": the wrapper
// object counts as one level.
inline std::string nestedArrays(std::size_t depth) {
  return "{\"v\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The JSON text of `depth` nested objects, each the member "a" of the one around it.
inline std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 1; i < depth; ++i) s += "{\"a\":";
  s += "{}";
  s.append(depth - 1, '}');
  return s;
}

// A body of about `size` bytes: `head`, then `unit` as often as it fits, then `tail`.
inline std::string repeatedBody(std::size_t size, std::string_view head, std::string_view unit, std::string_view tail) {
  std::string body(head);
  while (body.size() + unit.size() + tail.size() <= size) body += unit;
  return body += tail;
}

// An object of distinct short keys, {"0":value,"1":value,...}, until it is `size` bytes
// or just over.
inline std::string manyKeys(std::size_t size, std::string_view value) {
  std::string body = "{";
  for (int n = 0; body.size() < size; ++n) body += (n ? ",\"" : "\"") + std::to_string(n) + "\":" + std::string(value);
  return body + "}";
}

// Runs `f` on a thread with a small stack (256 KiB), where recursion on the depth of
// a 10000-deep value would overflow.
inline void onSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto* task = new std::function<void()>(f);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* t = static_cast<std::function<void()>*>(arg);
        (*t)();
        delete t;
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    throw std::runtime_error("pthread_create failed");
  }
  pthread_join(thread, nullptr);
}

}  // namespace jsontest
