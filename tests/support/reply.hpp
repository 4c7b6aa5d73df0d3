// Replies read back from the bytes the server wrote, held to the shape every reply of
// this server has.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

inline bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A Date value as the server writes it: "Mon, 21 Dec 2026 15:47:24 GMT".
inline bool dateShaped(std::string_view v) {
  return v.size() == 29 && v[3] == ',' && v[4] == ' ' && v[16] == ' ' && v[19] == ':' && v[22] == ':' &&
         v.substr(25) == " GMT";
}

// The bytes with every Date value of the server's shape written "*", for comparisons
// of whole replies; a Date of another shape stays, and so fails the comparison.
inline std::string maskDates(std::string_view raw) {
  static constexpr std::string_view field = "\r\nDate: ";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = raw.find(field, from)) != std::string_view::npos;) {
    const std::size_t valueAt = at + field.size();
    const std::size_t end = raw.find("\r\n", valueAt);
    if (end == std::string_view::npos) break;
    out.append(raw, from, valueAt - from);
    const std::string_view value = raw.substr(valueAt, end - valueAt);
    if (dateShaped(value)) {
      out += '*';
    } else {
      out.append(value);
    }
    from = end;
  }
  out.append(raw, from);
  return out;
}

struct response {
  std::string raw;         // the exact bytes of this response
  std::string statusLine;  // without CRLF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // the header fields in order, as sent
  std::string body;

  // Header names are matched without regard to case.
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& field : fields) n += sameLetters(field.first, name) ? 1 : 0;
    return n;
  }
  bool has(std::string_view name) const { return count(name) > 0; }
  // The first such field's value; "" when there is none.
  std::string header(std::string_view name) const {
    for (const auto& field : fields) {
      if (sameLetters(field.first, name)) return field.second;
    }
    return {};
  }
  // The raw bytes with the Date value written "*" (see maskDates).
  std::string withoutDate() const { return maskDates(raw); }
};

enum class replyShape { whole, partial, malformed };

struct replyRead {
  replyShape shape = replyShape::partial;
  std::size_t size = 0;  // of the whole reply
  std::string fault;     // what makes it malformed
};

