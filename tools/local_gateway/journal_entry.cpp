#include "journal_entry.hpp"

#include <cstring>
#include <utility>

namespace gateway {

headerList::headerList(std::span<const httpserver::headerField> fields) : count_(fields.size()) {
  const std::size_t offsets = 2 * fields.size() * sizeof(std::uint32_t);
  std::size_t total = offsets;
  for (const auto& f : fields) total += f.name.size() + f.value.size();
  block_.reserve(total);
  block_.resize(offsets);
  std::uint32_t at = 0;
  std::size_t i = 0;
  const auto note = [&](std::size_t length) {
    at += static_cast<std::uint32_t>(length);
    std::memcpy(block_.data() + i++ * sizeof at, &at, sizeof at);
  };
  for (const auto& f : fields) {
    block_.append(f.name);
    note(f.name.size());
    block_.append(f.value);
    note(f.value.size());
  }
}

std::uint32_t headerList::end(std::size_t i) const noexcept {
  std::uint32_t at = 0;
  std::memcpy(&at, block_.data() + i * sizeof at, sizeof at);
  return at;
}

std::string_view headerList::piece(std::size_t i) const noexcept {
  const std::size_t base = 2 * count_ * sizeof(std::uint32_t);
  const std::uint32_t begin = i == 0 ? 0 : end(i - 1);
  return std::string_view(block_).substr(base + begin, end(i) - begin);
}

journalEntry::head::head(const httpserver::exchangeView& x)
    : connection(x.connection),
      peer(x.peer),
      received(x.received),
      method(x.method),
      target(x.target),
      version(x.version),
      headers(x.requestHeaders) {
  if (x.target.starts_with(x.path)) {
    pathInTarget_ = x.path.size();
  } else {
    ownPath_ = x.path;
  }
}

std::string_view journalEntry::head::path() const noexcept {
  if (pathInTarget_ == std::string::npos) return ownPath_;
  return std::string_view(target).substr(0, pathInTarget_);
}

namespace {

// What the heap spends on a shared part beyond the part itself: the reference counts
// and the allocator's own header, about.
constexpr std::size_t sharedBlockCost = 32;

template <class T>
constexpr std::size_t sharedCost = sizeof(T) + sharedBlockCost;

// Only the fields that a query may look for, and of a body that can be one JSON object.
void readQueryFields(std::string_view body, keptRequestBody& into) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return;
  std::string installation;
  std::string qr;
  const json::binding fields[] = {json::text("installation_uuid", installation), json::text("qr_uuid", qr)};
  if (!json::readRecord(body, fields)) return;
  if (installation.size() <= maxQueryFieldBytes) into.installationUUID = std::move(installation);
  if (qr.size() <= maxQueryFieldBytes) into.qrUUID = std::move(qr);
}

}  // namespace

std::size_t journalEntry::head::keptBytes() const noexcept {
  return peer.size() + method.size() + target.size() + ownPath_.size() + headers.keptBytes();
}

std::shared_ptr<const journalEntry::head> keptHead(const httpserver::exchangeView& x) {
  return std::make_shared<const journalEntry::head>(x);
}

std::shared_ptr<const keptRequestBody> keptRequest(std::string_view kept, std::uint64_t length) {
  keptRequestBody b{keptBody{std::string(kept), length}, {}, {}};
  if (kept.size() == length && length <= maxQueryBodyBytes) readQueryFields(kept, b);
  return std::make_shared<const keptRequestBody>(std::move(b));
}

std::shared_ptr<const journalEntry::reply> keptReply(const httpserver::exchangeView& x) {
  return std::make_shared<const journalEntry::reply>(
      journalEntry::reply{x.status, headerList(x.replyHeaders), keptBody{std::string(x.replyBody), x.replyBodyLength}});
}

std::shared_ptr<const std::string> keptReason(std::string_view reason) {
  if (reason.empty()) return nullptr;
  return std::make_shared<const std::string>(reason);
}

std::size_t keptBytes(const journalEntry& x) noexcept {
  std::size_t n = 0;
  if (x.request) n += sharedCost<journalEntry::head> + x.request->keptBytes();
  if (x.requestBody) {
    const keptRequestBody& b = *x.requestBody;
    n += sharedCost<keptRequestBody> + b.body.bytes.size() + b.installationUUID.size() + b.qrUUID.size();
  }
  if (x.answer) n += sharedCost<journalEntry::reply> + x.answer->headers.keptBytes() + x.answer->body.bytes.size();
  if (x.reason) n += sharedCost<std::string> + x.reason->size();
  if (x.action) n += sharedCost<inspectorAction> + x.action->name.size() + x.action->detail.size();
  // Shared by every exchange that went through it, and counted by each all the same.
  if (x.network.condition) n += sharedCost<networkCondition>;
  return n;
}

}  // namespace gateway
