/*
 * Keeps the recently issued challenges in order of issue and lets the inspector list, show and
 * expire them. issued() adds an entry and removed() drops it, and both publish a "captcha" event
 * when events are active. Digits and pictures are not kept here but read from the store when
 * needed. Ending a challenge goes through the store, whose notice comes back to removed() on the
 * same thread. mu_ guards index_ and byID_ together and is never held during a call to the store.
 */
#include "challenge_index.hpp"

#include "config_gate.hpp"
#include "inspector_json.hpp"
#include "inspector_query.hpp"

#include "captcha/base64.hpp"

#include <vector>

namespace gateway {
namespace {

std::string_view removalCause(captcha::removal why) {
  switch (why) {
    case captcha::removal::consumed: return "used";
    case captcha::removal::purged: return "age";
    case captcha::removal::evicted: return "evicted";
    case captcha::removal::cleared: return "reset";
  }
  // Reached only by a value outside the enumerators above; the switch has no default, so a
  // compiler can warn when a new one is not handled.
  return "age";
}

// The store tells of a removal on the thread that caused it, before expire() returns:
// the id named here while it runs is the one the inspector ended, told so by `cause`.
thread_local std::string_view expiring;
thread_local std::string_view expiringCause;
// Names the challenge being ended for as long as the guard lives, and clears the name even if the
// store throws. It keeps views, not copies, so both strings must outlive it; guards must not be
// nested, as the inner one would clear the outer one's name.
struct expiringNow {
  expiringNow(std::string_view id, std::string_view cause) noexcept {
    expiring = id;
    expiringCause = cause;
  }
  ~expiringNow() { expiring = expiringCause = {}; }
  expiringNow(const expiringNow&) = delete;
  expiringNow& operator=(const expiringNow&) = delete;
};

// A forced expiry arrives as purged, so both the reason and the id must match. If "B" ages out
// while "A" is being expired, "B" still reports "age".
std::string_view causeOf(std::string_view id, captcha::removal why) {
  return why == captcha::removal::purged && !expiring.empty() && id == expiring ? expiringCause : removalCause(why);
}

}  // namespace

// The handlers capture this, so the index must outlive the routes. The part of the path matched by
// {} arrives as the id.
void challengeIndex::addRoutes(apiRoutes& routes) {
  routes.add("GET", "captchas", [this](replyWriter& w, request& r, std::string_view) {
    if (queryParams::read(w, r, {})) list(w);
  });
  routes.add("GET", "captchas/{}", [this](replyWriter& w, request& r, std::string_view id) {
    if (queryParams::read(w, r, {})) show(w, id);
  });
  routes.add("POST", "captchas/{}/expire", [this](replyWriter& w, request& r, std::string_view id) {
    if (queryParams::read(w, r, {})) expire(w, id);
  });
}

void challengeIndex::list(replyWriter& w) {
  std::vector<entry> listed;
  {
    // Copies the entries so that the slow drawing below runs without the lock, and challenges can
    // be issued and removed meanwhile.
    const std::lock_guard<std::mutex> hold(mu_);
    listed.assign(index_.begin(), index_.end());
  }
  std::string text;
  json::writer out(text);
  out.beginArray();
  std::string png;
  for (const entry& c : listed) {
    // Drawn now, from the store; a challenge used meanwhile is left out.
    const std::string digits = store_.digitsOf(c.id);
    png.clear();
    // Both results are checked because the challenge may end between the two calls.
    if (digits.empty() || !store_.render(c.id, captchaWidth, captchaHeight, png)) continue;
    out.beginObject();
    out.key("id");
    out.string(c.id);
    out.key("digits");
    out.string(digits);
    out.key("issued");
    out.string(rfc3339(c.issued));
    out.key("expires");
    out.string(rfc3339(expiresAt(c)));
    out.key("ledger_key");
    out.string(c.ledgerKey);
    out.key("image");
    // JSON text cannot carry the picture's raw bytes.
    out.string(captcha::base64Encode(png));
    out.endObject();
  }
  out.endArray();
  writeInspectorJSON(w, 200, std::move(text));
}

// Asks the store and not the index, so a challenge the index has already dropped for want of room
// is still found while it lives.
void challengeIndex::show(replyWriter& w, std::string_view id) {
  const std::string digits = store_.digitsOf(id);
  if (digits.empty()) {
    writeInspectorError(w, 404, "no live challenge with this id");
    return;
  }
  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("id");
  out.string(id);  // a live challenge's: one of the store's own
  out.key("digits");
  out.string(digits);
  out.endObject();
  writeInspectorJSON(w, 200, std::move(text));
}

void challengeIndex::expire(replyWriter& w, std::string_view id) {
  bool ended = false;
  {
    // The guard spans just this call, during which removed() runs and publishes the cause
    // "inspector", ahead of the reply below.
    const expiringNow named(id, "inspector");
    ended = store_.expire(id);
  }
  if (!ended) {
    writeInspectorError(w, 404, "no live challenge with this id");
    return;
  }
  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("id");
  out.string(id);  // one the store held
  out.key("event");
  out.string("expired");
  out.endObject();
  writeInspectorJSON(w, 200, std::move(text));
}

// Nothing thrown here, such as a failed allocation, reaches the caller: the challenge stays issued
// even if its entry or event is lost.
void challengeIndex::issued(std::string_view id, std::string_view ledgerKey) noexcept {
  try {
    entry c{std::string(id), shownText(ledgerKey), std::chrono::system_clock::now(), clock_.now()};
    {
      const std::lock_guard<std::mutex> hold(mu_);
      if (index_.size() >= indexedChallenges) {
        // The oldest entry makes room. Its id is needed to find it in byID_, so the map goes first
        // and the list second.
        byID_.erase(index_.front().id);
        index_.pop_front();
      }
      // A copy goes in, because c is still read for the event after the lock is released, when the
      // stored entry may already be gone.
      index_.push_back(c);
      byID_.emplace(index_.back().id, std::prev(index_.end()));
    }
    // The index is up to date by now; without a listener the work of building the event is saved.
    if (!events_.active()) return;
    std::string data;
    json::writer out(data);
    out.beginObject();
    out.key("event");
    out.string("issued");
    out.key("id");
    out.string(c.id);
    out.key("digits");
    out.string(store_.digitsOf(c.id));
    out.key("issued");
    out.string(rfc3339(c.issued));
    out.key("expires");
    out.string(rfc3339(expiresAt(c)));
    out.key("ledger_key");
    out.string(c.ledgerKey);
    out.endObject();
    events_.publish("captcha", data);
  } catch (...) {
  }
}

void challengeIndex::removed(std::string_view id, captcha::removal why) noexcept {
  try {
    {
      const std::lock_guard<std::mutex> hold(mu_);
      // An id may be missing because issued() dropped it to make room; the event below is
      // published all the same.
      if (const auto it = byID_.find(id); it != byID_.end()) {
        // Copied out first, since erasing from the map invalidates it.
        const auto at = it->second;
        byID_.erase(it);
        index_.erase(at);
      }
    }
    if (!events_.active()) return;
    std::string data;
    json::writer out(data);
    out.beginObject();
    out.key("event");
    // A used challenge needs no cause; any other removal is "purged" with one, so an eviction
    // gives the cause "evicted".
    if (why == captcha::removal::consumed) {
      out.string("used");
      out.key("id");
      out.string(id);
    } else {
      out.string("purged");
      out.key("id");
      out.string(id);
      out.key("cause");
      out.string(causeOf(id, why));
    }
    out.endObject();
    events_.publish("captcha", data);
  } catch (...) {
  }
}

std::size_t challengeIndex::endIssuedTo(std::string_view ledgerKey, std::string_view cause) {
  const std::string key = shownText(ledgerKey);  // as the index keeps it
  std::vector<std::string> ids;
  {
    // Only collects the ids. Expiring inside this loop would bring removed() to lock mu_ again on
    // this thread and to erase from the list being walked.
    const std::lock_guard<std::mutex> hold(mu_);
    for (const entry& c : index_) {
      if (c.ledgerKey == key) ids.push_back(c.id);
    }
  }
  std::size_t ended = 0;
  for (const std::string& id : ids) {
    const expiringNow named(id, cause);
    // Counts what the store really ended: of three ids collected, one used in the meantime leaves
    // a result of 2.
    ended += store_.expire(id) ? 1 : 0;
  }
  return ended;
}

}  // namespace gateway
