/*
 * Turns the journal into a HAR 1.2 archive, produced piece by piece so that a long one need not be
 * built whole in memory. The caller calls next() repeatedly; it walks the stages head, exchanges,
 * actions and tail, and fill() pulls entries from a journal cursor until the piece is full or the
 * cursor runs out. Exchanges go through writeHAREntry into the standard "entries" array, while
 * actions go in their own JSON form into an extra "_actions" array. The stage, both cursors and
 * the comma flag last between calls, so a piece may end after any entry and the next one resumes
 * there.
 */
#include "har.hpp"

#include "command_line.hpp"
#include "inspector_json.hpp"

#include "captcha/base64.hpp"
#include "http/exchange.hpp"
#include "http/target.hpp"

#include <memory>

namespace gateway {
namespace {

using httpserver::exchangeState;

// The first header of that name wins. An absent header and one with an empty value look alike:
// both give an empty view.
std::string_view headerOf(const headerList& h, std::string_view name) noexcept {
  for (std::size_t i = 0; i < h.size(); ++i) {
    const std::string_view n = h.name(i);
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < n.size() && same; ++k) {
      // Setting bit 0x20 folds ASCII letters to lower case: 'H' (0x48) and 'h' (0x68) both become
      // 0x68.
      same = (n[k] | 0x20) == (name[k] | 0x20);
    }
    if (same) return h.value(i);
  }
  return {};
}

// Bytes a URI may hold as they are: unreserved and reserved characters, and "%" before
// two hex digits.
bool uriByte(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool hexDigit(char c) noexcept { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Escapes already in the text stay as they are, so nothing is encoded twice: "%2F" is kept, a
// space becomes "%20", and "%zz" becomes "%25zz".
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The bound requires both digits to be there: a text ending in "%4" gets "%254".
    const bool escapeAsIs = c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) && hexDigit(text[i + 2]);
    if (uriByte(c) || escapeAsIs) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// The request's URL: its target in absolute form, or the Host it named with its target;
// bytes that a URI cannot hold percent-encoded.
std::string urlOf(const journalEntry::head& h) {
  std::string url;
  const std::string_view target = h.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    appendEscaped(url, target);
    return url;
  }
  std::string_view host = headerOf(h.headers, "Host");
  // The client chooses the Host value, so one with any other character, such as "/" or "@", is
  // replaced by "localhost" rather than let it change how the URL is split.
  const bool plain = !host.empty() && host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789.-:[]") == std::string_view::npos;
  url = "http://";
  url += plain ? host : std::string_view("localhost");
  // A target that is neither absolute nor starts with "/", such as "*", is left out, and the URL
  // ends at the host's slash.
  if (!target.starts_with('/')) url += '/';
  appendEscaped(url, target.starts_with('/') ? target : std::string_view());
  return url;
}

void writeHeaders(json::writer& out, const headerList& h) {
  out.beginArray();
  for (std::size_t i = 0; i < h.size(); ++i) {
    out.beginObject();
    out.key("name");
    out.string(h.name(i));
    out.key("value");
    out.string(h.value(i));
    out.endObject();
  }
  out.endArray();
}

// Lists the parameters in the order sent, repeated names included. "/p?a=1&&b&c=x=y" gives a="1",
// b="" and c="x=y": empty pairs are dropped, and only the first "=" splits.
void writeQuery(json::writer& out, std::string_view target) {
  out.beginArray();
  const std::size_t mark = target.find('?');
  std::string_view rest = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // Moves on before the empty pair is skipped below; otherwise "&&" would loop forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.beginObject();
    out.key("name");
    // Text that does not decode is written as it was sent, so a malformed parameter still shows.
    out.string(httpserver::percentDecode(name).value_or(std::string(name)));
    out.key("value");
    out.string(httpserver::percentDecode(value).value_or(std::string(value)));
    out.endObject();
  }
  out.endArray();
}

// A body's text, or its base64 with "encoding"; "_truncated" when the journal cut it.
// HAR names "encoding" for a reply's content only; a request's postData gets it too,
// where readers that replay an archive (browser automation's, for one) look for it.
void writeBodyText(json::writer& out, const keptBody& b) {
  if (const auto text = bodyText(b.bytes, b.length)) {
    out.key("text");
    out.string(*text);
  } else {
    out.key("text");
    out.string(captcha::base64Encode(b.bytes));
    out.key("encoding");
    out.string("base64");
  }
  // length counts the whole body and bytes holds what was kept of it, so the sizes in the entry
  // can exceed the text written here.
  if (b.length > b.bytes.size()) {
    out.key("_truncated");
    out.boolean(true);
  }
}

}  // namespace

