// Pieces of the inspector's JSON: times, bodies and the error reply.
#pragma once

#include "conventions.hpp"
#include "tables.hpp"

#include "json/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// RFC 3339 in UTC with milliseconds: "2026-12-21T23:40:01.123Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

// The length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t validUTF8Prefix(std::string_view bytes) noexcept;

// A body as {"text"|"base64": …, "length": whole, "truncated": bool}: text when the kept
// bytes are valid UTF-8 (a character cut by the keeping limit left out), else base64.
void writeBody(json::writer& out, std::string_view kept, std::uint64_t length);
// The text that writeBody() shows of a body; nullopt when it shows base64.
std::optional<std::string_view> bodyText(std::string_view kept, std::uint64_t length) noexcept;

// What the inspector keeps or shows of a short value from outside (an installation id,
// a QR id, a version, a ledger key) is at most this many bytes: a longer one is cut at
// a character's edge and ends in "…", so that no client makes a listing or an event
// large by sending large ids.
inline constexpr std::size_t shownTextBytes = 256;
std::string shownText(std::string_view text);
void writeShown(json::writer& out, std::string_view text);

// The inspector's replies: JSON with no caching and no sniffing; errors as {"error": text}.
void writeInspectorJSON(replyWriter& w, int status, std::string text);
void writeInspectorError(replyWriter& w, int status, std::string_view error);

}  // namespace gateway
