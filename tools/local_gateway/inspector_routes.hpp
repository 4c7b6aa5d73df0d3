// The inspector's API routes: a path pattern and a method to a handler, like the main
// port's router but with one parameter in a path ("pairings/{}/scan") and the 405 that
// names the methods a path takes.
#pragma once

#include "conventions.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// A handler of the API; `param` is the part of the path that stood for "{}" (empty for
// a route without one), valid for the request's life.
using apiHandler = std::function<boost::asio::awaitable<void>(replyWriter&, request&, std::string_view param)>;

// Filled before serving starts, read-only after.
class apiRoutes {
 public:
  // `pattern` is a path below /api/: either exact ("faults"), or with one "{}" that
  // stands for any non-empty text, slashes included ("pairings/{}/scan"). Where several
  // patterns take a path, the one with the most fixed characters wins, so
  // "captchas/{}/expire" goes before "captchas/{}".
  void add(std::string_view method, std::string_view pattern, apiHandler h);
  // A handler that answers at once, without waiting.
  void add(std::string_view method, std::string_view pattern,
           std::function<void(replyWriter&, request&, std::string_view)> h);

  // Runs the route's handler for `path` (what follows "/api/"), or answers 404 when no
  // pattern takes the path, or 405 with an Allow header when none takes its method.
  boost::asio::awaitable<void> dispatch(replyWriter& w, request& r, std::string_view path) const;

 private:
  struct route {
    std::string method;
    std::string prefix;  // the pattern up to "{}", or all of it
    std::string suffix;  // after "{}"
    bool exact = true;
    apiHandler handler;
  };
  // Whether the route's pattern takes the path, and the parameter it gives.
  static bool takes(const route& r, std::string_view path, std::string_view& param) noexcept;

  std::vector<route> routes_;  // in the order added
};

}  // namespace gateway