// x must hold a request, which is read without a check; the body, the reply, the fault and the
// network condition may each be missing.
void writeHAREntry(json::writer& out, const journalEntry& x) {
  const journalEntry::head& h = *x.request;
  const std::string_view version = h.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  // The duration counts nanoseconds and HAR wants milliseconds: 2500000 becomes 2.5. An exchange
  // still waiting is given 0.
  const double ms = x.state == exchangeState::waiting ? 0.0 : static_cast<double>(x.duration.count()) / 1e6;
  out.beginObject();
  out.key("startedDateTime");
  out.string(rfc3339(h.received));
  out.key("time");
  out.number(ms);

  out.key("request");
  out.beginObject();
  out.key("method");
  out.string(h.method);
  out.key("url");
  out.string(urlOf(h));
  out.key("httpVersion");
  out.string(version);
  out.key("cookies");
  // HAR requires the cookies array. It stays empty here and in the response; any cookies are still
  // found among the headers.
  out.beginArray();
  out.endArray();
  out.key("headers");
  writeHeaders(out, h.headers);
  out.key("queryString");
  writeQuery(out, h.target);
  const keptRequestBody* body = x.requestBody.get();
  if (body != nullptr && body->body.length > 0) {
    out.key("postData");
    out.beginObject();
    out.key("mimeType");
    out.string(headerOf(h.headers, "Content-Type"));
    writeBodyText(out, body->body);
    out.endObject();
  }
  out.key("headersSize");
  // HAR's -1 means that the size is not known.
  out.number(-1);
  out.key("bodySize");
  out.number(static_cast<double>(body != nullptr ? body->body.length : 0));
  out.endObject();

  // HAR requires a response in each entry, so an exchange without a reply gets one with status 0,
  // empty texts and no headers.
  out.key("response");
  out.beginObject();
  const journalEntry::reply* reply = x.answer.get();
  out.key("status");
  out.number(reply != nullptr ? reply->status : 0);
  out.key("statusText");
  out.string(reply != nullptr ? httpserver::reasonPhrase(reply->status) : std::string_view());
  out.key("httpVersion");
  out.string(version);
  out.key("cookies");
  out.beginArray();
  out.endArray();
  out.key("headers");
  writeHeaders(out, reply != nullptr ? reply->headers : headerList());
  out.key("content");
  out.beginObject();
  out.key("size");
  out.number(static_cast<double>(reply != nullptr ? reply->body.length : 0));
  out.key("mimeType");
  out.string(reply != nullptr ? headerOf(reply->headers, "Content-Type") : std::string_view());
  if (reply != nullptr && reply->body.length > 0) writeBodyText(out, reply->body);
  out.endObject();
  out.key("redirectURL");
  out.string(reply != nullptr ? headerOf(reply->headers, "Location") : std::string_view());
  out.key("headersSize");
  out.number(-1);
  out.key("bodySize");
  // Tells no reply (-1) from a reply with an empty body (0).
  out.number(reply != nullptr ? static_cast<double>(reply->body.length) : -1.0);
  out.endObject();

  out.key("cache");
  out.beginObject();
  out.endObject();
  // The journal times an exchange from its head read to its reply's last byte, all of
  // it the server's: HAR's `wait`.
  out.key("timings");
  // HAR's time is the sum of its timings, so with send and receive at 0, wait has to equal the
  // "time" written above.
  out.beginObject();
  out.key("send");
  out.number(0);
  out.key("wait");
  out.number(ms);
  out.key("receive");
  out.number(0);
  out.endObject();
  out.key("connection");
  out.string(std::to_string(h.connection));

  // HAR reserves names starting with an underscore for custom fields, which other readers ignore.
  out.key("_seq");
  out.number(static_cast<double>(x.seq));
  out.key("_state");
  out.string(stateName(x.state));
  if (x.state == exchangeState::refused) {
    out.key("_reason");
    out.string(x.reasonText());
  }
  out.key("_peer");
  out.string(h.peer);
  out.key("_client_connected");
  out.boolean(x.peerConnected);
  out.key("_fault");
  if (x.fault) {
    writeFault(out, *x.fault, x.reasonText());
  } else {
    out.null();
  }
  out.key("_network");
  if (x.network.condition) {
    writeAppliedNetwork(out, x.network);
  } else {
    out.null();
  }
  out.endObject();
}

// Splits the filter by kind over two cursors with the same bounds, since exchanges and actions end
// up in separate arrays.
harSource::harSource(const journal& j, const exchangeFilter& filter, journalRange range)
    : exchanges_(j, filter.onlyKind(false), {range.after, range.before, false}),
      actions_(j, filter.onlyKind(true), {range.after, range.before, false}),
      withActions_(filter.takesKind(true)) {}

// True when the cursor has run out, false when the piece is full. The size is tested before each
// entry, so a piece may exceed pieceBytes by part of an entry, and a call whose out is already
// that long adds nothing.
bool harSource::fill(std::string& out, entryCursor& from, bool action) {
  while (out.size() < pieceBytes) {
    const journalEntry* e = from.next();
    if (e == nullptr) return true;
    // Written only once another entry is in hand, so the array never ends in a comma; first_
    // outlives the call, so a later piece starts with the comma it needs.
    if (!first_) out += ',';
    first_ = false;
    if (action) {
      appendEntryJSON(out, *e);
    } else {
      json::writer w(out);
      writeHAREntry(w, *e);
      ++entries_;
    }
  }
  return false;
}

// True while more is to come, false once the archive is closed. Empty out between calls, or fill()
// makes no progress, and stop at false: another call would append the closing braces again.
bool harSource::next(std::string& out) {
  switch (at_) {
    case part::head:
      out += R"({"log":{"version":"1.2","creator":{"name":"local_gateway","version":)";
      json::appendQuoted(out, programVersion);
      out += R"(},"pages":[],"entries":[)";
      at_ = part::exchanges;
      [[fallthrough]];
    case part::exchanges:
      // The stage is left unchanged, so the next call carries on with the same array.
      if (!fill(out, exchanges_, false)) return true;
      out += ']';
      if (withActions_) {
        out += R"(,"_actions":[)";
        // A new array begins, and its first entry must not get a comma.
        first_ = true;
        at_ = part::actions;
      } else {
        at_ = part::tail;
        break;
      }
      [[fallthrough]];
    case part::actions:
      if (!fill(out, actions_, true)) return true;
      out += ']';
      at_ = part::tail;
      break;
    case part::tail: break;
  }
  // Closes "log" and the outer object.
  out += "}}\n";
  return false;
}

}  // namespace gateway
