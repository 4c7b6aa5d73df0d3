// A fault rule as the inspector's API takes and lists it.
#include "fault_rules.hpp"
#include "journal_entry.hpp"

#include "http/exchange.hpp"

#include <boost/beast/core/string.hpp>

#include <cmath>
#include <initializer_list>
#include <span>

namespace gateway {
namespace {

using httpserver::intervention;

// A whole number in [low, high] held by a JSON number.
std::optional<std::int64_t> wholeIn(const json::value& v, std::int64_t low, std::int64_t high) {
  // The range is checked on the double before the cast, because casting a double outside int64 is
  // undefined. NaN fails the floor comparison and infinity fails the range, so 3.0 gives 3, and
  // 2.5 gives nothing.
  const double* d = v.asNumber();
  if (d == nullptr || std::floor(*d) != *d || *d < static_cast<double>(low) || *d > static_cast<double>(high)) return {};
  return static_cast<std::int64_t>(*d);
}

// Up to 2^53 a double holds every whole number exactly, so a count within it survives being read
// from JSON and written back as a number.
constexpr std::int64_t largestWhole = std::int64_t(1) << 53;

// An HTTP token, as header names must be: no empty string, space or colon passes. The ranges are
// spelled out so that the locale has no say.
bool isToken(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A header value that cannot end its line early: no CR, LF, NUL or other control
// character (a tab aside).
bool isFieldValue(std::string_view s) noexcept {
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 on are negative and would count as control characters;
    // the cast lets UTF-8 text through.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Header names a status fault may not set: the server writes the framing and the Date.
bool reservedHeader(std::string_view name) noexcept {
  for (const std::string_view n : {"Content-Length", "Transfer-Encoding", "Connection", "Date"}) {
    if (boost::beast::iequals(name, n)) return true;
  }
  return false;
}

// The wording shared by the scope's header and the reply's headers, which are held to the same
// limits.
std::string headerRule() {
  return "a token of at most " + std::to_string(maxFaultHeaderNameBytes) + " bytes and a value of at most " +
         std::to_string(maxFaultHeaderValueBytes) + " bytes with no CR, LF or other control character";
}

// Takes an object of exactly two members. With both names found and the size 2, no third member
// can slip through. An empty value passes, an empty name does not.
std::optional<headerScope> readHeaderScope(const json::value& v, std::string& why) {
  const json::object* o = v.asObject();
  // Called before `o` is checked, so it has to cope with null itself. A missing member and one
  // that is not a string both give nullptr.
  const auto field = [&](std::string_view name) -> const std::string* {
    if (o == nullptr) return nullptr;
    const auto it = o->find(name);
    return it == o->end() ? nullptr : it->second.asString();
  };
  const std::string* name = field("name");
  const std::string* value = field("value");
  if (o == nullptr || o->size() != 2 || name == nullptr || value == nullptr || !isToken(*name) ||
      name->size() > maxFaultHeaderNameBytes || value->size() > maxFaultHeaderValueBytes || !isFieldValue(*value)) {
    why = "header must be {\"name\": …, \"value\": …}, " + headerRule();
    return {};
  }
  return headerScope{*name, *value};
}

// The body and headers of a status fault's own reply; a status with headers alone keeps
// the server's plain-text error as its body.
std::shared_ptr<const statusReply> readStatusReply(const json::value* body, const json::value* headers, int status,
                                                   std::string& why) {
  // Two forms are kept: r.body and r.headers hold what the rule was given, for writeFaultRule() to
  // list, and `canned` holds what is sent.
  statusReply r;
  auto canned = std::make_shared<httpserver::cannedReply>();
  if (headers != nullptr) {
    const json::array* list = headers->asArray();
    if (list == nullptr || list->size() > maxFaultHeaders) {
      why = "headers must be a list of at most " + std::to_string(maxFaultHeaders) + " [name, value] pairs";
      return nullptr;
    }
    for (const json::value& h : *list) {
      const json::array* pair = h.asArray();
      // An entry of the wrong shape leaves both pointers null, so that the one test below refuses
      // it along with bad names and values.
      const std::string* name = pair && pair->size() == 2 ? (*pair)[0].asString() : nullptr;
      const std::string* value = pair && pair->size() == 2 ? (*pair)[1].asString() : nullptr;
      if (name == nullptr || value == nullptr || !isToken(*name) || name->size() > maxFaultHeaderNameBytes ||
          value->size() > maxFaultHeaderValueBytes || !isFieldValue(*value)) {
        why = "each header must be [name, value], " + headerRule();
        return nullptr;
      }
      if (reservedHeader(*name)) {
        why = "the server writes " + *name + " itself: a fault's headers may not set it";
        return nullptr;
      }
      // Names are compared ignoring case, so "X-A" and "x-a" count as the same header. The scan is
      // quadratic, but over at most maxFaultHeaders entries.
      for (const auto& [earlier, unused] : r.headers) {
        if (boost::beast::iequals(earlier, *name)) {
          why = "headers name " + *name + " twice";
          return nullptr;
        }
      }
      r.headers.emplace_back(*name, *value);
    }
  }
  std::string contentType;
  if (body != nullptr) {
    // A JSON string is sent as its bare text: "busy" goes out as 4 bytes, without quotes. Any
    // other value is sent as JSON text.
    if (const std::string* text = body->asString()) {
      canned->body = *text;
      contentType = "text/plain; charset=utf-8";
    } else {
      std::optional<std::string> written = json::toText(*body);
      if (!written) {
        why = "body could not be written as JSON";
        return nullptr;
      }
      canned->body = std::move(*written);
      contentType = "application/json";
    }
    // Measured after conversion, on the bytes that go out rather than on the JSON they were read
    // from.
    if (canned->body.size() > maxFaultBodyBytes) {
      why = "body must be at most " + std::to_string(maxFaultBodyBytes) + " bytes, as sent";
      return nullptr;
    }
    r.body = *body;
  } else {
    // The server's own error, as a status fault without a body answers.
    canned->body = httpserver::statusText(status) + "\n";
    contentType = "text/plain; charset=utf-8";
  }
  canned->headers = r.headers;
  // A Content-Type among the rule's own headers wins over the default picked above.
  for (const auto& [name, value] : r.headers) {
    if (boost::beast::iequals(name, "Content-Type")) contentType = value;
  }
  // Added to the canned reply alone, not to r.headers: the listing shows just the headers the rule
  // was given.
  if (body == nullptr) canned->headers.emplace_back("X-Content-Type-Options", "nosniff");
  canned->contentType = std::move(contentType);
  r.canned = std::move(canned);
  // Shared and const from here on, so copies of the rule and the interventions made from it can
  // point to one reply.
  return std::make_shared<const statusReply>(std::move(r));
}

// What each action takes besides ms and jitter_ms, which every action takes.
struct actionForm {
  std::string_view name;
  faultKind kind;
  // Checked through member(), so a null value counts as missing.
  std::string_view needs;  // a member it cannot go without, or empty
  std::initializer_list<std::string_view> takes;
};
// Read both ways: readFaultRule() finds the kind by its name, faultKindName() the name by its
// kind. Whatever a row needs, other than ms, must be in its `takes` too, or it is refused before
// the need is checked. The error texts below list the actions and members by hand, and
// interventionOf() has a case for each kind, so a new row means changes there as well.
const actionForm actionForms[] = {
    {"delay", faultKind::delay, "ms", {}},
    {"status", faultKind::status, "status", {"status", "body", "headers"}},
    {"reset", faultKind::reset, "", {}},
    {"hang", faultKind::hang, "", {}},
    {"throttle", faultKind::throttle, "rate", {"rate", "request"}},
    {"cut", faultKind::cut, "after", {"after"}},
    {"garbage", faultKind::garbage, "", {}},
    {"empty", faultKind::empty, "", {}},
};
// The two lists together are the members a rule may have. Only those of actionMembers are held
// against the action's `takes`; scopes go with any action.
constexpr std::string_view scopeMembers[] = {"method", "path", "installation", "qr", "header", "times"};
constexpr std::string_view actionMembers[] = {"action", "ms", "jitter_ms", "status", "body",
                                              "headers", "rate", "request", "after"};

bool knownMember(std::string_view name) {
  for (const auto list : {std::span<const std::string_view>(scopeMembers), std::span<const std::string_view>(actionMembers)}) {
    for (const std::string_view m : list) {
      if (m == name) return true;
    }
  }
  return false;
}

}  // namespace

// The views point to string literals and stay valid. A kind without a row reads as "delay".
std::string_view faultKindName(faultKind k) noexcept {
  for (const actionForm& f : actionForms) {
    if (f.kind == k) return f.name;
  }
  return "delay";
}

// Checks names first, then scopes, then the action, then the values that go with it, and stops at
// the first problem with `why` set. Later steps lean on earlier ones: jitter_ms on ms, the reply
// on the status, request on the body scopes. The rule has no id yet; faultRules::add() gives it
// one.
std::optional<faultRule> readFaultRule(std::string_view body, std::string& why) {
  std::optional<json::object> o;
  if (!json::readObject(body, o) || !o) {
    why = "the body must be a JSON object";
    return {};
  }
  faultRule r;
  // An explicit null is the same as leaving the member out: "times": null makes a rule that stays.
  const auto member = [&](std::string_view name) -> const json::value* {
    const auto it = o->find(name);
    return it == o->end() || it->second.type() == json::value::kind::null ? nullptr : &it->second;
  };
  // Goes through the object itself, not member(), so an unknown name is refused even when its
  // value is null.
  for (const auto& [name, v] : *o) {
    if (!knownMember(name)) {
      why = "unknown member '" + name +
            "' (method, path, installation, qr, header, action, ms, jitter_ms, status, body, headers, rate, "
            "request, after, times)";
      return {};
    }
  }

  // Scopes.
  if (const json::value* m = member("method")) {
    // The method is kept as written, and headMatches() compares it with case: a rule for "post"
    // does not take a POST.
    if (m->asString() == nullptr || m->asString()->empty() || m->asString()->size() > maxFaultMethodBytes) {
      why = "method must be a non-empty string of at most " + std::to_string(maxFaultMethodBytes) +
            " bytes, such as \"POST\"";
      return {};
    }
    r.method = *m->asString();
  }
  // The one scope that is required: a missing path leaves pathText null and fails the same test as
  // a malformed one. The pattern read here only validates; add() reads it again from the text.
  const json::value* path = member("path");
  const std::string* pathText = path != nullptr ? path->asString() : nullptr;
  if (pathText == nullptr || pathText->size() > maxFaultPathBytes || !pathPattern::read(*pathText)) {
    why = "path must be a canonical path, or a pattern with * within a segment and ** for whole segments, of "
          "at most " + std::to_string(maxFaultPathBytes) + " bytes, such as \"/v1/config\" or \"/api/v1/*\"";
    return {};
  }
  r.path = *pathText;
  // Both scopes are read the same way; `field` serves the error message alone.
  const struct {
    std::string_view name;
    std::string_view field;  // of the request body
    std::optional<std::string>* into;
  } bodyScopes[] = {{"installation", "installation_uuid", &r.installation}, {"qr", "qr_uuid", &r.qr}};
  for (const auto& scope : bodyScopes) {
    const json::value* v = member(scope.name);
    if (v == nullptr) continue;
    if (v->asString() == nullptr || v->asString()->empty() || v->asString()->size() > maxQueryFieldBytes) {
      why = std::string(scope.name) + " must be a non-empty string of at most " + std::to_string(maxQueryFieldBytes) +
            " bytes, as the request body's " + std::string(scope.field);
      return {};
    }
    *scope.into = *v->asString();
  }
  if (const json::value* h = member("header")) {
    r.header = readHeaderScope(*h, why);
    if (!r.header) return {};
  }
  if (const json::value* times = member("times")) {
    // At least 1, since take() passes over a rule with 0 times left as used up.
    const auto n = wholeIn(*times, 1, largestWhole);
    if (!n) {
      why = "times must be a whole number of at least 1 (leave it out for a rule that stays)";
      return {};
    }
    r.times = static_cast<std::uint64_t>(*n);
  }

  // The action and what it takes.
  const json::value* action = member("action");
  // A missing action and one that is not a string both end as null, match no form and get the same
  // answer as an unknown name.
  const std::string* a = action != nullptr ? action->asString() : nullptr;
  const actionForm* form = nullptr;
  for (const actionForm& f : actionForms) {
    if (a != nullptr && *a == f.name) form = &f;
  }
  if (form == nullptr) {
    why = "action must be one of delay, status, reset, hang, throttle, cut, garbage, empty";
    return {};
  }
  r.kind = form->kind;
  // Refuses members that mean nothing for this action rather than ignoring them: "rate" with a cut
  // gives "rate does not go with cut".
  for (const std::string_view m : actionMembers) {
    if (m == "action" || m == "ms" || m == "jitter_ms" || member(m) == nullptr) continue;
    bool taken = false;
    for (const std::string_view t : form->takes) taken = taken || t == m;
    if (!taken) {
      why = std::string(m) + " does not go with " + std::string(form->name);
      return {};
    }
  }
  if (!form->needs.empty() && member(form->needs) == nullptr) {
    why = std::string("a ") + std::string(form->name) + " fault needs " + std::string(form->needs);
    return {};
  }
  if (const json::value* ms = member("ms")) {
    const auto n = wholeIn(*ms, 0, maxFaultDelay.count());
    if (!n) {
      why = "ms must be a whole number from 0 to " + std::to_string(maxFaultDelay.count());
      return {};
    }
    r.ms = std::chrono::milliseconds(*n);
  }
  if (const json::value* jitter = member("jitter_ms")) {
    const auto n = wholeIn(*jitter, 0, maxFaultDelay.count());
    // Needs ms read already. An ms of 0 is still set, so a jitter may go with it.
    if (!n || !r.ms) {
      why = "jitter_ms goes with ms, a whole number from 0 to " + std::to_string(maxFaultDelay.count());
      return {};
    }
    // take() draws from the range around ms: with ms 100 and jitter_ms 30 it picks one of 61
    // values, giving a delay from 70 to 130 ms.
    r.jitter = std::chrono::milliseconds(*n);
  }
  if (const json::value* status = member("status")) {
    const auto n = wholeIn(*status, 400, 599);
    if (!n) {
      why = "status must be a whole number from 400 to 599";
      return {};
    }
    r.status = static_cast<int>(*n);
  }
  // Only a status fault gets here with either member, and it cannot go without a status, so
  // r.status is set by now; the default body is made from it.
  if (member("body") != nullptr || member("headers") != nullptr) {
    r.reply = readStatusReply(member("body"), member("headers"), r.status, why);
    if (!r.reply) return {};
  }
  if (const json::value* rate = member("rate")) {
    // 0 is refused: interventionOf() uses a body rate of 0 for a request that is not throttled.
    const auto n = wholeIn(*rate, 1, static_cast<std::int64_t>(maxFaultRate));
    if (!n) {
      why = "rate must be a whole number of bytes per second from 1 to " + std::to_string(maxFaultRate);
      return {};
    }
    r.rate = static_cast<std::uint64_t>(*n);
  }
  if (const json::value* request = member("request")) {
    if (request->asBool() == nullptr) {
      why = "request must be true or false";
      return {};
    }
    r.throttleRequest = *request->asBool();
    // Relies on installation and qr being read above. With such a scope, take() asks for the body
    // before it can choose the rule, which is too late to slow its arrival.
    if (r.throttleRequest && r.bodyScoped()) {
      why = "a rule scoped to installation or qr is decided once the body is read: it cannot throttle that read";
      return {};
    }
  }
  if (const json::value* after = member("after")) {
    const auto n = wholeIn(*after, 0, largestWhole);
    if (!n) {
      why = "after must be a whole number of bytes, 0 or more";
      return {};
    }
    r.after = static_cast<std::uint64_t>(*n);
  }
  return r;
}

// Counts the canned reply alone, not the JSON value kept for the listing: a body of "busy" with
// the header X-A: 1 makes 4 + 3 + 1 = 8. The total in faultRules adds this on add() and subtracts
// it on removal, so it must give the same for a rule both times.
std::size_t replyBytes(const faultRule& r) noexcept {
  if (!r.reply || !r.reply->canned) return 0;
  std::size_t n = r.reply->canned->body.size();
  for (const auto& [name, value] : r.reply->canned->headers) n += name.size() + value.size();
  return n;
}

namespace {

// JSON numbers are written from doubles, exact for times and after since readFaultRule() caps both
// at 2^53.
void optionalNumber(json::writer& out, std::string_view key, std::optional<std::uint64_t> n) {
  out.key(key);
  if (n) {
    out.number(static_cast<double>(*n));
  } else {
    out.null();
  }
}
void optionalText(json::writer& out, std::string_view key, const std::optional<std::string>& s) {
  out.key(key);
  if (s) {
    out.string(*s);
  } else {
    out.null();
  }
}

}  // namespace

// Writes the same members for every rule, null where one does not apply, so a reader need not test
// whether a key is there.
void writeFaultRule(json::writer& out, const faultRule& r) {
  const auto isA = [&](faultKind k) { return r.kind == k; };
  out.beginObject();
  out.key("id");
  out.number(static_cast<double>(r.id));
  optionalText(out, "method", r.method);
  out.key("path");
  out.string(r.path);
  optionalText(out, "installation", r.installation);
  optionalText(out, "qr", r.qr);
  out.key("header");
  if (r.header) {
    out.beginObject();
    out.key("name");
    out.string(r.header->name);
    out.key("value");
    out.string(r.header->value);
    out.endObject();
  } else {
    out.null();
  }
  out.key("action");
  out.string(faultKindName(r.kind));
  optionalNumber(out, "ms", r.ms ? std::optional<std::uint64_t>(r.ms->count()) : std::nullopt);
  // A jitter of 0 is listed as null, whether it was given or left out.
  optionalNumber(out, "jitter_ms", r.ms && r.jitter.count() > 0 ? std::optional<std::uint64_t>(r.jitter.count())
                                                                 : std::nullopt);
  // r.status is a plain number with no unset state, so the kind decides whether it means anything;
  // rate and request below go the same way.
  optionalNumber(out, "status", isA(faultKind::status) ? std::optional<std::uint64_t>(r.status) : std::nullopt);
  out.key("body");
  // The value as the rule was given it, not the text sent. A status fault with headers alone lists
  // null here, though it answers with the server's error text.
  if (r.reply && r.reply->body) {
    out.value(*r.reply->body);
  } else {
    out.null();
  }
  out.key("headers");
  // An empty list and no list at all are both listed as null.
  if (r.reply && !r.reply->headers.empty()) {
    out.beginArray();
    for (const auto& [name, value] : r.reply->headers) {
      out.beginArray();
      out.string(name);
      out.string(value);
      out.endArray();
    }
    out.endArray();
  } else {
    out.null();
  }
  optionalNumber(out, "rate", isA(faultKind::throttle) ? std::optional<std::uint64_t>(r.rate) : std::nullopt);
  out.key("request");
  if (isA(faultKind::throttle)) {
    out.boolean(r.throttleRequest);
  } else {
    out.null();
  }
  optionalNumber(out, "after", isA(faultKind::cut) ? r.after : std::nullopt);
  // For a rule that comes from list(), this is how many times are left, not the number first
  // given.
  optionalNumber(out, "times", r.times);
  out.key("hits");
  out.number(static_cast<double>(r.hits));
  optionalNumber(out, "shadowed_by", r.shadowedBy);
  out.endObject();
}

}  // namespace gateway
