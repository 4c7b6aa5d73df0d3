#include "http/exchange_record.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace httpserver::detail {

exchangeRecord::exchangeRecord(exchangeObserver& observer, std::uint64_t connection, std::string peer)
    : observer_(observer), peer_(std::move(peer)) {
  view_.connection = connection;
  view_.peer = peer_;
}

void exchangeRecord::begin(std::string_view method, std::string_view target, std::string_view path,
                           unsigned version) {
  const std::uint64_t connection = view_.connection;
  view_ = exchangeView{};
  view_.connection = connection;
  view_.peer = peer_;
  view_.version = version;
  view_.received = std::chrono::system_clock::now();
  bodyHeld_ = false;
  start_ = std::chrono::steady_clock::now();
  head_.clear();
  spans_.clear();
  requestBody_.clear();
  replyHead_.clear();
  replyHeaders_.clear();
  replyBody_.clear();
  for (const std::string_view s : {method, target, path}) {
    spans_.push_back({static_cast<std::uint32_t>(head_.size()), static_cast<std::uint32_t>(s.size())});
    head_ += s;
  }
}

void exchangeRecord::header(std::string_view name, std::string_view value) {
  for (const std::string_view s : {name, value}) {
    spans_.push_back({static_cast<std::uint32_t>(head_.size()), static_cast<std::uint32_t>(s.size())});
    head_ += s;
  }
}

intervention exchangeRecord::open() {
  // head_ is whole now: the views into it stay valid until the next begin().
  const auto at = [this](std::size_t i) { return std::string_view(head_).substr(spans_[i].at, spans_[i].size); };
  view_.method = at(0);
  view_.target = at(1);
  view_.path = at(2);
  requestHeaders_.clear();
  for (std::size_t i = 3; i + 1 < spans_.size(); i += 2) requestHeaders_.push_back({at(i), at(i + 1)});
  view_.requestHeaders = requestHeaders_;
  intervention act;
  key_ = observer_.opened(view_, act);
  open_ = true;
  return act;
}

void exchangeRecord::appendCapped(std::string& into, std::uint64_t& length, std::string_view bytes) {
  length += bytes.size();
  if (into.size() < observedBodyBytes) into.append(bytes.substr(0, observedBodyBytes - into.size()));
}

void exchangeRecord::requestBody(std::string_view bytes) {
  if (!open_) return;
  appendCapped(requestBody_, view_.requestBodyLength, bytes);
  view_.requestBody = requestBody_;
}

void exchangeRecord::bodyRead() {
  if (open_ && !bodyHeld_) observer_.changed(key_, view_);
}

intervention exchangeRecord::decide() {
  intervention act;
  if (open_) observer_.bodyArrived(key_, view_, act);
  return act;
}

void exchangeRecord::longWait(std::chrono::system_clock::time_point until) {
  if (!open_) return;
  view_.waitingUntil = until;
  observer_.changed(key_, view_);
}

void exchangeRecord::peerLeft() {
  if (!open_ || !view_.peerConnected) return;
  view_.peerConnected = false;
  observer_.changed(key_, view_);
}

void exchangeRecord::replyHead(int status, std::string_view head) {
  view_.status = status;
  replyHead_.assign(head);
  replyHeaders_.clear();
  // The status line, then "Name: value" lines, then the empty line.
  const std::string_view text = replyHead_;
  std::size_t at = text.find("\r\n");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = text.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      replyHeaders_.push_back({line.substr(0, colon), value});
    }
    at = end;
  }
  view_.replyHeaders = replyHeaders_;
}

void exchangeRecord::replyBody(std::string_view bytes) {
  appendCapped(replyBody_, view_.replyBodyLength, bytes);
  view_.replyBody = replyBody_;
}

void exchangeRecord::answered() { close(exchangeState::answered, {}); }
void exchangeRecord::refused(std::string_view reason) { close(exchangeState::refused, reason); }
void exchangeRecord::gone(std::string_view reason) { close(exchangeState::gone, reason); }

void exchangeRecord::close(exchangeState state, std::string_view reason) {
  if (!open_) return;
  open_ = false;
  view_.state = state;
  view_.reason = reason;
  view_.duration = std::chrono::steady_clock::now() - start_;
  observer_.closed(key_, view_);
  giveBackLargeRoom();
}

// Room above these bounds is given back once an exchange is filed, so that an idle
// connection after a large request holds little; an exchange of a usual size leaves its
// room to the next one on the connection.
namespace {
constexpr std::size_t keptTextBytes = 4u << 10;
constexpr std::size_t keptEntries = 64;

void giveBackAbove(std::string& text, std::size_t bytes) noexcept {
  if (text.capacity() > bytes) std::string().swap(text);
}
template <class T>
void giveBackAbove(std::vector<T>& entries, std::size_t count) noexcept {
  if (entries.capacity() > count) std::vector<T>().swap(entries);
}
}  // namespace

void exchangeRecord::giveBackLargeRoom() noexcept {
  // The view showed what is given back; nothing reads it until the next begin().
  view_.requestHeaders = {};
  view_.requestBody = {};
  view_.replyHeaders = {};
  view_.replyBody = {};
  view_.method = view_.target = view_.path = {};
  giveBackAbove(head_, keptTextBytes);
  giveBackAbove(requestBody_, keptTextBytes);
  giveBackAbove(replyHead_, keptTextBytes);
  giveBackAbove(replyBody_, keptTextBytes);
  giveBackAbove(spans_, 2 * keptEntries);
  giveBackAbove(requestHeaders_, keptEntries);
  giveBackAbove(replyHeaders_, keptEntries);
}

}  // namespace httpserver::detail
