#include "conventions.hpp"

#include "http/router.hpp"

namespace gateway {

bool requirePost(replyWriter& w, const request& r) {
  if (r.method() == "POST") return true;
  plainTextError(w, "method", 405);
  return false;
}

void plainTextError(replyWriter& w, std::string_view text, int status) { httpserver::plainError(w, text, status); }

namespace {

// A body that reading would have to allocate too much for is not bad JSON: it is
// refused as too large, as a longer body would have been.
bool refuseIfTooCostly(request& r, json::readFailure why) {
  if (why == json::readFailure::tooCostly) r.refuseAsTooLarge();
  return false;
}

}  // namespace

boost::asio::awaitable<bool> readJSONBody(request& r, std::optional<json::object>& out) {
  const std::optional<std::string> body = co_await r.readBody();
  if (!body) co_return false;
  json::readFailure why = json::readFailure::none;
  if (json::readObject(*body, out, &why)) co_return true;
  co_return refuseIfTooCostly(r, why);
}

boost::asio::awaitable<bool> readJSONBody(request& r, std::span<const json::binding> fields) {
  const std::optional<std::string> body = co_await r.readBody();
  if (!body) co_return false;
  json::readFailure why = json::readFailure::none;
  if (json::readRecord(*body, fields, &why)) co_return true;
  co_return refuseIfTooCostly(r, why);
}

void writeJSONText(replyWriter& w, int status, std::string text, bool encoded) {
  w.setHeader("Content-Type", "application/json");
  w.writeStatus(status);
  if (!encoded) return;
  text.push_back('\n');
  w.write(std::move(text));
}

void writeJSON(replyWriter& w, int status, const json::value& body) {
  std::optional<std::string> text = json::toText(body);
  writeJSONText(w, status, text ? std::move(*text) : std::string(), text.has_value());
}

void writeMessage(replyWriter& w, int status, std::string_view message) {
  writeJSON(w, status, json::object{{"message", message}});
}

std::string shortID(std::string_view id) {
  if (id.size() <= 10) return std::string(id);
  std::string out(id.substr(0, 10));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace gateway
