#include "exchange_filter.hpp"

#include "inspector_json.hpp"

#include "text/whole_number.hpp"

#include <algorithm>
#include <functional>

namespace gateway {
namespace {

using httpserver::exchangeState;

constexpr unsigned char foldASCII(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

struct foldedHash {
  std::size_t operator()(char c) const noexcept { return foldASCII(static_cast<unsigned char>(c)); }
};
struct foldedEqual {
  bool operator()(char a, char b) const noexcept {
    return foldASCII(static_cast<unsigned char>(a)) == foldASCII(static_cast<unsigned char>(b));
  }
};

// The values of one parameter: split at "|", after a leading "!" that negates them all.
// `parse` fills one value or says what it should have been.
template <class Choice, class Parse>
bool readChoice(replyWriter& w, const queryParams& q, std::string_view name, Choice& into, Parse&& parse,
                std::string_view expected) {
  const auto given = q.get(name);
  if (!given) return true;
  std::string_view rest = *given;
  if (rest.starts_with('!')) {
    into.negated = true;
    rest.remove_prefix(1);
  }
  for (;;) {
    const std::size_t bar = rest.find('|');
    const std::string_view one = rest.substr(0, bar);
    if (one.empty() || !parse(one, into.values)) {
      writeInspectorError(w, 400,
                          std::string(name) + " must be " + std::string(expected) +
                              " (several split by |, all others with a leading !)");
      return false;
    }
    if (bar == std::string_view::npos) return true;
    rest.remove_prefix(bar + 1);
  }
}

}  // namespace

bool containsFolded(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (hay.size() < needle.size()) return false;
  const std::boyer_moore_horspool_searcher search(needle.begin(), needle.end(), foldedHash{}, foldedEqual{});
  return std::search(hay.begin(), hay.end(), search) != hay.end();
}

std::optional<exchangeFilter> exchangeFilter::read(replyWriter& w, const queryParams& q) {
  exchangeFilter f;
  struct kindChoice {
    std::vector<bool> values;
    bool negated = false;
  } kinds;
  const auto kindOf = [](std::string_view v, std::vector<bool>& into) {
    if (v != "exchange" && v != "action") return false;
    into.push_back(v == "action");
    return true;
  };
  if (!readChoice(w, q, "kind", kinds, kindOf, "exchange or action")) return {};
  if (!kinds.values.empty()) {
    const auto named = [&](bool action) { return std::find(kinds.values.begin(), kinds.values.end(), action) != kinds.values.end(); };
    f.exchanges_ = named(false) != kinds.negated;
    f.actions_ = named(true) != kinds.negated;
  }

  const auto anyText = [](std::string_view v, std::vector<std::string>& into) {
    into.emplace_back(v);
    return true;
  };
  if (!readChoice(w, q, "method", f.methods_, anyText, "a method such as POST")) return {};
  const auto path = [](std::string_view v, std::vector<pathPattern>& into) {
    auto p = pathPattern::read(v);
    if (p) into.push_back(std::move(*p));
    return p.has_value();
  };
  if (!readChoice(w, q, "path", f.paths_, path,
                  "a path (/v1/config) or a pattern, * within a segment and ** for whole segments (/api/v1/*)")) {
    return {};
  }
  const auto status = [](std::string_view v, std::vector<statusChoice>& into) {
    if (v == "none") {
      into.push_back({});
      return true;
    }
    if (v.size() == 3 && (v.ends_with("xx") || v.ends_with("XX")) && v[0] >= '1' && v[0] <= '5') {
      into.push_back({0, v[0] - '0'});
      return true;
    }
    const auto code = text::wholeNumber(v, 100, 599);
    if (code) into.push_back({static_cast<int>(*code), 0});
    return code.has_value();
  };
  if (!readChoice(w, q, "status", f.statuses_, status, "a status (402), a class (4xx) or none (no reply)")) return {};
  const auto state = [](std::string_view v, std::vector<exchangeState>& into) {
    for (const exchangeState s : {exchangeState::waiting, exchangeState::answered, exchangeState::refused,
                                  exchangeState::gone}) {
      if (v == stateName(s)) {
        into.push_back(s);
        return true;
      }
    }
    return false;
  };
  if (!readChoice(w, q, "state", f.states_, state, "waiting, answered, refused or gone")) return {};
  if (!readChoice(w, q, "installation", f.installations_, anyText, "an installation_uuid")) return {};
  if (!readChoice(w, q, "qr", f.qrs_, anyText, "a qr_uuid")) return {};
  if (const auto text = q.get("text")) {
    if (text->empty() || text->size() > maxFilterText) {
      writeInspectorError(w, 400, "text must be from 1 to " + std::to_string(maxFilterText) + " bytes");
      return {};
    }
    f.text_.reserve(text->size());
    for (const char c : *text) f.text_.push_back(static_cast<char>(foldASCII(static_cast<unsigned char>(c))));
  }
  return f;
}

exchangeFilter exchangeFilter::onlyKind(bool action) const {
  exchangeFilter f = *this;
  f.exchanges_ = exchanges_ && !action;
  f.actions_ = actions_ && action;
  return f;
}

bool exchangeFilter::exchangeFiltersGiven() const noexcept {
  return !methods_.empty() || !paths_.empty() || !statuses_.empty() || !states_.empty() || !installations_.empty() ||
         !qrs_.empty();
}

bool exchangeFilter::takesFixed(const journalEntry& e) const {
  if (e.isAction()) return actions_ && !exchangeFiltersGiven();
  if (!exchanges_ || e.request == nullptr) return false;
  const journalEntry::head& h = *e.request;
  if (!methods_.empty() && !methods_.takes([&](const std::string& m) { return h.method == m; })) return false;
  if (!paths_.empty() && !paths_.takes([&](const pathPattern& p) { return p.matches(h.path()); })) return false;
  return true;
}

bool exchangeFilter::takesExchange(const journalEntry& e) const {
  if (!statuses_.empty() && !statuses_.takes([&](const statusChoice& s) {
        if (!e.answer) return s.code == 0 && s.hundreds == 0;
        return s.code != 0 ? e.answer->status == s.code : e.answer->status / 100 == s.hundreds;
      })) {
    return false;
  }
  if (!states_.empty() && !states_.takes([&](exchangeState s) { return e.state == s; })) return false;
  const keptRequestBody* body = e.requestBody.get();
  if (!installations_.empty() &&
      !installations_.takes([&](const std::string& v) { return body != nullptr && body->installationUUID == v; })) {
    return false;
  }
  if (!qrs_.empty() && !qrs_.takes([&](const std::string& v) { return body != nullptr && body->qrUUID == v; })) {
    return false;
  }
  return true;
}

bool exchangeFilter::takesText(const journalEntry& e) const {
  if (text_.empty()) return true;
  if (e.isAction()) return containsFolded(e.action->name, text_) || containsFolded(e.action->detail, text_);
  const journalEntry::head& h = *e.request;
  if (containsFolded(h.target, text_)) return true;
  if (!h.target.starts_with(h.path()) && containsFolded(h.path(), text_)) return true;
  if (e.requestBody && containsFolded(e.requestBody->body.bytes, text_)) return true;
  return e.answer && containsFolded(e.answer->body.bytes, text_);
}

bool exchangeFilter::takes(const journalEntry& e) const {
  if (!takesFixed(e)) return false;
  if (!e.isAction() && !takesExchange(e)) return false;
  return takesText(e);
}

}  // namespace gateway
