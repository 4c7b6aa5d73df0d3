// Request targets: splitting, percent-decoding and the canonical form of paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace httpserver {

// A request target taken apart. The path is percent-decoded; the query is kept as sent.
struct requestTarget {
  bool asterisk = false;    // the target "*"
  std::string path;         // decoded; empty for an authority-form (CONNECT) target
  std::string_view query;   // raw, without the "?"
  bool hasQuery = false;    // a "?" was present (the query may still be empty)
};

// Parses an origin-form ("/a/b?q"), absolute-form ("http://host/a?q"), asterisk-form
// ("*") or, for CONNECT only, authority-form ("host:443") target. nullopt for anything
// else, including a malformed percent escape in the path. `raw` must outlive the
// result's query.
std::optional<requestTarget> parseTarget(std::string_view method, std::string_view raw);
// The same into `out`, reusing its storage; false where the above gives nullopt.
bool parseTarget(std::string_view method, std::string_view raw, requestTarget& out);

// Decodes %XX escapes; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);
// The same into `out` (replacing what it held); false for a malformed escape.
bool percentDecode(std::string_view text, std::string& out);

// The canonical form of a path: empty becomes "/", runs of "/" become one, "."
// segments go, each ".." removes the segment before it (never above the root), and a
// trailing "/" stays when the path had one.
std::string canonicalPath(std::string_view path);
// True when canonicalPath(path) == path, found without building it.
bool isCanonical(std::string_view path) noexcept;

// Percent-encodes a decoded path for a Location header: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, every other byte is written %XX with upper-case hex.
std::string escapePath(std::string_view path);

// Escapes &, <, >, " and ' for use inside an HTML attribute.
std::string htmlEscape(std::string_view text);

}  // namespace httpserver
