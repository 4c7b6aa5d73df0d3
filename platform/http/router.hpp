// The route table and the dispatch of each request to its handler.
#pragma once

#include "http/exchange.hpp"
#include "http/target.hpp"
#include "text/string_hash.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace httpserver {

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes `status`
// and the text followed by a line feed.
void plainError(replyWriter& w, std::string_view text, int status);

// Exact paths plus the catch-all "/". Filled before serving starts, read-only after.
class router {
 public:
  void handle(std::string path, handler h);

  // Decides who answers: returns the handler to run, or nullptr after writing the
  // router's own reply into `w` (the "*" target, a redirect to the canonical path,
  // or 404 when no route matches).
  const handler* dispatch(std::string_view method, const requestTarget& target, replyWriter& w) const;

 private:
  std::unordered_map<std::string, handler, text::stringHash, std::equal_to<>> exact_;
  handler root_;
  bool hasRoot_ = false;
};

}  // namespace httpserver
