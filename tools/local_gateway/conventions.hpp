// How every endpoint reads its request, writes its reply and writes log lines.
#pragma once

#include "http/exchange.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gateway {

using httpserver::replyWriter;
using httpserver::request;

// The method check at the head of every POST handler: exactly "POST", case counting.
// On failure it answers 405 "method" and gives false.
bool requirePost(replyWriter& w, const request& r);

// The plain-text error reply: "method" with 405, "json" with 400, "404 page not found"
// with 404.
void plainTextError(replyWriter& w, std::string_view text, int status);

// Reading a JSON request body into a generic object or a record; false when the body
// cannot be read or decoded (the caller then answers 400 "json"). A body whose values
// would cost more to hold than json::readBudget allows is refused by the server with
// 413, whatever the caller answers. The body is dropped before these return, so
// nothing of it stays held during a later wait.
boost::asio::awaitable<bool> readJSONBody(request& r, std::optional<json::object>& out);
boost::asio::awaitable<bool> readJSONBody(request& r, std::span<const json::binding> fields);

// The JSON reply: Content-Type "application/json", the status, then the encoded body
// and a line feed in one write (an empty body when the value cannot be encoded).
void writeJSON(replyWriter& w, int status, const json::value& body);
// The same around text the caller encoded with json::writer (without the line feed);
// `encoded` false gives the empty body of a value that could not be encoded.
void writeJSONText(replyWriter& w, int status, std::string text, bool encoded = true);
// The JSON reply {"message": message}.
void writeMessage(replyWriter& w, int status, std::string_view message);

// The log form of a QR id or CAPTCHA id: its first 10 bytes and "…" when longer.
std::string shortID(std::string_view id);

}  // namespace gateway