// Reads the reply at the front of `bytes` into `out`: whole (its first `size` bytes),
// partial (its head or body goes on past the bytes) or malformed. A reply is a status
// line "HTTP/1.1 NNN Reason", header fields "Name: value" (a token for the name, no
// control bytes in the value), at most one Content-Length of decimal digits, an empty
// line, and as many body bytes as the Content-Length says (none without one), or with
// Transfer-Encoding: chunked its chunks (no trailer), decoded. Replies
// to HEAD (`headOnly`) and interim (1xx) replies have no body.
inline replyRead readReply(std::string_view bytes, bool headOnly, response& out) {
  const auto malformed = [](std::string fault) { return replyRead{replyShape::malformed, 0, std::move(fault)}; };
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return {};
  const std::string_view head = bytes.substr(0, headEnd + 2);  // each line with its CRLF

  std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 14 || statusLine[12] != ' ') {
    return malformed("not a status line: " + std::string(statusLine.substr(0, 80)));
  }
  int status = 0;
  for (const char c : statusLine.substr(9, 3)) {
    if (c < '0' || c > '9') return malformed("a status that is not three digits");
    status = status * 10 + (c - '0');
  }
  if (status < 100 || status > 599) return malformed("a status outside 100 to 599");
  for (const char c : statusLine.substr(13)) {
    if (c != ' ' && (c <= 0x20 || c >= 0x7f)) return malformed("a control byte in the reason phrase");
  }

  std::vector<std::pair<std::string, std::string>> fields;
  std::uint64_t length = 0;
  std::size_t lengths = 0;
  bool chunked = false;
  for (std::size_t at = lineEnd + 2; at < head.size(); at = lineEnd + 2) {
    lineEnd = head.find("\r\n", at);
    const std::string_view line = head.substr(at, lineEnd - at);
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return malformed("a header line without a name");
    const std::string_view name = line.substr(0, colon);
    for (const char c : name) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
        return malformed("a header name that is not a token: " + std::string(name));
      }
    }
    if (line.size() == colon + 1 || line[colon + 1] != ' ') return malformed("no space after the colon of " + std::string(name));
    const std::string_view value = line.substr(colon + 2);
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if (b != '\t' && (b < 0x20 || b == 0x7f)) return malformed("a control byte in the value of " + std::string(name));
    }
    if (sameLetters(name, "content-length")) {
      if (++lengths > 1) return malformed("more than one Content-Length");
      if (value.empty() || value.size() > 12) return malformed("a Content-Length of " + std::to_string(value.size()) + " bytes");
      for (const char c : value) {
        if (c < '0' || c > '9') return malformed("a Content-Length that is not decimal digits");
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
    if (sameLetters(name, "transfer-encoding") && sameLetters(value, "chunked")) chunked = true;
    fields.emplace_back(name, value);
  }

  if (chunked && !headOnly) {
    // A streamed reply (the inspector's long listings): chunks up to the last, empty one.
    std::string body;
    std::size_t at = headEnd + 4;
    for (;;) {
      const std::size_t line = bytes.find("\r\n", at);
      if (line == std::string_view::npos) return {};
      std::size_t chunk = 0;
      const std::string_view digits = bytes.substr(at, line - at);
      if (digits.empty() || digits.size() > 8) return malformed("a chunk size line of " + std::to_string(digits.size()) + " bytes");
      for (const char c : digits) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return malformed("a chunk size that is not hex digits");
        chunk = chunk * 16 + static_cast<std::size_t>(d);
      }
      at = line + 2;
      if (bytes.size() < at + chunk + 2) return {};
      if (bytes.substr(at + chunk, 2) != "\r\n") return malformed("a chunk without its CRLF");
      body.append(bytes.substr(at, chunk));
      at += chunk + 2;
      if (chunk == 0) break;
    }
    out.raw = std::string(bytes.substr(0, at));
    out.statusLine = std::string(statusLine);
    out.status = status;
    out.fields = std::move(fields);
    out.body = std::move(body);
    return {replyShape::whole, at, {}};
  }
  const std::size_t bodySize = headOnly || status / 100 == 1 ? 0 : static_cast<std::size_t>(length);
  const std::size_t size = headEnd + 4 + bodySize;
  if (bytes.size() < size) return {};
  out.raw = std::string(bytes.substr(0, size));
  out.statusLine = std::string(statusLine);
  out.status = status;
  out.fields = std::move(fields);
  out.body = std::string(bytes.substr(headEnd + 4, bodySize));
  return {replyShape::whole, size, {}};
}

// --- replies as the server writes them, for comparison with withoutDate() -----------

// The reason phrase the server writes with a status.
inline std::string_view reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "?";
  }
}

using headerList = std::vector<std::pair<std::string_view, std::string_view>>;

// A whole reply: the status line, `headers`, the Date written "*", the Content-Length
// of `body`, "Connection: close" when `close`, and the body unless the reply is to HEAD.
inline std::string replyText(int status, const headerList& headers, std::string_view body, bool close = false,
                             bool head = false) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " ";
  r.append(reason(status)).append("\r\n");
  for (const auto& [name, value] : headers) r.append(name).append(": ").append(value).append("\r\n");
  r += "Date: *\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) r += "Connection: close\r\n";
  r += "\r\n";
  if (!head) r.append(body);
  return r;
}
// A JSON reply; `body` with its line feed.
inline std::string jsonReply(int status, std::string_view body, bool close = false) {
  return replyText(status, {{"Content-Type", "application/json"}}, body, close);
}
// A plain-text error reply: `text` and a line feed.
inline std::string plainReply(int status, std::string_view text, bool close = false, bool head = false) {
  return replyText(status, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                   std::string(text) + "\n", close, head);
}

}  // namespace testing_support
