#include "inspector_routes.hpp"

#include "inspector_json.hpp"

namespace gateway {

void apiRoutes::add(std::string_view method, std::string_view pattern, apiHandler h) {
  route r;
  r.method = method;
  const std::size_t hole = pattern.find("{}");
  r.exact = hole == std::string_view::npos;
  r.prefix = pattern.substr(0, hole);
  if (!r.exact) r.suffix = pattern.substr(hole + 2);
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

void apiRoutes::add(std::string_view method, std::string_view pattern,
                    std::function<void(replyWriter&, request&, std::string_view)> h) {
  add(method, pattern,
      apiHandler([h = std::move(h)](replyWriter& w, request& r, std::string_view param) -> boost::asio::awaitable<void> {
        h(w, r, param);
        co_return;
      }));
}

bool apiRoutes::takes(const route& r, std::string_view path, std::string_view& param) noexcept {
  if (r.exact) {
    param = {};
    return path == r.prefix;
  }
  if (path.size() <= r.prefix.size() + r.suffix.size() || !path.starts_with(r.prefix) || !path.ends_with(r.suffix)) {
    return false;
  }
  param = path.substr(r.prefix.size(), path.size() - r.prefix.size() - r.suffix.size());
  return true;
}

boost::asio::awaitable<void> apiRoutes::dispatch(replyWriter& w, request& r, std::string_view path) const {
  // The pattern that takes the path with the most fixed characters; then its method.
  const route* best = nullptr;
  std::string_view bestParam;
  for (const route& candidate : routes_) {
    std::string_view param;
    if (!takes(candidate, path, param)) continue;
    if (best == nullptr || candidate.prefix.size() + candidate.suffix.size() > best->prefix.size() + best->suffix.size()) {
      best = &candidate;
      bestParam = param;
    }
  }
  if (best == nullptr) {
    writeInspectorError(w, 404, "no such path");
    co_return;
  }
  std::string allowed;
  for (const route& candidate : routes_) {
    if (candidate.prefix != best->prefix || candidate.suffix != best->suffix || candidate.exact != best->exact) continue;
    if (candidate.method == r.method()) {
      co_await candidate.handler(w, r, bestParam);
      co_return;
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += candidate.method;
  }
  w.setHeader("Allow", allowed);
  writeInspectorError(w, 405, "method not allowed here (allowed: " + allowed + ")");
}

}  // namespace gateway
