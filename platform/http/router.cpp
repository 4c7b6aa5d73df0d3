/*
 * Decides who answers a request. handle() fills the table, and dispatch() walks a fixed order of
 * cases: the "*" target, a path not in canonical form, an exact match, the catch-all, then 404.
 * The redirect comes before the lookup, so except for CONNECT a route is only matched against a
 * canonical path.
 */
#include "http/router.hpp"

namespace httpserver {

void plainError(replyWriter& w, std::string_view text, int status) {
  w.deleteHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeStatus(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  w.write(body);
}

void router::handle(std::string path, handler h) {
  // "/" stays out of the map because dispatch() uses it as the fallback. Registering a path again
  // replaces its handler.
  if (path == "/") {
    root_ = std::move(h);
    hasRoot_ = true;
  } else {
    exact_[std::move(path)] = std::move(h);
  }
}

const handler* router::dispatch(std::string_view method, const requestTarget& target, replyWriter& w) const {
  if (target.asterisk) {
    if (method == "OPTIONS") {
      w.setHeader("Content-Length", "0");
      w.writeStatus(200);
    } else {
      w.writeStatus(400);
      w.closeAfterReply();
    }
    return nullptr;
  }
  // CONNECT is exempt because its authority form leaves the path empty, which would otherwise be
  // redirected to "/".
  if (method != "CONNECT" && !isCanonical(target.path)) {
    // The path was decoded in parsing, so it is encoded again for the header: "/x/../a b" gives
    // "/a%20b".
    std::string location = escapePath(canonicalPath(target.path));
    if (target.hasQuery && !target.query.empty()) {
      location += '?';
      location += target.query;
    }
    w.setHeader("Location", location);
    if (method == "GET" || method == "HEAD") w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.writeStatus(301);
    // For HEAD too, so that its headers announce the GET's length; the server sends no
    // body in reply to HEAD.
    if (method == "GET" || method == "HEAD") {
      w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    }
    return nullptr;
  }
  if (auto it = exact_.find(std::string_view(target.path)); it != exact_.end()) return &it->second;
  if (hasRoot_ && !target.path.empty() && target.path[0] == '/') return &root_;
  plainError(w, "404 page not found", 404);
  return nullptr;
}

}  // namespace httpserver
